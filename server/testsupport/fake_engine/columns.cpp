// Columns of tables and projects, their list items and their conditions. A column editor
// works on its own copy of the column's definition; WriteDB stores it.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "catalogue.h"
#include "object.h"
#include "objects.h"

namespace fake {

namespace {

// The engine's name of a computed column's refresh; "" for a column that is not computed.
std::string RefreshWho(int32_t group) {
  // Maps the four computed column kinds to the engine's class-qualified refresh name.
  // RefreshColFormula uses the result twice: as the prefix of its E_BUSY text, and to decide
  // whether to take the per-column guard at all. Any other kind yields "", so its refresh takes no
  // guard and is never busy.
  switch (group) {
    case ggColFormula: return "TGeoColFormula.RefreshColFormula";
    case ggColListFormuls: return "TGeoColListFormuls.RefreshColFormula";
    case ggColCondition: return "TGeoColCondition.RefreshColFormula";
    case ggColTruePower: return "TGeoColTruePower.RefreshColFormula";
    default: return "";
  }
}

// A column's refresh while it runs, in any session: false when another one runs already.
class RunningRefresh {
 public:
  // Without a column, nothing is taken and the object tests true. Otherwise the column's GUID text
  // goes into the process-wide set. Insert's second member is false when the text is already
  // there, so a second refresh of the same column, from any session, gets taken_ false.
  explicit RunningRefresh(const std::optional<GUID>& column) {
    if (!column) return;
    std::lock_guard lock(Mutex());
    column_ = lode::GuidToString(*column);
    taken_ = Running().insert(column_).second;
  }
  // Only the holder that inserted the entry removes it. A refused holder leaves the running
  // refresh's entry in place.
  ~RunningRefresh() {
    if (!taken_) return;
    std::lock_guard lock(Mutex());
    Running().erase(column_);
  }
  // Copying is deleted because two copies would both erase the same entry on destruction.
  RunningRefresh(const RunningRefresh&) = delete;
  RunningRefresh& operator=(const RunningRefresh&) = delete;
  // column_ stays empty only when no column was given, so this is false only when the column was
  // already listed as running.
  explicit operator bool() const { return column_.empty() || taken_; }

 private:
  // Function-local statics are shared by every session in the process and are created on first
  // use.
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::set<std::string>& Running() {
    static std::set<std::string> running;
    return running;
  }
  std::string column_;
  bool taken_ = false;
};

// Where a column lives: in a table, or among a project's components.
struct Place {
  // The table's id for a table column, or the project's id for a project column (OpenComponent
  // passes the project id as both owner and project).
  GUID ownerId;
  bool component = false;
  GUID projectId;
};

// What the engine carries from a project column over to its copies in the tables.
void CarryOver(const Column& from, Column& to) {
  // Only the name and the value settings are copied. id, dbName, typeData, group, associated,
  // condition, copyOf, autoAdd and key stay as they are, so each copy keeps its own identity and
  // its link to the project column.
  to.name = from.name;
  to.comp = from.comp;
  to.attr = from.attr;
  to.unique = from.unique;
  to.required = from.required;
  to.defaultValue = from.defaultValue;
  to.min = from.min;
  to.max = from.max;
  to.measure = from.measure;
  to.color = from.color;
  to.formula = from.formula;
  to.items = from.items;
}

// Returns a pointer into the catalogue, so it may only be used under the catalogue lock and until
// that vector changes. It is null when the table or project no longer exists.
std::vector<Column>* ColumnsOf(State& s, const Place& place) {
  if (place.component) {
    Project* p = s.project(place.ownerId);
    return p ? &p->components : nullptr;
  }
  Table* t = s.table(place.ownerId);
  return t ? &t->columns : nullptr;
}

// The definition an editor and the items and condition it hands out work on.
struct ColumnState {
  // Shared through shared_ptr by the editor and by every item and condition object it hands out.
  // Edits made through those objects change the same copy that WriteDB later stores, and they keep
  // the copy alive after the editor is released. The mutex guards column.
  std::mutex mutex;
  Column column;
};

// One item of the editor's list, by its place in the list (as the engine hands out the
// item object itself, not its number, which two items may share).
class FakeColumnItem final : public GeoObject<IGeoColumnItem> {
 public:
  FakeColumnItem(std::shared_ptr<ColumnState> state, const Place& place, size_t index)
      : state_(std::move(state)), place_(place), index_(index) {}

  // Only GetNum among the getters is journalled. Like every read here, it yields 0 (or "") once
  // the index is past the end of the list.
  int32_t GetNum(int32_t* num) override {
    Call call("GetNum", state_->column.id);
    *num = Read([](const Item& i) { return i.num; });
    return *num;
  }
  void GetCodTO(LbStr* code) override {
    *code = NewString(Read([](const Item& i) { return i.code; }));
  }
  int32_t GetColor(int32_t* color) override {
    *color = Read([](const Item& i) { return i.color; });
    return *color;
  }
  void GetFormula(LbStr* text) override {
    *text = NewString(Read([](const Item& i) { return i.formula; }));
  }
  void GetItemName(LbStr* name) override { *name = NewString(this->name()); }
  HRESULT SetName(const char16_t* name) override {
    Change("SetName", [&](Item& i) { i.name = U8(name); });
    return S_OK;
  }
  void SetCodTO(const char16_t* code) override {
    Change("SetCodTO", [&](Item& i) { i.code = U8(code); });
  }
  void SetColor(int32_t color) override {
    Change("SetColor", [&](Item& i) { i.color = color; });
  }
  void SetFormula(const char16_t* text) override {
    Change("SetFormula", [&](Item& i) { i.formula = U8(text); });
  }

 private:
  std::string className() const override { return "TGeoColumnItem"; }
  // An item reports the column's id, so its journal entries and lookups go under the column.
  GUID id() const override { return state_->column.id; }
  std::string name() const override {
    return Read([](const Item& i) { return i.name; });
  }
  int32_t group() const override { return ggColListItem; }
  GUID projectId() const override { return place_.projectId; }
  // The keys are capitalised as the engine writes them. replace keeps dump from throwing on text
  // that is not valid UTF-8.
  std::string json(bool) override {
    return Read([](const Item& i) {
      return Json{{"Num", i.num}, {"Name", i.name}, {"Cod", i.code}, {"Color", i.color}, {"Formula", i.formula}}.dump(
          -1, ' ', false, Json::error_handler_t::replace);
    });
  }

  // The item is found by its index in the current list. After ItemDel or ItemDelByNum erases an
  // earlier item, the same index reaches the item that moved into that place. Past the end, a
  // value-initialised result is returned instead of failing.
  template <class F>
  auto Read(F f) const -> decltype(f(Item{})) {
    std::lock_guard lock(state_->mutex);
    const std::vector<Item>& items = state_->column.items;
    return index_ < items.size() ? f(items[index_]) : decltype(f(Item{})){};
  }
  // The call is journalled before the lock is taken. An index past the end changes nothing and
  // reports nothing.
  template <class F>
  void Change(const char* op, F f) {
    Call call(op, state_->column.id);
    std::lock_guard lock(state_->mutex);
    std::vector<Item>& items = state_->column.items;
    if (index_ < items.size()) f(items[index_]);
  }

  std::shared_ptr<ColumnState> state_;
  Place place_;
  size_t index_;
};

// Reads give a default Condition when the column has none, and the first setter creates one. The
// object shares the editor's ColumnState, so changes reach the catalogue only through the editor's
// WriteDB.
class FakeCondition final : public Object<IGeoCondition> {
 public:
  explicit FakeCondition(std::shared_ptr<ColumnState> state) : state_(std::move(state)) {}

  void GetColName(LbStr* name) override { *name = NewString(Read().colName); }
  int32_t GetTypmest(int32_t* code) override { return *code = Read().typmest; }
  void GetAngle(LbStr* name) override { *name = NewString(Read().angle); }
  void GetAzimuth(LbStr* name) override { *name = NewString(Read().azimuth); }
  bool GetInclin(bool* value) override { return *value = Read().inclin; }
  bool GetOnlynew(bool* value) override { return *value = Read().onlyNew; }
  void GetFormula(LbStr* text) override { *text = NewString(Read().formula); }
  // Names are compared with ASCII letter case ignored, and the first match wins. When nothing
  // matches, *value is left untouched and S_FALSE is returned.
  HRESULT GetParam(const char16_t* name, double* value) override {
    const std::string wanted = Lower(U8(name));
    for (const auto& [key, v] : Read().params)
      if (Lower(key) == wanted) {
        *value = v;
        return S_OK;
      }
    return S_FALSE;
  }
  int32_t ComponentsCount() override { return static_cast<int32_t>(Read().components.size()); }
  // Copies the whole condition under the lock, then indexes the copy. An index out of range gives
  // a null string.
  void GetComponent(int32_t index, LbStr* name) override {
    const Condition c = Read();
    *name = index >= 0 && index < static_cast<int32_t>(c.components.size()) ? NewString(c.components[index]) : nullptr;
  }
  void SetColName(const char16_t* name) override {
    Change("SetColName", [&](Condition& c) { c.colName = U8(name); });
  }
  void SetTypmest(int32_t code) override {
    Change("SetTypmest", [&](Condition& c) { c.typmest = code; });
  }
  void SetAzimuth(const char16_t* name) override {
    Change("SetAzimuth", [&](Condition& c) { c.azimuth = U8(name); });
  }
  void SetAngle(const char16_t* name) override {
    Change("SetAngle", [&](Condition& c) { c.angle = U8(name); });
  }
  void SetInclin(bool value) override {
    Change("SetInclin", [&](Condition& c) { c.inclin = value; });
  }
  void SetOnlynew(bool value) override {
    Change("SetOnlynew", [&](Condition& c) { c.onlyNew = value; });
  }
  void SetFormula(const char16_t* text) override {
    Change("SetFormula", [&](Condition& c) { c.formula = U8(text); });
  }
  // Unlike GetParam, this matches names with case significant. SetParam("Maxm") after
  // SetParam("maxm") adds a second entry, and GetParam of either name then returns the value of
  // "maxm", the first one.
  void SetParam(const char16_t* name, double value) override {
    const std::string key = U8(name);
    Change("SetParam(" + key + ")", [&](Condition& c) {
      for (auto& [existing, v] : c.params)
        if (existing == key) {
          v = value;
          return;
        }
      c.params.emplace_back(key, value);
    });
  }
  void ClearParams() override {
    Change("ClearParams", [](Condition& c) { c.params.clear(); });
  }
  void AddComponent(const char16_t* name) override {
    Change("AddComponent", [&](Condition& c) { c.components.push_back(U8(name)); });
  }
  void ClearComponents() override {
    Change("ClearComponents", [](Condition& c) { c.components.clear(); });
  }

 private:
  // The condition is journalled under its column's id.
  std::optional<GUID> objectId() const override { return state_->column.id; }
  std::string className() const override { return "TGeoCondition"; }

  static std::string Lower(std::string text) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  }
  // Returns a copy so that callers can use it after the lock is released.
  Condition Read() {
    std::lock_guard lock(state_->mutex);
    return state_->column.condition.value_or(Condition{});
  }
  template <class F>
  void Change(const std::string& op, F f) {
    Call call(op, objectId());
    std::lock_guard lock(state_->mutex);
    // The first change creates the condition, whatever the column's kind. Only GetCondition limits
    // which columns hand out a condition object.
    if (!state_->column.condition) state_->column.condition.emplace();
    f(*state_->column.condition);
  }

  std::shared_ptr<ColumnState> state_;
};

class FakeColumn final : public GeoObject<IGeoColumnEditor> {
 public:
  // The editor works on a snapshot of the column taken at open. position_ is the column's index in
  // its owner's list at that moment, and only SetPosition updates it.
  FakeColumn(const Column& column, const Place& place, int32_t position) : place_(place), position_(position) {
    state_->column = column;
  }

  // ---- IGeoColumn ----
  void GetDBName(LbStr* name) override { *name = NewString(Copy().dbName); }
  int32_t GetDataCount() override { return 0; }
  void* GetDataAddress(void** data) override {
    Unused("GetDataAddress");
    return *data = nullptr;
  }
  // typeData is narrowed to a byte, as the interface returns it.
  uint8_t GetTypeData(uint8_t* typeData) override { return *typeData = static_cast<uint8_t>(Copy().typeData); }
  // False only for the ID and PID kinds.
  bool IsUserCol() override { return !Copy().system(); }
  bool IsComp() override { return Copy().comp; }
  // Answers from the column's place (a project column) rather than from the comp flag, which
  // IsComp reports.
  bool IsCompColumn() override { return place_.component; }
  bool IsUnique() override { return Copy().unique; }
  bool IsAttr() override { return Copy().attr; }
  void GetDefault(LbStr* text) override { *text = NewString(Copy().defaultValue); }
  void GetData(LbStr* text) override {
    Unused("GetData");
    *text = nullptr;
  }
  void GetMinMax(double* min, double* max) override {
    Call call("GetMinMax", id());
    const Column c = Copy();
    *min = c.min;
    *max = c.max;
  }
  int32_t GetMeasure(int32_t* measure) override { return *measure = Copy().measure; }
  int32_t GetColor(int32_t* color) override { return *color = Copy().color; }
  void GetFormula(LbStr* text) override { *text = NewString(Copy().formula); }
  // Indexes the editor's copy, unsaved items included. An index out of range gives S_FALSE with no
  // error text.
  HRESULT Items(int32_t index, IGeoColumnItem** item) override {
    *item = nullptr;
    Call call("Items", id());
    const Column c = Copy();
    if (index < 0 || index >= static_cast<int32_t>(c.items.size())) return S_FALSE;
    *item = new FakeColumnItem(state_, place_, static_cast<size_t>(index));
    return S_OK;
  }
  // The checks run in order: script, list kind, empty list, search. Numbers may repeat and the
  // first match wins. For item numbers [3, 5, 3], asking for 3 binds the item at index 0.
  HRESULT ItemsByNum(int32_t num, IGeoColumnItem** item) override {
    *item = nullptr;
    Call call("ItemsByNum", id());
    if (call.answer()) return Answer(*call.answer());
    const Column c = Copy();
    if (!IsList(c))
      return Fail(S_FALSE, "TGeoColumnEditor.ItemsByNum: wrong group - " + std::to_string(c.group) + ". S_FALSE");
    if (c.items.empty()) return Fail(S_EMPTY_LIST, "TGeoColumnEditor.ItemsByNum: empty list. S_EMPTY_LIST");
    const auto first = std::find_if(c.items.begin(), c.items.end(), [&](const Item& i) { return i.num == num; });
    if (first == c.items.end())
      return Fail(S_FALSE, "TGeoColumnEditor.ItemsByNum: element not found - " + std::to_string(num) + ". S_FALSE");
    *item = new FakeColumnItem(state_, place_, static_cast<size_t>(first - c.items.begin()));
    return S_OK;
  }
  int32_t ItemsCount() override { return static_cast<int32_t>(Copy().items.size()); }
  // Only condition columns hand out a condition object. It shares this editor's state, so its
  // edits are saved by this editor's WriteDB.
  HRESULT GetCondition(IGeoCondition** condition) override {
    *condition = nullptr;
    Call call("GetCondition", id());
    if (call.answer()) return Answer(*call.answer());
    if (Copy().group != ggColCondition)
      return Fail(S_FALSE, "TGeoColumnEditor.GetCondition: unable to get condition. S_FALSE");
    *condition = new FakeCondition(state_);
    return S_OK;
  }
  bool IsRequired() override { return Copy().required; }
  // Without an associated table, *id is the null GUID and the answer is S_FALSE.
  HRESULT GetAssociatedTableID(GUID* id) override {
    const Column c = Copy();
    *id = c.associated.value_or(lode::kNullGuid);
    return c.associated ? S_OK : S_FALSE;
  }
  HRESULT GetAssociatedTable(IGeoBook** book) override { return NotAvailable("GetAssociatedTable", book); }

  // ---- IGeoColumnEditor ----
  HRESULT SetName(const char16_t* name) override {
    Call call("SetName", id());
    if (call.answer()) return Answer(*call.answer());
    const std::string wanted = U8(name);
    // As a new column's names are checked: a table column's caption among the columns of its
    // table; a project column's among the project's columns (letters a-z in any case), then
    // among the columns of each table holding a copy of it, by table name.
    const std::string clash = WithCatalogue([&](State& s) -> std::string {
      // Other columns only, matched by exact display name. This is used for the table case and for
      // the copies in tables.
      const auto holds = [&](const Column& c) { return c.id != id() && c.name == wanted; };
      // A table column's caption is checked only among the columns of its own table, by exact
      // name.
      if (!place_.component) {
        const std::vector<Column>* columns = ColumnsOf(s, place_);
        if (columns == nullptr) return {};
        const auto c = std::find_if(columns->begin(), columns->end(), holds);
        return c == columns->end() ? std::string() : CaptionClash(c->dbName, wanted, "");
      }
      // Among the project's own columns, ASCII letter case is ignored. The clash text names the
      // other column by its database name and quotes its existing caption.
      if (const Project* p = s.project(place_.ownerId))
        for (const Column& c : p->components)
          if (c.id != id() && Upper(c.name) == Upper(wanted))
            return "project column " + c.dbName + " has the display name \"" + c.name + "\". E_DUPLICATE_NAME";
      std::vector<const Table*> tables;
      // Collects the tables holding a copy of this project column and sorts them by name. When
      // several clash, the first table in name order is the one reported.
      for (const Table& t : s.tables)
        if (std::any_of(t.columns.begin(), t.columns.end(), [&](const Column& c) { return c.copyOf == id(); }))
          tables.push_back(&t);
      std::sort(tables.begin(), tables.end(), [](const Table* a, const Table* b) { return a->name < b->name; });
      for (const Table* t : tables)
        for (const Column& c : t->columns)
          if (c.copyOf != id() && holds(c)) return CaptionClash(c.dbName, wanted, " in table " + t->name);
      return {};
    });
    // The check reads names stored in the catalogue, not unsaved editor copies. A refused name
    // leaves the copy unchanged, and an accepted one is stored only by WriteDB.
    if (!clash.empty()) return Fail(E_DUPLICATE_NAME, "TGeoColumnEditor.SetName: " + clash);
    Edit([&](Column& c) { c.name = wanted; });
    return S_OK;
  }
  void SetIsComp(bool value) override {
    Call call("SetIsComp", id());
    Edit([&](Column& c) { c.comp = value; });
  }
  void SetUnique(bool value) override {
    Call call("SetUnique", id());
    // Once set, unique cannot be cleared: false is ORed in and changes nothing.
    Edit([&](Column& c) { c.unique = c.unique || value; });  // a unique column stays unique
  }
  void SetIsAttr(bool value) override {
    Call call("SetIsAttr", id());
    Edit([&](Column& c) { c.attr = value; });
  }
  void SetDefault(const char16_t* text) override {
    Call call("SetDefault", id());
    Edit([&](Column& c) { c.defaultValue = U8(text); });
  }
  void SetData(const char16_t*) override { Unused("SetData"); }
  void SetMinMax(double min, double max) override {
    Call call("SetMinMax", id());
    Edit([&](Column& c) {
      c.min = min;
      c.max = max;
    });
  }
  void SetMeasure(int32_t measure) override {
    Call call("SetMeasure", id());
    Edit([&](Column& c) { c.measure = measure; });
  }
  void SetColor(int32_t color) override {
    Call call("SetColor", id());
    Edit([&](Column& c) { c.color = color; });
  }
  void SetFormula(const char16_t* text) override {
    Call call("SetFormula", id());
    Edit([&](Column& c) { c.formula = U8(text); });
  }
  void SetAssociatedTableID(const GUID& tableId) override {
    Call call("SetAssociatedTableID", id());
    Edit([&](Column& c) { c.associated = tableId; });
  }
  // Moves the column in the catalogue at once, as the engine does: the ID and PID columns
  // never move, the place the column has is refused, any other is kept within the table
  // after the system columns.
  HRESULT SetPosition(int32_t position) override {
    // Unlike the setters, this writes to the catalogue at once, without WriteDB. The equality test
    // uses position_ from open or from this editor's last move, not the catalogue's current order.
    Call call("SetPosition", id());
    if (call.answer()) return Answer(*call.answer());
    if (Copy().system()) return Fail(E_SYSTEM_ELEMENT, "It is forbidden to move the ID and PID columns");
    {
      std::lock_guard lock(state_->mutex);
      if (position == position_)
        return Fail(S_FALSE, "TGeoColumnEditor.SetPosition: current and new positions are equal");
    }
    const std::optional<int32_t> moved = WithCatalogue([&](State& s) -> std::optional<int32_t> {
      std::vector<Column>* columns = ColumnsOf(s, place_);
      if (columns == nullptr) return std::nullopt;
      auto self = std::find_if(columns->begin(), columns->end(), [&](const Column& c) { return c.id == id(); });
      if (self == columns->end()) return std::nullopt;
      // first is the number of system columns and last is the final index. For [ID, PID, A, B, C],
      // moving C to 0 clamps to 2 and gives [ID, PID, C, A, B]; moving it to 99 gives 4.
      const auto first = static_cast<int32_t>(
          std::count_if(columns->begin(), columns->end(), [](const Column& c) { return c.system(); }));
      const int32_t last = static_cast<int32_t>(columns->size()) - 1;
      const int32_t target = std::clamp(position, first, last);
      Column column = *self;
      // Erasing first and then inserting at target leaves the column at index target, because the
      // size is back to what it was.
      columns->erase(self);
      columns->insert(columns->begin() + target, column);
      return target;
    });
    // A missing owner or a missing column both end here.
    if (!moved)
      return Fail(E_SEQUENCE_OPERATIONS,
                  "TGeoColumnEditor.SetPosition: the column is not among the columns of its table. "
                  "E_SEQUENCE_OPERATIONS");
    std::lock_guard lock(state_->mutex);
    position_ = *moved;
    return S_OK;
  }
  // Replaces the whole catalogue record, found by id, with the editor's copy. The catalogue
  // position is kept. Another editor's unsaved copy overwrites this on its own WriteDB, so the
  // last writer wins. A project column is then carried over to every table copy.
  HRESULT WriteDB(LbStr* msg) override {
    *msg = nullptr;
    Call call("WriteDB", id());
    if (call.answer()) return Answer(*call.answer(), msg);
    const Column column = Copy();
    // A table's copy of a project column changes with the project column only.
    if (column.system() || column.copyOf) return E_SYSTEM_ELEMENT;
    const bool written = WithCatalogue([&](State& s) {
      std::vector<Column>* columns = ColumnsOf(s, place_);
      if (columns == nullptr) return false;
      for (Column& c : *columns)
        if (c.id == column.id) {
          c = column;
          if (place_.component)
            for (Column* copy : s.copiesOf(column.id)) CarryOver(column, *copy);
          return true;
        }
      return false;
    });
    return written ? S_OK : Fail(S_FALSE, "TGeoColumnEditor.WriteDB. Column not found. S_FALSE");
  }
  // No row data is touched. Only system columns are refused.
  HRESULT ClearData() override {
    Call call("ClearData", id());
    if (call.answer()) return Answer(*call.answer());
    if (Copy().system())
      return Fail(E_SYSTEM_ELEMENT, "TGeoColumnEditor.ClearData: cleaning ID and PID is prohibited. E_SYSTEM_ELEMENT");
    return S_OK;
  }
  // The item is appended to the editor's copy, even when its number repeats one already there, and
  // the returned item is bound to its new index.
  HRESULT ItemNew(int32_t num, IGeoColumnItem** item) override {
    *item = nullptr;
    Call call("ItemNew", id());
    if (call.answer()) return Answer(*call.answer());
    const Column c = Copy();
    if (!IsList(c))
      return Fail(S_FALSE, "TGeoColumnEditor.ItemNew: wrong group - " + std::to_string(c.group) + ". S_FALSE");
    size_t index = 0;
    Edit([&](Column& column) {
      column.items.push_back({num, "", "", "", 0});
      index = column.items.size() - 1;
    });
    *item = new FakeColumnItem(state_, place_, index);
    return S_OK;
  }
  // Works by index, with no script check. Out of range gives S_FALSE with no error text. Items
  // handed out earlier keep their indexes, so they may now reach other items.
  HRESULT ItemDel(int32_t index) override {
    Call call("ItemDel", id());
    std::lock_guard lock(state_->mutex);
    auto& items = state_->column.items;
    if (index < 0 || index >= static_cast<int32_t>(items.size())) return S_FALSE;
    items.erase(items.begin() + index);
    return S_OK;
  }
  // Only the first item with that number is erased. The error text names ItemDel, as written.
  HRESULT ItemDelByNum(int32_t num) override {
    Call call("ItemDelByNum", id());
    if (call.answer()) return Answer(*call.answer());
    {
      std::lock_guard lock(state_->mutex);
      auto& items = state_->column.items;
      auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.num == num; });
      if (it != items.end()) {
        items.erase(it);
        return S_OK;
      }
    }
    return Fail(S_FALSE, "TGeoColumnEditor.ItemDel: unable to delete item " + std::to_string(num) + ". S_FALSE");
  }
  // Only computed columns can be recalculated; scripts give other answers (and sleeps). As
  // the engine the server runs (which does not wait for a column another session refreshes),
  // a computed column's refresh answers E_BUSY at once while another one runs, before its
  // scripts and the journal.
  HRESULT RefreshColFormula() override {
    // The group is read from the editor's copy. The guard is taken before Call, so a busy refresh
    // is neither journalled nor scripted. The guard is released when the method returns, so it
    // stays held through a scripted answer, sleeps included.
    const std::string who = RefreshWho(Copy().group);
    RunningRefresh running(who.empty() ? std::nullopt : std::optional<GUID>(id()));
    if (!running)
      return Fail(E_BUSY, who + ": another refresh of the column runs; this one did not wait for it. E_BUSY");
    Call call("RefreshColFormula", id());
    if (call.answer()) return Answer(*call.answer());
    switch (Copy().group) {
      case ggColFormula:
      case ggColListFormuls:
      case ggColCondition:
      case ggColTruePower: return S_OK;
      default: return Fail(S_FALSE, "TGeoColumnEditor.RefreshColFormula. Unable to refresh column formula. S_FALSE");
    }
  }
  HRESULT GetParams(IGeoParams** params) override { return NotAvailable("GetParams", params); }
  void SetIsRequired(bool value) override {
    Call call("SetIsRequired", id());
    Edit([&](Column& c) { c.required = value; });
  }

 private:
  std::string className() const override { return "TGeoColumnEditor"; }
  GUID id() const override { return state_->column.id; }  // never changes
  std::string name() const override { return Copy().name; }
  int32_t group() const override { return Copy().group; }
  GUID projectId() const override { return place_.projectId; }
  // Opens a new table or project object each time.
  lode::Ref<IGeoInterface> owner() override {
    if (place_.component) return OpenProject(place_.ownerId);
    return OpenTable(place_.ownerId);
  }
  // Reflects the editor's unsaved copy and its position_, not the catalogue.
  std::string json(bool) override {
    std::lock_guard lock(state_->mutex);
    return ColumnJson(state_->column, place_.projectId, place_.ownerId, position_)
        .dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  static bool IsList(const Column& c) { return c.group == ggColListValue || c.group == ggColListFormuls; }
  Column Copy() const {
    std::lock_guard lock(state_->mutex);
    return state_->column;
  }
  template <class F>
  void Edit(F f) {
    std::lock_guard lock(state_->mutex);
    f(state_->column);
  }

  // Each editor gets its own state, so two editors of one column do not see each other's unsaved
  // changes.
  std::shared_ptr<ColumnState> state_ = std::make_shared<ColumnState>();
  const Place place_;
  int32_t position_;
};

// Copies the column and its index under one catalogue lock. Returns null when the owner or the
// column is gone.
lode::Ref<IGeoColumnEditor> Open(const Place& place, const GUID& columnId) {
  struct Found {
    Column column;
    int32_t position;
  };
  const std::optional<Found> found = WithCatalogue([&](State& s) -> std::optional<Found> {
    const std::vector<Column>* columns = ColumnsOf(s, place);
    if (columns == nullptr) return std::nullopt;
    for (size_t i = 0; i < columns->size(); ++i)
      if ((*columns)[i].id == columnId) return Found{(*columns)[i], static_cast<int32_t>(i)};
    return std::nullopt;
  });
  if (!found) return nullptr;
  return lode::Ref<IGeoColumnEditor>::Adopt(new FakeColumn(found->column, place, found->position));
}

}  // namespace

lode::Ref<IGeoColumnEditor> OpenColumn(const GUID& tableId, const GUID& columnId) {
  // Finds the table's project under its own lock. Open takes the lock again, so the table can
  // vanish in between, and Open then returns null.
  const std::optional<GUID> projectId = WithCatalogue([&](State& s) -> std::optional<GUID> {
    if (const Table* t = s.table(tableId)) return t->projectId;
    return std::nullopt;
  });
  if (!projectId) return nullptr;
  return Open({tableId, false, *projectId}, columnId);
}

// The project id serves as both owner and project.
lode::Ref<IGeoColumnEditor> OpenComponent(const GUID& projectId, const GUID& columnId) {
  return Open({projectId, true, projectId}, columnId);
}

}  // namespace fake

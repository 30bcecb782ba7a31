// Tables: the table editor with its columns, child tables and rows (rows.h).
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include "catalogue.h"
#include "csv_export.h"
#include "object.h"
#include "objects.h"
#include "rows.h"

namespace fake {

namespace {

// The column of a child kind that names its parent's row by the value of the parent's own
// column of that name; empty for other kinds.
std::string ParentNameColumn(int32_t group) {
  if (group >= 21 && group <= 25) return "borehole_name";
  if (group == 31 || group == 32) return "production_name";
  if (group >= 41 && group <= 44) return "trench_name";
  return {};
}

// The engine's refusal of a change that gives a row of a child kind the parent pid and a
// parent name that row pid of parent does not have; "" when they agree, when the change
// names no parent name, or when the parent row is not there.
std::string ParentNameRefusal(int32_t group, const Table& parent, int64_t pid,
                              const std::vector<std::pair<std::string, Json>>& values) {
  const std::string column = ParentNameColumn(group);
  const auto named = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == column; });
  if (column.empty() || named == values.end()) return {};
  const auto row = std::find_if(parent.data.begin(), parent.data.end(),
                                [&](const Json& r) { return r.value("id", int64_t{0}) == pid; });
  if (row == parent.data.end()) return {};
  const Json held = row->value(column, Json());
  if (held == named->second) return {};
  // A text as a JSON string, as the engine escapes it.
  const auto quoted = [](const Json& v) { return v.is_string() ? v.dump() : std::string("NULL"); };
  return "TGeoTableEditor.DataUpdate: " + column + " " + quoted(named->second) + " and pid " + std::to_string(pid) +
         " disagree: row " + std::to_string(pid) + " of the parent table has " + column + " " + quoted(held) +
         ". E_SEQUENCE_OPERATIONS";
}

// The column a receiver names, by its DB name in any letter case.
const Column* ColumnOf(const Table& table, const std::string& name) {
  for (const Column& c : table.columns)
    if (Upper(c.dbName) == Upper(name)) return &c;
  return nullptr;
}

// A file cell as a column of the type stores it: numbers parsed whole (a decimal comma
// read as a point), texts as they are; anything else NULL.
Json CellValue(int32_t typeData, std::string cell) {
  if (typeData == gtdString) return cell;
  std::replace(cell.begin(), cell.end(), ',', '.');
  try {
    size_t used = 0;
    if (typeData == gtdInteger) {
      const int value = std::stoi(cell, &used);
      if (used == cell.size()) return value;
    } else if (typeData == gtdDouble) {
      const double value = std::stod(cell, &used);
      if (used == cell.size()) return value;
    }
  } catch (const std::exception&) {}
  return nullptr;
}

class FakeTable final : public ListObject<IGeoTableEditor> {
 public:
  explicit FakeTable(const Table& t)
      : id_(t.id), projectId_(t.projectId), parentId_(t.parentId), group_(t.group), dbName_(t.dbName), name_(t.name) {}

  // ---- IGeoColumns ----
  HRESULT GetColumn(int32_t index, IGeoColumn** column) override {
    *column = nullptr;
    Call call("GetColumn", id_);
    const std::vector<GUID> ids = items();
    if (index < 0 || index >= static_cast<int32_t>(ids.size())) return S_FALSE;
    *column = lode::Ref<IGeoColumn>(OpenColumn(id_, ids[index])).release();
    return *column ? S_OK : S_FALSE;
  }
  HRESULT ColumnByName(const char16_t* name, IGeoColumn** column) override {
    *column = nullptr;
    Call call("ColumnByName", id_);
    const std::string wanted = Upper(U8(name));
    const std::optional<GUID> found = WithCatalogue([&](State& s) -> std::optional<GUID> {
      if (const Table* t = s.table(id_))
        for (const Column& c : t->columns)
          if (Upper(c.dbName) == wanted) return c.id;
      return std::nullopt;
    });
    if (!found) return S_FALSE;
    *column = lode::Ref<IGeoColumn>(OpenColumn(id_, *found)).release();
    return S_OK;
  }

  // ---- IGeoTable ----
  void GetDBName(LbStr* name) override {
    Call call("GetDBName", id_);
    *name = NewString(dbName_);
  }
  void GetFullDBName(LbStr* name) override {
    Call call("GetFullDBName", id_);
    *name = NewString("public." + dbName_);
  }
  int32_t GetIDColumnIndex() override { return 0; }
  int32_t GetPIDColumnIndex() override { return parentId_ ? 1 : -1; }
  int32_t GetRowCount() override {
    Unused("GetRowCount");
    return 0;
  }
  // The filter applies when every name in it is a column of the table, as the engine's.
  HRESULT DBSetFilter(IGeoFilter* filter) override {
    Call call("DBSetFilter", id_);
    if (call.answer()) return Answer(*call.answer());
    std::lock_guard lock(mutex_);
    if (filter == nullptr) {
      filter_.reset();
      return Fail(S_FALSE, "TGeoTableEditor.DBSetFilter. AFilter = nil. S_FALSE");
    }
    std::optional<RowFilter> settings = RowFilterOf(filter);
    if (!settings) return Fail(S_FALSE, "TGeoTableEditor.DBSetFilter. The filter is not one of the engine's. S_FALSE");
    const std::string refusal = WithCatalogue([&](State& s) {
      const Table* t = s.table(id_);
      return t ? FilterRefusal(*t, *settings) : std::string();
    });
    if (!refusal.empty()) return Fail(E_SEQUENCE_OPERATIONS, refusal);
    filter_ = std::move(settings);
    return S_OK;
  }
  // Every row the filter selects, never its page.
  int32_t DBRowCount() override {
    Call call("DBRowCount", id_);
    if (call.answer()) return Answer(*call.answer());
    std::lock_guard lock(mutex_);
    return WithCatalogue([&](State& s) {
      const Table* t = s.table(id_);
      return t ? static_cast<int32_t>(SelectRows(s, *t, filter_, false).size()) : 0;
    });
  }
  HRESULT DBSelect() override {
    Call call("DBSelect", id_);
    if (call.answer()) return Answer(*call.answer());
    std::lock_guard lock(mutex_);
    const bool refused = filter_ && WithCatalogue([&](State& s) {
                           const Table* t = s.table(id_);
                           return t && SelectionRefused(*t, *filter_);
                         });
    if (refused) return E_EXCEPT;  // the database's refusal, which the engine does not report
    return SelectLocked() ? S_OK : Fail(S_FALSE, "TGeoTableEditor.DBSelect. Table not found. S_FALSE");
  }
  HRESULT GetChildTables(IGeoTables** tables) override { return NotAvailable("GetChildTables", tables); }
  HRESULT ChildTableByGroup(uint8_t, uint8_t, IGeoTable** table) override {
    return NotAvailable("ChildTableByGroup", table);
  }
  int32_t IndexOfChildInterface(const GUID&, int32_t, void** obj) override {
    NotAvailable("IndexOfChildInterface", obj);
    return -1;
  }
  int32_t GetRowID(int32_t) override {
    Unused("GetRowID");
    return -1;
  }
  HRESULT GetUserColumns(IGeoColumns** columns) override { return NotAvailable("GetUserColumns", columns); }
  // The selected rows in the layout; without rows selected, it selects first, as the engine.
  HRESULT GetJsonData(int32_t layout, LbStr* text) override {
    *text = nullptr;
    Call call("GetJsonData(" + std::to_string(layout) + ")", id_);
    if (call.answer()) return Answer(*call.answer());
    std::lock_guard lock(mutex_);
    const std::optional<std::string> json = (selected_ && !selected_->empty()) || SelectLocked()
                                                ? WithCatalogue([&](State& s) -> std::optional<std::string> {
                                                    const Table* t = s.table(id_);
                                                    if (t == nullptr) return std::nullopt;  // gone since the selection
                                                    Table copy = *t;
                                                    copy.name = name_;
                                                    return DataJson(s, copy, *selected_, layout, filter_);
                                                  })
                                                : std::nullopt;
    if (!json) return Fail(S_FALSE, "TGeoTableEditor.GetJsonData. Table not found. S_FALSE");
    *text = NewString(*json);
    return S_OK;
  }
  // Every linked receiver must be a column of the table, and something must be linked.
  HRESULT ImportCheck(ICSVImport* importer, LbStr* msg) override {
    *msg = nullptr;
    Call call("ImportCheck", id_);
    if (call.answer()) return Answer(*call.answer(), msg);
    const std::optional<CsvImportSettings> settings = CsvImportOf(importer);
    if (!settings) return Fail(S_FALSE, "TGeoTableEditor.ImportCheck: ERROR: QueryInterface ISystemCSVImport. S_FALSE");
    std::string refusal;
    WithCatalogue([&](State& s) {
      const Table* t = s.table(id_);
      for (const auto& [source, receiver] : settings->links)
        if (t != nullptr && refusal.empty() && ColumnOf(*t, receiver) == nullptr)
          refusal = "In table \"" + t->name + "\" column \"" + receiver + "\" not found.";
    });
    if (refusal.empty() && settings->links.empty()) refusal = "Items count of GetColumns (0) <> GetSource(0)";
    if (refusal.empty()) return S_OK;
    *msg = NewString(refusal);
    return Fail(E_SEQUENCE_OPERATIONS, "TGeoTableEditor.ImportCheck: " + refusal + ". E_SEQUENCE_OPERATIONS");
  }
  // Adds a row per data record, its linked cells converted by the receiving column's type (a
  // cell that does not convert is NULL); answers the report of the stopping mode. Nothing
  // linked in the header: E_EMPTY_LIST.
  HRESULT Import(ICSVImport* importer, LbStr* result) override {
    *result = nullptr;
    Call call("Import", id_);
    if (call.answer()) return Answer(*call.answer(), result);
    const std::optional<CsvImportSettings> settings = CsvImportOf(importer);
    if (!settings) return Fail(S_FALSE, "TGeoTableEditor.Import: ERROR: QueryInterface ISystemCSVImport. S_FALSE");
    const std::vector<std::vector<std::string>> records = ReadCsvRecords(*settings, SIZE_MAX);
    const std::optional<size_t> added = WithCatalogue([&](State& s) -> std::optional<size_t> {
      Table* t = s.table(id_);
      if (t == nullptr || records.empty()) return std::nullopt;
      std::vector<std::vector<const Column*>> receivers;  // by file column: one file column may feed several
      bool linked = false;
      for (const std::string& cell : records.front()) {
        std::vector<const Column*> columns;
        for (const auto& [source, receiver] : settings->links)
          if (const Column* column = source == cell ? ColumnOf(*t, receiver) : nullptr) columns.push_back(column);
        linked = linked || !columns.empty();
        receivers.push_back(std::move(columns));
      }
      if (!linked) return std::nullopt;
      for (size_t r = 1; r < records.size(); ++r) {
        Json row = NewRow(*t, t->nextId++);
        for (size_t c = 0; c < records[r].size() && c < receivers.size(); ++c)
          for (const Column* column : receivers[c]) row[column->dbName] = CellValue(column->typeData, records[r][c]);
        t->data.push_back(std::move(row));
      }
      return records.size() - 1;
    });
    forgetSelection();
    if (!added)
      return Fail(E_EMPTY_LIST, "TCSVImport.LoadFromFile: empty column list for temporary table. E_EMPTY_LIST");
    const std::string n = std::to_string(*added);
    *result = NewString(Json{{"message", "Ok"}, {"data", "Всего обработано: " + n + "\nДобавлено: " + n + "\n\n"}}.dump(
        -1, ' ', false, Json::error_handler_t::replace));
    return S_OK;
  }
  // The rows the applied filter selects, written into the exporter's file as the engine
  // writes them; nothing is written on a refusal.
  HRESULT Export(ICSVExport* exporter) override {
    Call call("Export", id_);
    if (call.answer()) return Answer(*call.answer());
    const std::optional<ExportSettings> settings = exporter ? ExportSettingsOf(exporter) : std::nullopt;
    if (!settings) return Fail(E_NOINTERFACE, "TGeoTableEditor.Export: unable to get ISystemCSVExport");
    std::lock_guard lock(mutex_);
    const std::string refusal = WithCatalogue([&](State& s) {
      const Table* t = s.table(id_);
      if (t == nullptr) return std::string("TGeoTableEditor.Export: table not found. S_FALSE");
      if (std::string text = ExportRefusal(*t, *settings); !text.empty()) return text;
      const std::vector<Json> rows = SelectRows(s, *t, filter_, true);
      if (!WriteExport(*t, rows, *settings))
        return "TGeoTableEditor.Export: unable to create file: " + settings->file + ". E_SEQUENCE_OPERATIONS";
      return std::string();
    });
    if (refusal.empty()) return S_OK;
    return Fail(refusal.ends_with("S_FALSE") ? S_FALSE : E_SEQUENCE_OPERATIONS, refusal);
  }
  // Every linked receiver must be a column of the table, and something must be linked.
  HRESULT ODBCImportCheck(IODBCImport* importer, LbStr* msg) override {
    *msg = nullptr;
    Call call("ODBCImportCheck", id_);
    if (call.answer()) return Answer(*call.answer(), msg);
    const std::optional<OdbcImportSettings> settings = OdbcImportOf(importer);
    if (!settings) return Fail(S_FALSE, "TGeoTableEditor.ODBCImportCheck: ERROR: QueryInterface. S_FALSE");
    std::string refusal = settings->links.empty() ? "Items count of GetColumns (0) <> GetSource(0)" : "";
    WithCatalogue([&](State& s) {
      const Table* t = s.table(id_);
      for (const auto& [source, receiver] : settings->links)
        if (t != nullptr && refusal.empty() && ColumnOf(*t, receiver) == nullptr)
          refusal = "In table \"" + t->name + "\" column \"" + receiver + "\" not found.";
    });
    if (refusal.empty()) return S_OK;
    *msg = NewString(refusal);
    return Fail(E_SEQUENCE_OPERATIONS, "TGeoTableEditor.ODBCImportCheck: " + refusal + ". E_SEQUENCE_OPERATIONS");
  }
  // Adds a row per source row the importer's condition selects, its linked values copied;
  // no source row: E_EMPTY_LIST.
  HRESULT ODBCImport(IODBCImport* importer, LbStr* result) override {
    *result = nullptr;
    Call call("ODBCImport", id_);
    if (call.answer()) return Answer(*call.answer(), result);
    const std::optional<OdbcImportSettings> settings = OdbcImportOf(importer);
    const std::optional<GUID> sourceId = settings ? SourceTableByName(settings->table) : std::nullopt;
    if (!sourceId) return Fail(S_FALSE, "TGeoTableEditor.ODBCImport: no source table. S_FALSE");
    const size_t added = WithCatalogue([&](State& s) -> size_t {
      Table* t = s.table(id_);
      const Table* source = s.table(*sourceId);
      if (t == nullptr || source == nullptr) return 0;
      RowFilter filter;
      if (!settings->condition.empty()) filter.condition = settings->condition;
      const std::vector<Json> rows = SelectRows(s, *source, filter, false);
      for (const Json& from : rows) {
        Json row = NewRow(*t, t->nextId++);
        for (const auto& [sourceColumn, receiver] : settings->links)
          if (const Column* c = ColumnOf(*t, receiver); c != nullptr && from.contains(sourceColumn))
            row[c->dbName] = from[sourceColumn];
        t->data.push_back(std::move(row));
      }
      return rows.size();
    });
    forgetSelection();
    if (added == 0) return Fail(E_EMPTY_LIST, "TGeoTableEditor.ODBCImport: no rows. E_EMPTY_LIST");
    const std::string n = std::to_string(added);
    *result = NewString(Json{{"message", "Ok"}, {"data", "Всего обработано: " + n + "\nДобавлено: " + n + "\n\n"}}.dump(
        -1, ' ', false, Json::error_handler_t::replace));
    return S_OK;
  }
  HRESULT GetParams(IGeoParams** params) override { return NotAvailable("GetParams", params); }
  void SetRecalcCoords(bool on) override { Call call(on ? "SetRecalcCoords(true)" : "SetRecalcCoords(false)", id_); }
  bool GetRecalcCoords() override { return false; }

  // ---- IGeoTableEditor ----
  HRESULT SetName(const char16_t* name) override {
    Call call("SetName", id_);
    if (call.answer()) return Answer(*call.answer());
    const std::string wanted = U8(name);
    // The table's own current name counts as taken, as in the engine.
    const bool taken = WithCatalogue([&](State& s) {
      const std::vector<const Table*> siblings = s.children(projectId_, parentId_);
      return std::any_of(siblings.begin(), siblings.end(), [&](const Table* t) { return t->name == wanted; });
    });
    if (taken) return Fail(E_DUPLICATE_NAME, "TGeoTableEditor.SetName. Table " + wanted + " exists. E_DUPLICATE_NAME");
    std::lock_guard lock(mutex_);
    name_ = wanted;
    return S_OK;
  }
  HRESULT WriteDB(LbStr* msg) override {
    *msg = nullptr;
    Call call("WriteDB", id_);
    if (call.answer()) return Answer(*call.answer(), msg);
    const std::string name = this->name();
    const bool written = WithCatalogue([&](State& s) {
      Table* t = s.table(id_);
      if (t != nullptr) t->name = name;
      return t != nullptr;
    });
    return written ? S_OK : Fail(S_FALSE, "TGeoTableEditor.WriteDB. Table not found. S_FALSE");
  }
  HRESULT NewColumn(const char16_t* name, const char16_t* dbName, uint8_t typeData, uint8_t group,
                    IGeoColumnEditor** column) override {
    *column = nullptr;
    Call call("NewColumn", id_);
    if (call.answer()) return Answer(*call.answer());
    const std::string wantedName = U8(name);
    const std::string wantedDBName = U8(dbName);
    if (const std::string refusal = NewColumnRefusal(wantedDBName, group); !refusal.empty())
      return Fail(S_FALSE, "TGeoTableEditor.NewColumn: " + refusal);
    std::string clash;
    const std::optional<GUID> created = WithCatalogue([&](State& s) -> std::optional<GUID> {
      Table* t = s.table(id_);
      if (t == nullptr) return std::nullopt;
      auto has = [&](const std::string& text) {
        return std::any_of(t->columns.begin(), t->columns.end(),
                           [&](const Column& c) { return c.name == text || Upper(c.dbName) == Upper(text); });
      };
      clash = ColumnNameClash(t->columns, wantedName, wantedDBName);
      if (!clash.empty()) return std::nullopt;
      // A true-thickness column of a borehole-sample table needs the angle, azimuth and
      // placement columns.
      if (group == ggColTruePower && t->group == ggTableBoreholeSample) {
        if (!has("RTAngle")) t->columns.push_back(NewColumnRecord("RTAngle", "RTAngle", gtdDouble, ggColumn));
        if (!has("RTAzimuth")) t->columns.push_back(NewColumnRecord("RTAzimuth", "RTAzimuth", gtdDouble, ggColumn));
        if (!has("RTPlacement")) {
          Column placement = NewColumnRecord("RTPlacement", "RTPlacement", gtdInteger, ggColListValue);
          placement.items = {{1, "Одно направление", "", "", 0}, {2, "Встречное направление", "", "", 0}};
          t->columns.push_back(placement);
        }
      }
      t->columns.push_back(NewColumnRecord(wantedName, wantedDBName, typeData, group));
      return t->columns.back().id;
    });
    if (!created) return Fail(E_DUPLICATE_NAME, "TGeoTableEditor.NewColumn: " + clash);
    forget();
    *column = OpenColumn(id_, *created).release();
    return S_OK;
  }
  HRESULT NewChildTable(const char16_t* name, uint8_t group, IGeoTable** table) override {
    *table = nullptr;
    Call call("NewChildTable", id_);
    if (call.answer()) return Answer(*call.answer());
    const std::string wanted = U8(name);
    const std::optional<GUID> created = WithCatalogue([&](State& s) -> std::optional<GUID> {
      for (const Table* t : s.children(projectId_, id_))
        if (t->name == wanted) return std::nullopt;
      s.tables.push_back(State::NewTable(projectId_, id_, wanted, group));
      return s.tables.back().id;
    });
    if (!created)
      return Fail(E_DUPLICATE_NAME, "TGeoTableEditor.NewChildTable. Table " + wanted + " exists. E_DUPLICATE_NAME");
    *table = lode::Ref<IGeoTable>(OpenTable(*created)).release();
    return S_OK;
  }
  // A column of the table, else a child table with its subtree.
  HRESULT DeleteByID(const GUID& id) override {
    Call call("DeleteByID", id_);
    if (call.answer()) return Answer(*call.answer());
    enum class Outcome { kDeleted, kSystem, kMissing };
    using enum Outcome;
    const Outcome outcome = WithCatalogue([&](State& s) {
      Table* t = s.table(id_);
      if (t == nullptr) return kMissing;
      auto column = std::find_if(t->columns.begin(), t->columns.end(), [&](const Column& c) { return c.id == id; });
      if (column != t->columns.end()) {
        if (column->system()) return kSystem;
        t->columns.erase(column);
        return kDeleted;
      }
      const Table* child = s.table(id);
      if (child == nullptr || child->parentId != id_) return kMissing;
      s.eraseTable(id);
      return kDeleted;
    });
    forget();
    switch (outcome) {
      case kSystem:
        return Fail(E_SYSTEM_ELEMENT, "TGeoTableEditor.DeleteColumnByID: " + IdText(id) + ". E_SYSTEM_ELEMENT");
      case kMissing: return Fail(S_FALSE, "TGeoTableEditor.DeleteByID. Item " + IdText(id) + " not found. S_FALSE");
      case kDeleted: break;
    }
    return S_OK;
  }
  // Empties the child tables, then the table itself.
  HRESULT Truncate() override {
    Call call("Truncate", id_);
    if (call.answer()) return Answer(*call.answer());
    WithCatalogue([&](State& s) {
      std::vector<GUID> pending{id_};
      while (!pending.empty()) {
        const GUID next = pending.back();
        pending.pop_back();
        if (Table* t = s.table(next)) t->data.clear();
        for (const Table* child : s.children(projectId_, next)) pending.push_back(child->id);
      }
    });
    return S_OK;
  }
  // Checks 1 to 9, as the engine has them.
  HRESULT NewCheck(int32_t number, IGeoTableCheck** check) override {
    *check = nullptr;
    Call call("NewCheck(" + std::to_string(number) + ")", id_);
    if (call.answer()) return Answer(*call.answer());
    if (number < 1 || number > 9) return Fail(S_FALSE, "TGeoCheck no case: " + std::to_string(number) + ". S_FALSE");
    *check = NewCheckObject(id_, number).release();
    return S_OK;
  }
  // A new row with the next ID (IDs are not reused), Booleans FALSE and the columns'
  // defaults; a child table's new row needs a row in the parent table.
  HRESULT DataInsert(int32_t* id) override {
    *id = -1;
    Call call("DataInsert", id_);
    if (call.answer()) return Answer(*call.answer());
    enum class Outcome { kInserted, kNoParentRow, kMissing };
    using enum Outcome;
    const Outcome outcome = WithCatalogue([&](State& s) {
      Table* t = s.table(id_);
      if (t == nullptr) return kMissing;
      if (t->parentId)
        if (const Table* parent = s.table(*t->parentId); parent == nullptr || parent->data.empty()) return kNoParentRow;
      *id = t->nextId++;
      t->data.push_back(NewRow(*t, *id));
      return kInserted;
    });
    forgetSelection();
    switch (outcome) {
      case kMissing: return Fail(S_FALSE, "TGeoTableEditor.DataInsert. Table not found. S_FALSE");
      case kNoParentRow: return E_SEQUENCE_OPERATIONS;
      case kInserted: break;
    }
    return S_OK;
  }
  // The row and the rows of the child tables under it; a row that does not exist is no fault.
  HRESULT DataDelete(int32_t row) override {
    Call call("DataDelete(" + std::to_string(row) + ")", id_);
    if (call.answer()) return Answer(*call.answer());
    WithCatalogue([&](State& s) {
      auto rowIs = [&](const char* column) {
        return [column, row](const Json& r) {
          auto it = r.find(column);
          return it != r.end() && it->is_number_integer() && it->get<int64_t>() == row;
        };
      };
      for (const Table* child : s.children(projectId_, id_)) std::erase_if(s.table(child->id)->data, rowIs("pid"));
      if (Table* t = s.table(id_)) std::erase_if(t->data, rowIs("id"));
    });
    forgetSelection();
    return S_OK;
  }
  HRESULT SetValueInteger(const char16_t* column, int32_t value) override {
    return Buffer("SetValueInteger", column, value, {gtdInteger, gtdDatetime});
  }
  HRESULT SetValueFloat(const char16_t* column, double value) override {
    return Buffer("SetValueFloat", column, value, {gtdDouble});
  }
  HRESULT SetValueDateTime(const char16_t*, double) override { return NotAvailable("SetValueDateTime"); }
  HRESULT SetValueString(const char16_t* column, const char16_t* value) override {
    return Buffer("SetValueString", column, U8(value), {gtdString});
  }
  HRESULT SetValueBoolean(const char16_t* column, bool value) override {
    return Buffer("SetValueBoolean", column, value, {gtdBool});
  }
  // Writes the buffered values into the row and empties the buffer, refusing as the engine
  // does, in its order: E_SEQUENCE_OPERATIONS without values, for the ID column, for a text
  // too long for the kind's order, for a PID naming no row of the parent table and for a
  // parent name (borehole_name, ...) that the PID's row does not have; S_FALSE
  // when another row holds the key the row would have (every key column of the kind, the
  // ones not named as stored), the values kept for the next call; E_EMPTY_LIST for a row
  // that does not exist.
  HRESULT DataUpdate(int32_t row) override {
    Call call("DataUpdate(" + std::to_string(row) + ")", id_);
    if (call.answer()) return Answer(*call.answer());
    std::vector<std::pair<std::string, Json>> values;
    {
      std::lock_guard lock(mutex_);
      values.swap(values_);
    }
    if (values.empty()) return E_SEQUENCE_OPERATIONS;
    const std::string refused = WithCatalogue([&](State& s) {
      const Table* t = s.table(id_);
      if (t == nullptr) return std::string();
      auto columnOf = [&](int32_t group) {
        const auto c =
            std::find_if(t->columns.begin(), t->columns.end(), [&](const Column& c) { return c.group == group; });
        return c == t->columns.end() ? std::string() : c->dbName;
      };
      auto value = [&](const std::string& column) {
        return std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == column; });
      };
      if (const std::string id = columnOf(ggColID); !id.empty() && value(id) != values.end())
        return "TGeoTableEditor.DataUpdate: the ID column " + id +
               " names the row and is not written by a change. E_SEQUENCE_OPERATIONS";
      const auto stored =
          std::find_if(t->data.begin(), t->data.end(), [&](const Json& r) { return r.value("id", int64_t{0}) == row; });
      // Only a changed value is checked, as the engine does.
      for (const auto& [column, v] : values)
        if (v.is_string() && (stored == t->data.end() || stored->value(column, Json()) != v))
          if (std::string r = OrderValueRefusal("TGeoTableEditor.DataUpdate", t->group, column, v.get<std::string>());
              !r.empty())
            return r;
      if (const auto pid = value(columnOf(ggColPID)); t->parentId && pid != values.end() && pid->second.is_number()) {
        const Table* parent = s.table(*t->parentId);
        const int64_t wanted = pid->second.get<int64_t>();
        if (parent == nullptr || std::none_of(parent->data.begin(), parent->data.end(),
                                              [&](const Json& r) { return r.value("id", int64_t{0}) == wanted; }))
          return "TGeoTableEditor.DataUpdate: pid " + std::to_string(wanted) +
                 " names no row of the parent table. E_SEQUENCE_OPERATIONS";
        if (const std::string r = ParentNameRefusal(t->group, *parent, wanted, values); !r.empty()) return r;
      }
      return std::string();
    });
    if (!refused.empty()) return Fail(E_SEQUENCE_OPERATIONS, refused);
    bool there = false;  // the row exists
    const std::optional<int64_t> duplicate = WithCatalogue([&](State& s) -> std::optional<int64_t> {
      Table* t = s.table(id_);
      if (t == nullptr) return std::nullopt;
      auto value = [&](const std::string& column) {
        return std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == column; });
      };
      std::vector<const Column*> keys;
      for (const Column& c : t->columns)
        if (c.key && !c.system()) keys.push_back(&c);
      // The key the row would have: the key columns the change names from it, the others as
      // stored. A change that names none leaves the key as it stands; NULL equals nothing.
      const auto stored =
          std::find_if(t->data.begin(), t->data.end(), [&](const Json& r) { return r.value("id", int64_t{0}) == row; });
      there = stored != t->data.end();
      const bool checked = stored != t->data.end() && std::any_of(keys.begin(), keys.end(), [&](const Column* c) {
                             return value(c->dbName) != values.end();
                           });
      auto keyValue = [&](const Column* c) {
        const auto named = value(c->dbName);
        return named != values.end() ? named->second : stored->value(c->dbName, Json());
      };
      for (const Json& other : t->data) {
        const int64_t otherId = other.value("id", int64_t{0});
        if (checked && otherId != row && std::all_of(keys.begin(), keys.end(), [&](const Column* c) {
              const Json key = keyValue(c);
              return !key.is_null() && other.value(c->dbName, Json()) == key;
            }))
          return otherId;
      }
      for (Json& r : t->data)
        if (r.value("id", int64_t{0}) == row)
          for (const auto& [column, v] : values) r[column] = v;
      return std::nullopt;
    });
    forgetSelection();
    if (!duplicate && !there)
      return Fail(E_EMPTY_LIST,
                  "TGeoTableEditor.DataUpdate: row " + std::to_string(row) + " does not exist. E_EMPTY_LIST");
    if (duplicate) {
      std::string data;
      for (const auto& [column, v] : values)
        data += (data.empty() ? "" : ",") + column + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
      {
        std::lock_guard lock(mutex_);
        values_ = std::move(values);
      }
      return Fail(S_FALSE,
                  "TGeoTableEditor.DataUpdate. Duplicate row. ID: " + std::to_string(*duplicate) + ", data: " + data);
    }
    return S_OK;
  }
  // Changes nothing in the fake: the rows keep their PIDs.
  HRESULT FixforeignKey(const char16_t*, const char16_t*) override {
    Call call("FixforeignKey", id_);
    if (call.answer()) return Answer(*call.answer());
    return parentId_ ? S_OK : E_SEQUENCE_OPERATIONS;
  }

 private:
  std::string className() const override { return "TGeoTableEditor"; }
  // A setter serves only columns of its types: S_FALSE for another type or no such column.
  // The value waits for DataUpdate, the NULL markers as NULL.
  HRESULT Buffer(const std::string& op, const char16_t* column, const Json& value,
                 std::initializer_list<int32_t> types) {
    const std::string name = U8(column);
    const std::string shown = value.is_string()         ? value.get<std::string>()
                              : value.is_boolean()      ? (value.get<bool>() ? "true" : "false")
                              : value.is_number_float() ? std::to_string(value.get<double>())
                                                        : value.dump();
    Call call(op + "(" + name + "," + shown + ")", id_);
    if (call.answer()) return Answer(*call.answer());
    const std::optional<Column> fits = WithCatalogue([&](State& s) -> std::optional<Column> {
      if (const Table* t = s.table(id_))
        for (const Column& c : t->columns)
          if (Upper(c.dbName) == Upper(name) && std::find(types.begin(), types.end(), c.typeData) != types.end())
            return c;
      return std::nullopt;
    });
    if (!fits) return Fail(S_FALSE, "TGeoTableEditor." + op + ". Column " + name + ". S_FALSE");
    std::lock_guard lock(mutex_);
    std::erase_if(values_, [&](const auto& v) { return v.first == fits->dbName; });
    values_.emplace_back(fits->dbName, StoredValue(fits->typeData, value));
    return S_OK;
  }
  // Selects under mutex_; false for a table that is gone.
  bool SelectLocked() {
    std::optional<std::vector<Json>> rows = WithCatalogue([&](State& s) -> std::optional<std::vector<Json>> {
      const Table* t = s.table(id_);
      if (t == nullptr) return std::nullopt;
      return SelectRows(s, *t, filter_, true);
    });
    selected_ = std::move(rows);
    return selected_.has_value();
  }
  void forgetSelection() {
    std::lock_guard lock(mutex_);
    selected_.reset();
  }
  GUID id() const override { return id_; }
  std::string name() const override {
    std::lock_guard lock(mutex_);
    return name_;
  }
  int32_t group() const override { return group_; }
  GUID projectId() const override { return projectId_; }
  lode::Ref<IGeoInterface> owner() override {
    if (parentId_) return OpenTable(*parentId_);
    return OpenProject(projectId_);
  }
  std::string json(bool recursive) override {
    const std::string name = this->name();
    return WithCatalogue([&](State& s) -> std::string {
      const Table* t = s.table(id_);
      if (t == nullptr) return "{}";
      Table copy = *t;
      copy.name = name;
      return TableJson(s, copy, recursive).dump(-1, ' ', false, Json::error_handler_t::replace);
    });
  }
  // The items of a table are its columns.
  std::vector<GUID> readItems() override {
    return WithCatalogue([&](State& s) {
      std::vector<GUID> ids;
      if (const Table* t = s.table(id_))
        for (const Column& c : t->columns) ids.push_back(c.id);
      return ids;
    });
  }
  lode::Ref<IGeoInterface> openItem(const GUID& id) override { return OpenColumn(id_, id); }

  const GUID id_;
  const GUID projectId_;
  const std::optional<GUID> parentId_;
  const int32_t group_;
  const std::string dbName_;
  mutable std::mutex mutex_;
  std::string name_;
  std::optional<RowFilter> filter_;  // the last filter DBSetFilter took
  std::optional<std::vector<Json>> selected_;  // the rows of the last DBSelect
  std::vector<std::pair<std::string, Json>> values_;  // buffered for DataUpdate, by DB name
};

}  // namespace

lode::Ref<IGeoTableEditor> OpenTable(const GUID& id) {
  const std::optional<Table> t = WithCatalogue([&](State& s) -> std::optional<Table> {
    if (const Table* found = s.table(id)) return *found;
    return std::nullopt;
  });
  if (!t) return nullptr;
  return lode::Ref<IGeoTableEditor>::Adopt(new FakeTable(*t));
}

}  // namespace fake

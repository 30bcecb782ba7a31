/*
 * Builds and runs data checks on a table, then hands back what they found as JSON.
 * CreateTableCheck wraps the editor as ISystemTableEditor and has NewTableCheck pick a check class
 * by number. The caller then sets inputs (a value, a column, a component). Run checks those
 * inputs, and RunChecked of the chosen class runs on the check's own cloned query builder. The
 * findings collect in result_ and are read through ResultOut or ResultJsonOut. TakeChild and its
 * two callers find the child table a check reads and record its names in childTable_ and
 * nameColumn_.
 */
#include "exchange/table_check.h"

#include <algorithm>

#include "core/base/json_writer.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/object/factories.h"
#include "core/sql/identifier.h"
#include "exchange/table_checks.h"

namespace lode::engine {

std::u16string NameColumnForGroup(int32_t group) {
  switch (group) {
    case ggTableBoreholeSample: return u"BOREHOLE_NAME";
    case ggTableWorkingSample: return u"PRODUCTION_NAME";
    case ggTableTrenchSample: return u"TRENCH_NAME";
    default: return u"Unknown";
  }
}

// A name already holding a dot is kept as given: "geo.samples" stays, while "samples" becomes
// "public.samples".
std::u16string QualifiedName(std::u16string_view name) {
  if (name.find(u'.') != std::u16string_view::npos) return std::u16string(name);
  return u"public." + std::u16string(name);
}

// Groups are formed only from consecutive rows, so pids 5, 5, 7, 5 give three groups: [5: two
// items], [7], [5]. open_ points into the last element of result_, so nothing else may append to
// result_ between two Add calls.
void FlaggedRowGroups::Add(int32_t pid, std::string_view name, Json item) {
  // any_ makes the first call open a group even when its pid equals the initial lastPid_ of -1.
  if (!any_ || pid != lastPid_) {
    Json group = JsonObject(3);
    group["ID"] = pid;
    group["Name"] = std::string(name);
    group[listKey_] = Json::array();
    result_.push_back(std::move(group));
    open_ = &result_.back()[listKey_];
    ++groups_;
    any_ = true;
  }
  open_->push_back(std::move(item));
  lastPid_ = pid;
}

namespace {

std::u16string DBNameOf(IGeoTable* table) {
  lode::BStr name;
  table->GetDBName(name.out());
  return name.str();
}

}  // namespace

// Without a connector query_ stays null, and Run then refuses with E_EXCEPT.
TTableCheckCore::TTableCheckCore(ISystemTableEditor* table, IQueryBuilder* connector) : table_(table) {
  lode::BStr name;
  table->GetDBName(name.out());
  tableName_ = name.str();
  // A builder of its own: the check's Close never touches the caller's statement.
  if (connector) connector->Clone(query_.out());
  if (query_) query_->Reset();
}

TTableCheckCore::~TTableCheckCore() = default;

HRESULT TTableCheckCore::Report(HRESULT code, const std::string& text, int32_t kind) {
  TKernelLogger::Instance().Log(kind, text);
  SetLastError(text);
  return code;
}

HRESULT TTableCheckCore::CheckInputValue() {
  // Any set bit passes, including kCheckColumn alone; check classes override this with their own
  // rule.
  if (flags_ != 0) return S_OK;
  return Report(E_SEQUENCE_OPERATIONS, "TGeoTableCheck.CheckInputValue: FFlags is null. E_SEQUENCE_OPERATIONS");
}

void TTableCheckCore::SetDouble(double value) {
  double_ = value;
  // The double and integer inputs exclude each other: SetDouble after SetInteger clears
  // kCheckInteger, and the reverse.
  flags_ = (flags_ | kCheckDouble) & ~static_cast<uint32_t>(kCheckInteger);
}

void TTableCheckCore::SetInteger(int32_t value) {
  integer_ = value;
  flags_ = (flags_ | kCheckInteger) & ~static_cast<uint32_t>(kCheckDouble);
}

HRESULT TTableCheckCore::SetColumn(const GUID& columnId) {
  ComPtr<IGeoInterface> item;
  // An unknown column leaves the previous column, its name and the flags unchanged.
  if (table_->FindItem(columnId, false, item.out()) != S_OK || !item) return S_FALSE;
  ComPtr<IGeoColumn> column;
  const HRESULT r = item->QueryInterface(IGeoColumn::kIid, column.outVoid());
  // The column bit is set even when the item is not a column; CheckInputIntegerOrDouble then
  // refuses because column_ is null.
  column_ = column;
  colId_ = columnId;
  columnName_.clear();
  if (column_) {
    lode::BStr name;
    column_->GetDBName(name.out());
    columnName_ = name.str();
  }
  flags_ |= kCheckColumn;
  return r;
}

void TTableCheckCore::SetComponent(const GUID& columnId, const GUID& tableId) {
  compColumnId_ = columnId;
  compTableId_ = tableId;
}

HRESULT TTableCheckCore::Run() {
  // The input check comes first, so a check with no inputs set fails before the builder is looked
  // at.
  if (const HRESULT r = CheckInputValue(); r != S_OK) return r;
  if (!query_) return Report(E_EXCEPT, "TGeoTableCheck.RunCheck: no query builder. E_EXCEPT");
  return RunChecked();
}

HRESULT TTableCheckCore::ResultOut(LbStr* text) {
  // Without findings the caller still gets a text, together with S_EMPTY_LIST.
  if (!(flags_ & kCheckResult)) {
    SetOut(text, u"Нет данных...");
    return S_EMPTY_LIST;
  }
  LogProcStart("TGeoTableCheck.GetResult");
  const std::string json = WriteJson(result_, JsonStyle::Compact);
  // The JSON is formatted into the log only when info lines are forwarded.
  if (TKernelLogger::Instance().Forwards(lkInfo)) LogInfo(Format("TGeoTableCheck.GetResult: %s", {json}));
  SetOutUtf8(text, json);
  LogProcEnd("TGeoTableCheck.GetResult");
  return S_OK;
}

HRESULT TTableCheckCore::ResultJsonOut(LbStr* text) {
  LogProcStart("TGeoTableCheck.GetResultJson");
  const bool present = flags_ & kCheckResult;
  // With no findings the text is an empty JSON array, still returned as S_EMPTY_LIST.
  const std::string json = present ? WriteJson(result_, JsonStyle::Indented) : std::string("[]");
  SetOutUtf8(text, json);
  if (TKernelLogger::Instance().Forwards(lkInfo)) LogInfo(Format("TGeoTableCheck.GetResultJson: %s", {json}));
  LogProcEnd("TGeoTableCheck.GetResultJson");
  return present ? S_OK : S_EMPTY_LIST;
}

const GUID* TTableCheckCore::KindInterface(int32_t group) {
  switch (group) {
    case ggTableBoreholeInclin: return &IBoreholeInclin::kIid;
    case ggTableBoreholeSample: return &IBoreholeSample::kIid;
    case ggTableWorkingSample: return &IWorkingSample::kIid;
    case ggTableTrenchSample: return &ITrenchSample::kIid;
    default: return nullptr;
  }
}

namespace {

// The child's answer for its kind's interface (the reference is not kept).
HRESULT AskKind(IGeoTable* child, int32_t group) {
  // Only the four sample and inclinometry groups have a kind interface; any other group answers
  // E_NOINTERFACE.
  const GUID* iid = TTableCheckCore::KindInterface(group);
  if (!iid) return E_NOINTERFACE;
  void* kind = nullptr;
  const HRESULT r = child->QueryInterface(*iid, &kind);
  // The reference QueryInterface added is dropped at once: only the answer is used.
  if (kind) static_cast<IUnknown*>(kind)->Release();
  return r;
}

int32_t GroupOf(IGeoTable* table) {
  uint8_t group = 0;
  // A table whose GetGroup writes nothing counts as group 0.
  table->GetGroup(&group);
  return group;
}

}  // namespace

HRESULT TTableCheckCore::TakeChild(const std::function<bool(IGeoTable*, int32_t)>& accepts, ComPtr<IGeoTable>& child,
                                   int32_t& childGroup) {
  // Cleared first, so a search that takes no child leaves childTable_ empty; nameColumn_ keeps its
  // last value.
  childTable_.clear();
  ComPtr<IGeoTables> children;
  if (table_->GetChildTables(children.out()) != S_OK || !children) return E_SEQUENCE_OPERATIONS;
  const int32_t count = children->Count();
  for (int32_t i = 0; i < count; ++i) {
    ComPtr<IGeoTable> table;
    if (children->GetTable(i, table.out()) != S_OK || !table) continue;
    const int32_t group = GroupOf(table.get());
    if (!accepts(table.get(), group)) continue;
    // The first accepted child is taken even when it lacks its kind's interface; that answer
    // becomes the result.
    const HRESULT r = AskKind(table.get(), group);
    childTable_ = DBNameOf(table.get());
    nameColumn_ = NameColumnForGroup(group);
    childGroup = group;
    child = std::move(table);
    return r;
  }
  return E_SEQUENCE_OPERATIONS;
}

HRESULT TTableCheckCore::FindChild(std::initializer_list<int32_t> groups, IGeoTable** child, int32_t* childGroup) {
  ComPtr<IGeoTable> found;
  int32_t group = 0;
  const HRESULT r = TakeChild(
      [&](IGeoTable*, int32_t g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); }, found, group);
  // With no child taken the out parameters stay untouched.
  if (!found) return r;
  if (childGroup) *childGroup = group;
  // The caller receives the reference and must release it.
  if (child) *child = found.Detach();
  return r;
}

HRESULT TTableCheckCore::FindComponentChild(IGeoTable** child, int32_t* childGroup) {
  ComPtr<IGeoTable> table;
  int32_t group = 0;
  HRESULT r = TakeChild(
      [&](IGeoTable* t, int32_t g) {
        if (g != ggTableBoreholeSample && g != ggTableWorkingSample && g != ggTableTrenchSample) return false;
        // Working and trench samples are accepted as they are; a borehole-sample child must be the
        // component's table.
        if (g != ggTableBoreholeSample) return true;
        GUID id = lode::kNullGuid;
        t->GetID(&id);
        return id == compTableId_;
      },
      table, group);
  if (!table) return r;
  if (childGroup) *childGroup = group;
  ComPtr<IGeoInterface> item;
  // Without the component column, childGroup is already set but no child is handed out.
  if (table->FindItem(compColumnId_, false, item.out()) != S_OK || !item) return E_SEQUENCE_OPERATIONS;
  ComPtr<IGeoColumn> column;
  r = item->QueryInterface(IGeoColumn::kIid, column.outVoid());
  if (column) {
    lode::BStr name;
    column->GetDBName(name.out());
    columnName_ = name.str();
  }
  if (child) *child = table.Detach();
  return r;
}

HRESULT TTableCheckCore::CheckInputIntegerOrDouble() {
  if (!(flags_ & kCheckColumn) || !column_)
    return Report(E_SEQUENCE_OPERATIONS,
                  "TGeoTableCheck.CheckInputIntegerOrDouble: fColId is null. E_SEQUENCE_OPERATIONS");
  // A type GetTypeData leaves unwritten matches neither number type, so the check refuses.
  uint8_t type = 0xFF;
  column_->GetTypeData(&type);
  if (type != gtdInteger && type != gtdDouble)
    return Report(E_SEQUENCE_OPERATIONS,
                  "TGeoTableCheck.CheckInputIntegerOrDouble: type != gtdInteger|gtdDouble. E_SEQUENCE_OPERATIONS");
  return S_OK;
}

HRESULT TTableCheckCore::CheckNames(std::string_view where, std::initializer_list<const std::u16string*> names) {
  for (const std::u16string* name : names) {
    // Each name is tested as UTF-8, and the first unsafe one is named in the error.
    if (sql::IsSafeIdentifier(Utf8(*name))) continue;
    return Report(E_SEQUENCE_OPERATIONS,
                  Format("%s: incorrect name in the catalogue: \"%s\". E_SEQUENCE_OPERATIONS", {where, *name}));
  }
  return S_OK;
}

HRESULT TTableCheckCore::OpenStatement(IQueryBuilder* q, std::string_view where) {
  // Any failed Open becomes E_EXCEPT, and the builder's own text becomes the last error.
  if (const HRESULT r = q->Open(); r != S_OK) {
    const std::u16string text = q->GetLastError();
    LogError(Format("%s: %s", {where, text}));
    SetLastError(text);
    return E_EXCEPT;
  }
  return S_OK;
}

ComPtr<TGeoTableCheck> NewTableCheck(int32_t number, ISystemTableEditor* table, IQueryBuilder* connector) {
  // Numbers 7 and 9 go to the borehole checks; every other number goes to the sample checks, which
  // may answer null.
  if (number == 7 || number == 9) return NewBoreholeCheck(number, table, connector);
  return NewSampleCheck(number, table, connector);
}

HRESULT CreateTableCheck(IGeoTableEditor* table, int32_t number, IQueryBuilder* connector, IGeoTableCheck** check) {
  // The out parameter is cleared first, so every S_FALSE path leaves it null.
  if (check) *check = nullptr;
  if (!table) return S_FALSE;
  ComPtr<ISystemTableEditor> system;
  table->QueryInterface(ISystemTableEditor::kIid, system.outVoid());
  if (!system) return S_FALSE;
  ComPtr<TGeoTableCheck> made = NewTableCheck(number, system.get(), connector);
  if (!made) {
    LogError(Format("TGeoCheck no case: %s. S_FALSE", {IntToStr(number)}));
    return S_FALSE;
  }
  // The detached reference passes to the caller.
  if (check) *check = static_cast<IGeoTableCheck*>(made.Detach());
  return S_OK;
}

}  // namespace lode::engine

/*
 * A project object. It owns a lazily made parameter object, loads its top-level table list, finds
 * items by ID, and writes its name and parameters. For a ggProject, the parameters come from its
 * GEOPARAMS row or, when no row is stored, from the extents of the bound technical project.
 * bindingPending_ marks that this choice is still open, and the first parameter read settles it. A
 * ggTechProject reads its extents from PROJECTS when it is made. Load tries one combined statement
 * for the tables and the parameter row, and falls back to separate reads. WriteDB writes the name,
 * the parameters and any inclinometry angle conversion inside one WriteRun.
 */
#include "tables/project.h"

#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "core/base/kernellogger.h"
#include "core/catalogue/systables.h"
#include "core/object/factories.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "tables/components.h"
#include "tables/params.h"
#include "tables/table_tree.h"

namespace lode::engine {

namespace {

// Maps the ascending flag to the SQL keyword, so true gives "ASC".
const char* Direction(bool ascending) { return ascending ? "ASC" : "DESC"; }

}  // namespace

TGeoProjectCore::TGeoProjectCore(IQueryBuilder* connector, IGeoInterface* owner, const GUID& id, int32_t group,
                                 std::u16string_view name)
    : TGeoTablesCore(owner, connector, id, id, group, name), params_(this) {}

TGeoProjectCore::~TGeoProjectCore() = default;

TGeoProject::TGeoProject(IQueryBuilder* connector, IGeoInterface* owner, const GUID& id, int32_t group,
                         std::u16string_view name)
    : TGeoTablesBase(connector, owner, id, group, name) {
  // Construction runs Initialize, which settles how the parameters will be filled.
  GuardVoid(this, "TGeoProject.Create", [&] { Initialize(); });
}

void TGeoProjectCore::Initialize() {
  // A project made to list or to own a table may never show its parameters: they are made
  // and its binding is read on their first use.
  bindingPending_ = Group() == ggProject;
  // A technical project loads its extents from PROJECTS right away, keyed by its own ID.
  if (Group() == ggTechProject) TechParams(ID());
}

// Sets the last error and logs by kind. It returns code unchanged, so callers can return
// Report(...) directly.
HRESULT TGeoProjectCore::Report(HRESULT code, const std::string& text, int32_t kind) {
  SetLastError(text);
  if (kind == lkError)
    LogError(text);
  else
    LogInfo(text);
  return code;
}

// ---- parameters ----

HRESULT TGeoProjectCore::SelectParams(bool force, std::u16string& msg) {
  // An empty parameter object is made on first use.
  if (!params_) params_.Adopt(new TGeoParams(Self(), u"{}"));
  // Once the binding has been settled, this is only the parameter row read.
  if (!bindingPending_) return params_->SelectDB(Connector(), msg, force);
  // Nothing has touched the parameters yet: a stored row replaces the bound extents, which
  // are read only without one.
  const HRESULT r = params_->SelectDB(Connector(), msg, force);
  // Cleared before the bound read, so the choice is made once. The read must come after SelectDB
  // because the bound values are set in memory only. A failed select also leaves StoredRowRead
  // false, so the bound extents are read then too.
  bindingPending_ = false;
  if (!static_cast<TGeoParams*>(params_.get())->StoredRowRead()) ReadBoundTechProject();
  return r;
}

ISysParams* TGeoProjectCore::CreateOrGetParams() {
  if (!params_) params_.Adopt(new TGeoParams(Self(), u"{}"));
  std::u16string msg;
  try {
    // Select failures and exceptions are only logged. The object is returned either way, possibly
    // without stored members.
    if (SelectParams(false, msg) != S_OK) LogInfo(Format("TGeoProject.CreateOrGetParams: %s", {msg}));
  } catch (const std::exception& e) {
    LogInfo(Format("TGeoProject.CreateOrGetParams: %s", {e.what()}));
  }
  return params_.get();
}

HRESULT TGeoProjectCore::ParamsOut(IGeoParams** params) {
  // Always S_OK, even when the parameter read failed.
  ComPtr<IGeoParams>(CreateOrGetParams()).CopyTo(params);
  return S_OK;
}

void TGeoProjectCore::ReadBoundTechProject() {
  StatementScope q = StatementScope::OnClone(Connector());
  q->SetTable(u"BIND_GEO_TO_TECHNO b");
  // The left join brings the extents of the technical project that b.ID_TECH names.
  q->AddJoin(qbjLEFT, u"PROJECTS p", u"p.IDPROJECT", u"b.ID_TECH");
  q->SetWhereA("b.GUIDGEO=:GUIDGEO");
  q->PrepareSelect();
  q->ParamByNameGuid("GUIDGEO", ID());
  // Without a binding row, or when the open fails, the parameters stay as they are.
  if (q.OpenPrepared() != S_OK || q->RecordCount() < 1) return;
  q->First();
  // Set in memory only: a stored parameter row, once read, replaces them all.
  static constexpr std::pair<const char16_t*, const char*> kBound[] = {
      {u"xgeo", "xgeo"},  {u"ygeo", "ygeo"},  {u"xmin", "x_min"}, {u"ymin", "y_min"},      {u"zmin", "z_min"},
      {u"xmax", "x_max"}, {u"ymax", "y_max"}, {u"zmax", "z_max"}, {u"azimuth", "azimuth"},
  };
  // Each value goes through SetFloat, replacing any member of that name. A field that cannot be
  // read as a float gives the default 0.
  for (const auto& [param, field] : kBound)
    params_->SetFloat(lode::BStr(param).get(), catalogue::FieldAsFloatDef(q->FieldByNameA(field), 0));
}

HRESULT TGeoProjectCore::TechParams(const GUID& techProjectId) {
  LogProcStart("TGeoProject.SetTechParams");
  ISysParams* params = CreateOrGetParams();
  HRESULT r = E_EMPTY_LIST;
  if (TKernelLogger::Instance().Mode() != 0)
    LogDebug(Format("TGeoProject.SetTechParams. FParams.GetJson: %s", {static_cast<TGeoParams*>(params)->JsonText()}));
  StatementScope q = StatementScope::OnClone(Connector());
  // Only PostgreSQL is handled. Other databases return E_EMPTY_LIST with no report.
  if (q->GetDBType() != kDBTypePostgreSQL) return r;
  const int32_t key = GUIDToInt(techProjectId);
  q->SetTable(u"PROJECTS");
  q->SetWhereIntA("idproject", key);
  q->PrepareSelect();
  if (q->Open() == S_OK && q->RecordCount() > 0) {
    q->First();
    // rights is an integer: "0" and "1" are the two values without an axis.
    const std::string_view rights = q->FieldByNameA("rights").Text();
    // For example, "0" or "1" gives no axis, while "2" or any other text gives axis true.
    const bool axis = rights != "0" && rights != "1";
    static constexpr std::pair<const char16_t*, const char*> kExtents[] = {
        {u"xmin", "x_min"}, {u"xmax", "x_max"},      {u"ymin", "y_min"}, {u"ymax", "y_max"}, {u"xgeo", "xgeo"},
        {u"ygeo", "ygeo"},  {u"azimuth", "azimuth"}, {u"zmin", "z_min"}, {u"zmax", "z_max"},
    };
    // The values go into the parameters in memory, over any members of the same names. Nothing is
    // stored here.
    for (const auto& [param, field] : kExtents)
      params->SetFloat(lode::BStr(param).get(), catalogue::FieldAsFloatDef(q->FieldByNameA(field), 0));
    params->SetBoolean(lode::BStr(u"axis").get(), axis);
    r = S_OK;
    if (TKernelLogger::Instance().Mode() != 0)
      LogDebug(Format("TGeoProject.SetTechParams. After tech params load. FParams.GetJson: %s",
                      {static_cast<TGeoParams*>(params)->JsonText()}));
  } else {
    // Reached when the open fails or the project has no row.
    Report(E_EMPTY_LIST,
           Format("TGeoProject.SetTechParams: unable to get params for techproject %d. E_EMPTY_LIST", {key}), lkError);
  }
  LogProcEnd("TGeoProject.SetTechParams");
  return r;
}

HRESULT TGeoProjectCore::ResetParams() {
  // The row is deleted first. The members in memory are cleared whatever the delete returns.
  const HRESULT r = DeleteParamsByID(Connector(), ID());
  // Cleared all the same: the binding need not be read first.
  bindingPending_ = false;
  if (!params_) params_.Adopt(new TGeoParams(Self(), u"{}"));
  *params_->GetJsonObject() = Json::object();
  // Report returns r, so a failed delete still leaves the cleared members in memory.
  if (r != S_OK)
    return Report(r, Format("TGeoProject.Reset ERROR. ID: %s, ERROR CODE: %s", {GuidToBraced(ID()), ResultCodeName(r)}),
                  lkError);
  LogInfo(Format("TGeoProject.Reset OK. ID: %s", {GuidToBraced(ID())}));
  return r;
}

// ---- the table list ----

void TGeoProjectCore::SortBy(int32_t field, bool descending) {
  // The base class sorts; this override only adds the log line.
  TGeoTablesCore::SortBy(field, descending);
  LogDebug(Format("TGeoProject.SortBy: %s %s", {SortField(), Direction(SortAscending())}));
}

HRESULT TGeoProjectCore::LoadTables() {
  // When LoadFromTree returns true, the list is taken without a statement.
  if (LoadFromTree(lode::kNullGuid)) return S_OK;
  StatementScope q = StatementScope::OnClone(Connector());
  q->SetTable(u"GEOTABLES");
  // Only top-level tables: those with no parent table.
  q->SetWhereA("GT_PROJECTID=:GT_PROJECTID and GT_PID IS NULL");
  if (!SortField().empty())
    LogDebug(Format("TGeoProject.Load. Sort by %s %s", {SortField(), Direction(SortAscending())}));
  AddSortTo(q.get());
  q->PrepareSelect();
  q->ParamByNameGuid("GT_PROJECTID", ID());
  return LoadFromQuery(q.get());
}

bool TGeoProjectCore::LoadTablesAndParams() {
  // A recursive JSON's tree brings the tables; a technical project has no stored rows.
  if (Group() != ggProject || tree_.lock()) return false;
  std::string order;
  if (!SortField().empty()) order = " ORDER BY t." + Utf8(SortField()) + (SortAscending() ? " ASC" : " DESC");
  StatementScope q = StatementScope::OnClone(Connector());
  // The one-row (SELECT 1) base makes the query return rows even with no tables or no parameter
  // row. With three tables, three rows each repeat the same GP_ columns. With none, one row has
  // null table columns.
  q->SetSelectFields(
      Utf16("SELECT t.*, pp.GPR_ID AS GP_PARAMSID, pp.GPR_JSON AS GP_PARAMS FROM (SELECT 1) w "
            "LEFT JOIN public.GEOPARAMS pp ON pp.GPR_ID=:P1 "
            "LEFT JOIN public.GEOTABLES t ON t.GT_PROJECTID=:P2 AND t.GT_PID IS NULL" +
            order));
  q->PrepareFields();
  q->ParamByNameGuid("P1", ID());
  q->ParamByNameGuid("P2", ID());
  // An empty result or a failed open counts as not loaded, and Load then uses the separate
  // statements.
  if (q.OpenPrepared() != S_OK || q->RecordCount() < 1) return false;
  lode::db::Dataset& rows = q->Fields();
  rows.First();
  std::string stored;
  // Whether a row exists is judged by its ID column, not by the text.
  const bool hasRow = !rows.FieldByName(std::string_view("GP_PARAMSID")).IsNull();
  if (hasRow) stored = rows.FieldByName(std::string_view("GP_PARAMS")).Text();
  LoadFromRows(rows);
  UseParamsRow(hasRow ? &stored : nullptr);
  return true;
}

void TGeoProjectCore::UseParamsRow(const std::string* json) {
  if (!params_) params_.Adopt(new TGeoParams(Self(), u"{}"));
  std::u16string msg;
  if (static_cast<TGeoParams*>(params_.get())->UseStoredRow(json, msg) != S_OK)
    LogInfo(Format("TGeoProject.ForceLoadParams: %s", {msg}));
  // std::exchange clears the flag and returns its old value, so only the first call can fall back
  // to the binding.
  if (!std::exchange(bindingPending_, false)) return;
  // As SelectParams: without a stored row, the bound technical project's extents.
  if (!static_cast<TGeoParams*>(params_.get())->StoredRowRead()) ReadBoundTechProject();
}

HRESULT TGeoProjectCore::Load() {
  // The fallback returns the table result. A parameter failure is only logged.
  if (LoadTablesAndParams()) return S_OK;
  const HRESULT r = LoadTables();
  std::u16string msg;
  if (SelectParams(true, msg) != S_OK) LogInfo(Format("TGeoProject.ForceLoadParams: %s", {msg}));
  return r;
}

HRESULT TGeoProjectCore::FindItem(const GUID& id, bool recursive, IGeoInterface** item) {
  // Before the list is loaded, one statement looks the ID up for a ggProject without loading
  // anything.
  if (!recursive && !Loaded() && Group() == ggProject) {
    HRESULT found = S_FALSE;
    // When FindTopItem returns false, the search goes on through the lists below.
    if (FindTopItem(id, item, found)) return found;
  }
  const HRESULT r = TGeoTablesCore::FindItem(id, recursive, item);
  if (r == S_OK) return r;
  const ComPtr<IGeoComponents> components = Components();
  // Components come last, and only after the table search did not give S_OK.
  if (!components) return r;
  return components->FindItem(id, recursive, item);
}

bool TGeoProjectCore::FindTopItem(const GUID& id, IGeoInterface** item, HRESULT& result) {
  if (item) *item = nullptr;
  // A top-level table of the project, else a project column, as the lists would find them.
  StatementScope q = StatementScope::OnClone(Connector());
  // The same ID is matched against both a top-level table and a project column. The (SELECT 1)
  // base keeps the result at one row when neither matches.
  q->SetSelectFields(
      u"SELECT t.GT_PROJECTID, t.GT_ID, t.GT_PID, t.GT_NAME, t.GT_TYPE, t.GT_TABLE, gc.*, GPR_JSON FROM (SELECT 1) w "
      u"LEFT JOIN public.GEOTABLES t ON t.GT_ID=:T AND t.GT_PROJECTID=:P1 AND t.GT_PID IS NULL "
      u"LEFT JOIN public.GEOCOLUMNS gc ON gc.GC_ID=:C AND gc.GC_PROJECTID=:P2 AND gc.GC_TABLEID IS NULL "
      u"LEFT JOIN public.GEOPARAMS ON GPR_ID=gc.GC_ID");
  q->PrepareFields();
  q->ParamByNameGuid("T", id);
  q->ParamByNameGuid("P1", ID());
  q->ParamByNameGuid("C", id);
  q->ParamByNameGuid("P2", ID());
  if (q.OpenPrepared() != S_OK || q->RecordCount() != 1) return false;  // the lists will tell
  q->First();
  lode::db::Dataset& rows = q->Fields();
  // When both a table and a column match, the table is returned.
  if (!rows.FieldByName(std::string_view("GT_ID")).IsNull()) {
    catalogue::TTableData data;
    data.Owner = Self();
    catalogue::FieldAsGUID(rows.FieldByName(std::string_view("GT_PROJECTID")), data.ProjectID);
    catalogue::FieldAsGUID(rows.FieldByName(std::string_view("GT_ID")), data.ID);
    data.Name = rows.FieldByName(std::string_view("GT_NAME")).AsWString();
    data.Group = catalogue::FieldAsInteger(rows.FieldByName(std::string_view("GT_TYPE")));
    data.DBName = rows.FieldByName(std::string_view("GT_TABLE")).AsWString();
    ComPtr<IGeoTable> table;
    CreateTableObject(table.out(), Connector(), data);
    if (!table) return false;
    ComPtr<IGeoInterface>(table.get()).CopyTo(item);
    result = S_OK;
    return true;
  }
  if (!rows.FieldByName(std::string_view("GC_ID")).IsNull()) {
    // Owned by a list of the project columns, as the columns a list loads are.
    auto list = MakeObject<TGeoComponents>(Connector(), Self());
    const ComPtr<IGeoInterface> column =
        TGeoColumnsCore::ColumnFromRow(Connector(), rows, list->Interface<IGeoInterface>());
    if (!column) return false;
    column.CopyTo(item);
    result = S_OK;
    return true;
  }
  // Neither matched: S_FALSE is decided here, and the lists are not loaded.
  const std::string text = Format("TGeoListInterface.ItemByID. Item %s not found. S_FALSE", {GuidToBraced(id)});
  SetLastError(text);
  LogInfo(text);
  result = S_FALSE;
  return true;
}

ComPtr<IGeoComponents> TGeoProjectCore::Components() {
  auto list = MakeObject<TGeoComponents>(Connector(), Self());
  // A new list is built on each call. An empty list gives null, which callers treat as having no
  // components.
  if (list->Count() == 0) return nullptr;
  return ComPtr<IGeoComponents>(list->Interface<IGeoComponents>());
}

HRESULT TGeoProjectCore::ComponentsOut(IGeoComponents** components) {
  const ComPtr<IGeoComponents> list = Components();
  // Reported with the default kind, so it is logged as information.
  if (!list) return Report(S_EMPTY_LIST, "TGeoProject.GetComponents. S_EMPTY_LIST");
  list.CopyTo(components);
  return S_OK;
}

// ---- name and writing ----

HRESULT TGeoProjectCore::SetName(const char16_t* name) {
  bool exists;
  {
    // The scope closes this statement before the base SetName runs.
    StatementScope q = StatementScope::OnClone(Connector());
    exists = catalogue::ProjectNameExists(q.get(), View(name));
  }
  // A name that already exists stops the rename before the base SetName.
  if (exists)
    return Report(E_DUPLICATE_NAME, Format("TGeoProject.SetName. Project %s exists. E_DUPLICATE_NAME", {View(name)}));
  return TGeoTablesCore::SetName(name);
}

namespace {

// The angle convention of a project's inclinometry: 0 when the parameter is missing.
// False for a value other than the whole numbers 0, 1 and 2.
bool InclinAngle(ISysParams* params, int32_t& angle) {
  // Examples: a missing member gives 0 and true, and 2 gives true. 3, 1.5 and the string "1" give
  // false, because GetInteger accepts whole numbers only.
  angle = 0;
  const Json& json = *params->GetJsonObject();
  auto it = json.find("inclinangle");
  if (it == json.end()) return true;
  if (params->GetInteger(lode::BStr(u"inclinangle").get(), &angle) != S_OK) return false;
  return angle >= 0 && angle <= 2;
}

}  // namespace

HRESULT TGeoProjectCore::WriteDB(LbStr* msg) {
  // Read before the run: the stored angle, and the inclinometry tables a change converts.
  int32_t oldAngle = 0;
  {
    // A separate object reads the stored row, so the angle before the write is known without
    // touching the parameters being written. If that read fails, or the stored value is invalid,
    // the old angle is 0.
    auto stored = MakeObject<TGeoParams>(Self(), u"{}");
    std::u16string readMsg;
    stored->SelectDB(Connector(), readMsg, false);
    if (!InclinAngle(stored.get(), oldAngle)) oldAngle = 0;
  }
  ISysParams* params = CreateOrGetParams();
  int32_t newAngle = 0;
  // An invalid new angle stops the write before any statement runs.
  if (!InclinAngle(params, newAngle)) {
    // The member exists here, because a missing one passes InclinAngle, so operator[] adds
    // nothing.
    const std::string value = WriteJson((*params->GetJsonObject())["inclinangle"], JsonStyle::Compact);
    return Report(
        E_SEQUENCE_OPERATIONS,
        Format("TGeoProject.WriteDB. \"inclinangle\" must be 0, 1 or 2, not %s. E_SEQUENCE_OPERATIONS", {value}),
        lkError);
  }
  // Walking the tables may load the table list, which reads the stored parameters again:
  // the ones being written are put back after it.
  const Json wanted = *params->GetJsonObject();
  std::vector<ComPtr<IBoreholeInclin>> inclinometry;
  if (newAngle != oldAngle) {
    // The tables only: a full Load would read the stored parameters over the ones to write.
    if (!Loaded()) SetLoaded(LoadTables() == S_OK);
    for (int32_t i = 0; i < ItemCount(); ++i) {
      ComPtr<IGeoTable> table;
      ComPtr<IGeoTables> children;
      // Tables with no child list are skipped.
      if (TableAt(i, table.out()) != S_OK || table->GetChildTables(children.out()) != S_OK) continue;
      for (int32_t c = 0; c < children->Count(); ++c) {
        ComPtr<IGeoTable> child;
        // Only inclinometry children that expose IBoreholeInclin are collected.
        if (children->GetTable(c, child.out()) != S_OK || children->GetItemGroup(c) != ggTableBoreholeInclin) continue;
        if (auto inclin = child.As<IBoreholeInclin>()) inclinometry.push_back(std::move(inclin));
      }
    }
  }

  *params->GetJsonObject() = wanted;

  // Every write below runs inside this run. Finish takes the last result and gives the final one.
  WriteRun run(Connector());
  HRESULT r;
  {
    StatementScope q = StatementScope::OnClone(Connector());
    q->SetTable(u"GEOPROJECTS");
    q->SetUpdateList(u"GP_NAME=:GP_NAME");
    q->SetWhereA("GP_ID=:GP_ID");
    q->PrepareUpdate();
    q->ParamByNameW("GP_NAME", Name());
    q->ParamByNameGuid("GP_ID", ID());
    r = q.Commit();
  }
  // A failed name update skips the parameter write and the recalculation, since both need S_OK.
  if (r != S_OK) Report(r, "TGeoProject.WriteDB. Changes didn't saved to database. S_FALSE", lkError);
  std::u16string paramsMsg;
  if (r == S_OK) r = params->WriteDB(Connector(), paramsMsg);
  for (const auto& inclin : inclinometry) {
    if (r != S_OK) break;
    // Each table converts from the stored angle to the new one. The loop stops at the first
    // failure.
    r = inclin->RecalcAngle(static_cast<uint8_t>(oldAngle), static_cast<uint8_t>(newAngle));
  }
  // The failure text is read before Finish.
  const std::string failure = run.Failure();
  r = run.Finish(r);
  // msg gets the parameter message even when the write succeeded.
  SetOut(msg, paramsMsg);
  if (r != S_OK && !failure.empty())
    Report(r, Format("TGeoProject.WriteDB: %s. %s", {failure, ResultCodeName(r)}), lkError);
  return r;
}

// ---- JSON ----

Json TGeoProjectCore::GetJsonObject(bool recursive) {
  // Every table of the project in two statements instead of three each; held until the
  // JSON is written.
  std::shared_ptr<const TTableTree> tree;
  // The tree is read only for a recursive dump of an unloaded project. The local keeps it alive
  // until the function returns.
  if (recursive && !Loaded() && (tree = TTableTree::Read(Connector(), ID(), lode::kNullGuid))) UseTree(tree);
  Json j = TGeoTablesCore::GetJsonObject(recursive);
  try {
    Json list = Json::array();
    if (const ComPtr<IGeoComponents> components = Components()) {
      const int32_t n = components->Count();
      list.get_ref<Json::array_t&>().reserve(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        ComPtr<IGeoColumn> column;
        if (components->GetComponent(i, column.out()) != S_OK) continue;
        if (recursive) {
          // In a recursive dump, a column with the system interface gives its full JSON. Any other
          // column gives the brief form.
          if (auto system = column.As<ISystemGeoInterface>()) {
            list.push_back(system->GetJsonObject(true));
            continue;
          }
        }
        list.push_back(BriefJsonOf(column.get()));
      }
    }
    // The count is the number of entries actually added, so it leaves out columns that
    // GetComponent failed to return.
    j["CountComponents"] = static_cast<int32_t>(list.size());
    j["Components"] = std::move(list);
    // This may first read the parameter row through CreateOrGetParams.
    j["Params"] = *CreateOrGetParams()->GetJsonObject();
  } catch (const std::exception& e) {
    // After an exception, j keeps the base JSON and any keys set before the failure.
    ReportException("TGeoProject.GetJsonObject", e.what());
  }
  return j;
}

}  // namespace lode::engine

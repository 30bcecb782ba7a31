/*
 * Loads and manages the project list: Load picks PROJECTS or GEOPROJECTS by the mode given at
 * construction and wraps each row in a project object made by CreateProject. DeleteByID removes
 * one geological project's row and its parameter row in a single write run, then loads the whole
 * list again. The sort set by SortBy is only kept in the list's state until Load applies it to
 * GEOPROJECTS. CreateProjectList builds a list and loads it at once, and ProjectAt loads the list
 * on demand before indexing it.
 */
#include "tables/project_list.h"

#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "core/base/kernellogger.h"
#include "core/catalogue/systables.h"
#include "core/object/factories.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "tables/params.h"
#include "tables/project.h"

namespace lode::engine {

namespace {

const char* Direction(bool ascending) { return ascending ? "ASC" : "DESC"; }

}  // namespace

TGeoProjectsCore::TGeoProjectsCore(IQueryBuilder* connector, int32_t mode)
    : TGeoListInterface(lode::kNullGuid, lode::kNullGuid, u"Проекты", mode, nullptr),
      connector_(connector),
      mode_(mode) {
  TGeoProjectsCore::SortBy(1, false);
}

TGeoProjectsCore::~TGeoProjectsCore() = default;

// Every report is logged at info level, failures included, and kept as the last error.
HRESULT TGeoProjectsCore::Report(HRESULT code, const std::string& text) {
  LogInfo(text);
  SetLastError(text);
  return code;
}

void TGeoProjectsCore::SortBy(int32_t field, bool descending) {
  switch (field) {
    case 1: SetSort(u"GP_NAME", !descending); break;
    case 2: SetSort(u"GP_POSITION", !descending); break;
    case 3: SetSort(u"GP_UPDATE", !descending); break;
    // An unknown field leaves the sort field empty, and Load then adds no ORDER BY.
    default: SetSort(u"", !descending); break;
  }
  LogDebug(Format("TGeoProjects.SortBy: %s %s", {SortField(), Direction(SortAscending())}));
}

HRESULT TGeoProjectsCore::Load() {
  // The items are cleared first, so a failed query leaves the list empty.
  ClearItems();
  IGeoInterface* self = Interface<IGeoInterface>();
  StatementScope q = StatementScope::OnClone(connector_.get());
  const bool technical = mode_ == ggTechProjects;
  if (technical) {
    q->SetTable(u"PROJECTS");
  } else {
    q->SetTable(u"GEOPROJECTS");
    if (!SortField().empty()) {
      q->AddOrderBy(SortField(), SortAscending() ? kOrderAscending : kOrderDescending);
      LogDebug(Format("TGeoProjects.Load. Sort by %s %s", {SortField(), Direction(SortAscending())}));
    }
  }
  q->PrepareSelect();
  if (const HRESULT r = q.OpenPrepared(); r != S_OK) {
    SetLastError(Format("TGeoProjects.Load: %s", {q->GetLastError()}));
    return r;
  }
  lode::db::Dataset& rows = q->Fields();
  // Technical rows carry an integer id turned into a GUID with IntToGUID, geological rows a stored
  // GUID. The kind passed to CreateProject follows the same choice.
  const lode::db::Field& id = rows.FieldByName(std::string_view(technical ? "idproject" : "GP_ID"));
  const lode::db::Field& name = rows.FieldByName(std::string_view(technical ? "prname" : "GP_NAME"));
  for (rows.First(); !rows.Eof(); rows.Next()) {
    GUID projectId = lode::kNullGuid;
    if (technical)
      projectId = IntToGUID(static_cast<int32_t>(id.AsInteger()));
    else
      catalogue::FieldAsGUID(id, projectId);
    IGeoProject* project = nullptr;
    CreateProject(&project, connector_.get(), self, projectId, technical ? ggTechProject : ggProject, name.AsWString());
    AdoptItem(project);
  }
  return S_OK;
}

HRESULT TGeoProjectsCore::DeleteByID(const GUID& id) {
  HRESULT r;
  std::string failure;
  {
    // Under the project's lock, which every run adding or deleting its tables takes, the
    // project has no tables and keeps none: a project with tables is not deleted.
    WriteRun run(connector_.get());
    // E_EMPTY_LIST from the lock or the table check means the project row no longer exists.
    r = catalogue::LockProjectRow(connector_.get(), id);
    bool hasTables = false;
    if (r == S_OK) r = catalogue::ProjectHasTables(connector_.get(), id, hasTables);
    // Both early answers end the run with r as it stands and mark the list for reloading before
    // reporting.
    if (r == E_EMPTY_LIST || hasTables) {
      run.Finish(r);
      SetLoaded(false);
      return r == E_EMPTY_LIST ? Report(r, Format("TGeoProjects.DeleteByID. Project %s does not exist. E_EMPTY_LIST",
                                                  {GuidToBraced(id)}))
                               : Report(E_SEQUENCE_OPERATIONS,
                                        Format("TGeoProjects.DeleteByID. Project %s has tables. E_SEQUENCE_OPERATIONS",
                                               {GuidToBraced(id)}));
    }
    // The project row goes before its parameter row; the first failure stops the run.
    if (r == S_OK) r = catalogue::DeleteRowByGUID(connector_.get(), "GEOPROJECTS", "GP_ID", id);
    if (r == S_OK) r = DeleteParamsByID(connector_.get(), id);
    failure = run.Failure();
    r = run.Finish(r);
  }
  if (r != S_OK)
    return Report(r, Format("TGeoProjects.DeleteByID. Unable to delete %s: %s", {GuidToBraced(id), failure}));
  // After a deletion the list is read again at once, and its loaded flag follows that read.
  r = Load();
  SetLoaded(r == S_OK);
  if (r != S_OK) return Report(r, Format("TGeoProjects.DeleteByID. Unable to delete %s", {GuidToBraced(id)}));
  return S_OK;
}

HRESULT TGeoProjectsCore::ProjectAt(int32_t index, IGeoProject** project) {
  EnsureLoaded();
  IGeoInterface* item = Item(index);
  if (!item) return S_FALSE;  // an index outside the list
  // The item answers for IGeoProject itself through QueryInterface, which fills the caller's
  // pointer.
  return item->QueryInterface(IGeoProject::kIid, reinterpret_cast<void**>(project));
}

HRESULT TGeoProjectsCore::WriteDB(LbStr* msg) {
  SetOut(msg, u"нет реализации функции");
  return Report(S_FALSE, "TGeoProjects.WriteDB. Not implemented");
}

void TGeoProjectsCore::AppendJsonText(std::string& out, bool recursive) {
  // A recursive request is handed to the base form, trees included.
  if (recursive) return TGeoListInterface::AppendJsonText(out, recursive);
  // The form of TGeoListInterface::GetJsonObject without a tree per project.
  const Json head = TGeoInterface::GetJsonObject(false);
  // Count gives CountLoaded while Items walks ItemCount; an empty slot is written as JSON null.
  const int32_t count = CountLoaded();
  JsonTextWriter w(out);
  w.BeginObject();
  for (const auto& [key, value] : head.items()) {
    w.Key(key);
    w.Value(value);
  }
  w.Key("Count");
  w.Integer(count);
  w.Key("Items");
  w.BeginArray();
  std::string scratch;
  for (int32_t i = 0; i < ItemCount(); ++i) {
    if (IGeoInterface* item = Item(i))
      WriteBriefJson(w, item, scratch);
    else
      w.Null();
  }
  w.EndArray();
  w.EndObject();
}

HRESULT TGeoProjectsCore::Delete(int32_t) { return Report(S_FALSE, "TGeoProjects.Delete. Not implemented"); }

// ---- factories ----

void CreateProject(IGeoProject** project, IQueryBuilder* connector, IGeoInterface* owner, const GUID& id, int32_t group,
                   std::u16string_view name) {
  // Without somewhere to put it, no project object is made at all.
  if (!project) return;
  const ComPtr<TGeoProject> object = MakeObject<TGeoProject>(connector, owner, id, group, name);
  ComPtr<IGeoProject>(object->Interface<IGeoProject>()).CopyTo(project);
}

HRESULT CreateProjectList(IGeoProjects** projects, IQueryBuilder* connector, int32_t mode) {
  const ComPtr<TGeoProjects> list = MakeObject<TGeoProjects>(connector, mode);
  const HRESULT r = list->Load();
  // The list is handed out even when Load fails; it is marked loaded only on success, and the
  // caller gets Load's code.
  list->SetLoaded(r == S_OK);
  ComPtr<IGeoProjects>(list->Interface<IGeoProjects>()).CopyTo(projects);
  return r;
}

}  // namespace lode::engine

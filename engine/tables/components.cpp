/*
 * Loads the project's components, the GEOCOLUMNS rows of one project that have no table, into the
 * inherited column list and hands them out by index. Load clears the list, builds a select on a
 * clone of the connector, binds the project ID, opens the query and fills the list from the data
 * set. GetComponent then reads from that list.
 */
#include "tables/components.h"

#include "core/base/conventions.h"
#include "core/base/kernellogger.h"
#include "core/sql/statement_scope.h"

namespace lode::engine {

namespace {

// A null project gives the null GUID, which the constructor then passes as both the ID and the
// project ID.
GUID ProjectIdOf(IGeoInterface* project) {
  GUID id = lode::kNullGuid;
  if (project) project->GetProjectID(&id);
  return id;
}

}  // namespace

TGeoComponents::TGeoComponents(IQueryBuilder* connector, IGeoInterface* project)
    : TGeoColumnsBase(ProjectIdOf(project), ProjectIdOf(project), u"GeoComponents", ggComponents, project),
      connector_(connector) {}

HRESULT TGeoComponents::Load() {
  return GuardHr(this, "TGeoComponents.Load", [&] {
    // The list is cleared before the query, so a failed open returns with no columns left over
    // from an earlier load.
    ClearColumns();
    StatementScope q = StatementScope::OnClone(connector_.get());
    q->SetSelectFields(u"*, 1 as NULLABLE");
    q->SetTable(u"GEOCOLUMNS gc");
    q->SetWhereA("GC_PROJECTID=:PID and GC_TABLEID is NULL");
    q->AddJoin(qbjLEFT, u"GEOPARAMS", u"GC_ID", u"GPR_ID");
    q->AddOrderBy(u"GC_NAME", kOrderAscending);
    q->PrepareSelect();
    q->ParamByNameGuid("PID", ProjectID());
    if (TKernelLogger::Instance().Mode() != 0) LogSQL(Format("TGeoComponents.Load: %s", {q->GetSelectSQL()}));
    if (const HRESULT r = q.OpenPrepared(); r != S_OK) {
      const std::string text = Format("TGeoComponents.Load: %s", {q->GetLastError()});
      LogError(text);
      SetLastError(text);
      return r;
    }
    if (q->RecordCount() > 0) {
      q->First();
      LoadFromDataSet(connector_.get(), q.get(), Interface<IGeoInterface>());
    }
    return S_OK;
  });
}

HRESULT TGeoComponents::GetComponent(int32_t index, IGeoColumn** column) {
  // The out pointer is nulled before the lookup, so the caller never reads an uninitialised
  // pointer if ColumnAt leaves it unset.
  if (column) *column = nullptr;
  return GuardHr(this, "TGeoComponents.GetComponent", [&] { return ColumnAt(index, column); });
}

}  // namespace lode::engine

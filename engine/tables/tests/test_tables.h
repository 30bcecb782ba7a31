// What the column and table tests (and the column benchmark) share: the catalogue
// statement of a column list, a small object standing for a project (projects are made by
// the project classes, which these tests do not need), and tables made from a record.
#pragma once

#include <string>

#include "core/catalogue/systables.h"
#include "core/sql/statement_scope.h"
#include "tables/column_list.h"
#include "tables/table_editor.h"

namespace lode::engine::test {

// Opens, on q, the column rows of one table (tableId set) or of a project's project
// columns (tableId null), as a table and the project's component list read them.
inline HRESULT OpenColumnRows(IQueryBuilder* q, const GUID& projectId, const GUID& tableId) {
  std::u16string fields, source;
  TGeoColumnsCore::GetColumnsSource(fields, source);
  q->SetSelectFields(fields + u", GPR_JSON");
  q->SetTable(source);
  q->AddJoin(qbjLEFT, u"GEOPARAMS", u"GC_ID", u"GPR_ID");
  if (tableId == lode::kNullGuid) {
    q->SetWhereA("GC_PROJECTID=:GC_PROJECTID AND GC_TABLEID IS NULL");
    q->AddOrderBy(u"GC_NAME", kOrderAscending);
    q->PrepareSelect();
    q->ParamByNameGuid("GC_PROJECTID", projectId);
  } else {
    q->SetWhereA("GC_TABLEID=:GC_TABLEID");
    q->AddOrderBy(u"GC_ISUSERCOL", kOrderAscending);
    q->AddOrderBy(u"GC_POSITION", kOrderAscending);
    q->PrepareSelect();
    q->ParamByNameGuid("GC_TABLEID", tableId);
  }
  const HRESULT r = q->Open();
  if (r == S_OK) q->First();
  return r;
}

// An object of kind 2 with the project's ID: the owner of top-level tables in these tests.
class TTestProject final : public GeoInterfaceImpl<TGeoInterface> {
 public:
  explicit TTestProject(const GUID& id) : GeoInterfaceImpl(id, id, u"Test project", ggProject, nullptr) {}
  HRESULT WriteDB(LbStr*) override { return S_FALSE; }
};

// The GEOPROJECTS row of a test project, once: a new top-level table holds its project's
// row while it is made, and is refused without one.
inline HRESULT StoreProjectRow(IQueryBuilder* builder, const GUID& id) {
  StatementScope q = StatementScope::OnClone(builder);
  q->SetSelectFields(u"INSERT INTO GEOPROJECTS (GP_ID, GP_NAME) VALUES (:GP_ID, :GP_NAME) ON CONFLICT DO NOTHING");
  q->PrepareFields();
  q->ParamByNameGuid("GP_ID", id);
  q->ParamByNameA("GP_NAME", "Test project " + lode::GuidToString(id));
  return q.Commit();
}

// The record of a table; a top-level one when parent is null.
inline catalogue::TTableData TableRecord(IGeoInterface* owner, const GUID& projectId, const GUID& id,
                                         std::u16string_view dbName, int32_t group = ggTable,
                                         std::u16string_view name = u"Test table",
                                         const GUID& parent = lode::kNullGuid) {
  catalogue::TTableData data;
  data.Owner = owner;
  data.ProjectID = projectId;
  data.ID = id;
  data.PID = parent;
  data.Group = group;
  data.Name = name;
  data.DBName = dbName;
  return data;
}

}  // namespace lode::engine::test

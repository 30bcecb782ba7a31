// A small table for the column tests and the column benchmark: a column list that answers
// IGeoTable with its physical name and loads its columns from the catalogue view the way
// a table does (its columns with their parameters, ordered by the user-column flag and
// the position). Its other table slots answer nothing.
#pragma once

#include <string>

#include "core/sql/statement_scope.h"
#include "tables/column_list.h"

namespace lode::engine::test {

// Opens, on q, the column rows of one table (tableId set) or of a project's project
// columns (tableId null).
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

class TTestTable final : public TGeoColumnsT<IGeoTable> {
 public:
  TTestTable(IQueryBuilder* connector, const GUID& projectId, const GUID& id, std::u16string dbName)
      : TGeoColumnsT(id, projectId, u"Test table", ggTable, nullptr),
        connector_(connector),
        dbName_(std::move(dbName)) {}

  HRESULT Load() override {
    StatementScope q = StatementScope::OnClone(connector_.get());
    if (OpenColumnRows(q.get(), ProjectID(), ID()) != S_OK) return S_FALSE;
    LoadFromDataSet(connector_.get(), q.get(), Interface<IGeoInterface>());
    return S_OK;
  }

  void GetDBName(LbStr* name) override { SetOut(name, dbName_); }
  void GetFullDBName(LbStr* name) override { SetOut(name, dbName_); }
  int32_t GetIDColumnIndex() override { return IDIndex(); }
  int32_t GetPIDColumnIndex() override { return PIDIndex(); }
  int32_t GetRowCount() override { return 0; }
  HRESULT DBSetFilter(IGeoFilter*) override { return S_FALSE; }
  int32_t DBRowCount() override { return 0; }
  HRESULT DBSelect() override { return S_FALSE; }
  HRESULT GetChildTables(IGeoTables**) override { return S_FALSE; }
  HRESULT ChildTableByGroup(uint8_t, uint8_t, IGeoTable**) override { return S_FALSE; }
  int32_t IndexOfChildInterface(const GUID&, int32_t, void**) override { return -1; }
  int32_t GetRowID(int32_t) override { return 0; }
  HRESULT GetUserColumns(IGeoColumns**) override { return S_FALSE; }
  HRESULT GetJsonData(int32_t, LbStr*) override { return S_FALSE; }
  HRESULT ImportCheck(ICSVImport*, LbStr*) override { return S_FALSE; }
  HRESULT Import(ICSVImport*, LbStr*) override { return S_FALSE; }
  HRESULT Export(ICSVExport*) override { return S_FALSE; }
  HRESULT ODBCImportCheck(IODBCImport*, LbStr*) override { return S_FALSE; }
  HRESULT ODBCImport(IODBCImport*, LbStr*) override { return S_FALSE; }
  HRESULT GetParams(IGeoParams**) override { return S_FALSE; }
  void SetRecalcCoords(bool) override {}
  bool GetRecalcCoords() override { return false; }

 private:
  ComPtr<IQueryBuilder> connector_;
  std::u16string dbName_;
};

}  // namespace lode::engine::test

// Tables read through ODBC (12): the columns come from the source table, every one a
// string column; everything that would write is refused, so nothing reaches the source.
// Reads name the table and its columns as the source lists them, in the driver's
// identifier quotes: "Holes" stays Holes, and a name that is no plain identifier is read.
#include "core/base/conventions.h"
#include "core/base/text.h"
#include "core/object/factories.h"
#include "core/sql/odbc.h"
#include "tables/column_data.h"
#include "tables/column_editor.h"
#include "tables/table_kinds.h"

namespace lode::engine {

namespace {

class TGeoTableODBC final : public TTableEditorT<IGeoTableODBC> {
 public:
  using TTableEditorT::TTableEditorT;

  HRESULT Load() override {
    return GuardHr(this, "TGeoTableODBC.Load", [&] { return LoadSourceColumns(); });
  }

  // ---- every write is refused ----
  HRESULT SetName(const char16_t*) override { return Refuse("SetName"); }
  HRESULT WriteDB(LbStr* msg) override {
    if (msg) *msg = nullptr;
    return Refuse("WriteDB");
  }
  HRESULT Delete(int32_t) override { return Refuse("Delete"); }
  HRESULT DeleteByID(const GUID&) override { return Refuse("DeleteByID"); }
  HRESULT NewColumn(const char16_t*, const char16_t*, uint8_t, uint8_t, IGeoColumnEditor** column) override {
    if (column) *column = nullptr;
    return Refuse("NewColumn");
  }
  HRESULT NewChildTable(const char16_t*, uint8_t, IGeoTable** table) override {
    if (table) *table = nullptr;
    return Refuse("NewChildTable");
  }
  HRESULT Truncate() override { return Refuse("Truncate"); }
  HRESULT Import(ICSVImport*, LbStr* result) override {
    if (result) *result = nullptr;
    return Refuse("Import");
  }
  HRESULT ODBCImport(IODBCImport*, LbStr* result) override {
    if (result) *result = nullptr;
    return Refuse("ODBCImport");
  }
  HRESULT DataInsert(int32_t* id) override {
    if (id) *id = -1;
    return Refuse("DataInsert");
  }
  HRESULT DataDelete(int32_t) override { return Refuse("DataDelete"); }
  HRESULT SetValueInteger(const char16_t*, int32_t) override { return Refuse("SetValueInteger"); }
  HRESULT SetValueFloat(const char16_t*, double) override { return Refuse("SetValueFloat"); }
  HRESULT SetValueDateTime(const char16_t*, double) override { return Refuse("SetValueDateTime"); }
  HRESULT SetValueString(const char16_t*, const char16_t*) override { return Refuse("SetValueString"); }
  HRESULT SetValueBoolean(const char16_t*, bool) override { return Refuse("SetValueBoolean"); }
  HRESULT DataUpdate(int32_t) override { return Refuse("DataUpdate"); }
  HRESULT FixforeignKey(const char16_t*, const char16_t*) override { return Refuse("FixforeignKey"); }
  HRESULT CreateDB() override { return Refuse("CreateDB"); }
  HRESULT CreateDataTable() override { return Refuse("CreateDataTable"); }
  HRESULT CreateSystemColumns() override { return Refuse("CreateSystemColumns"); }
  HRESULT CreatePIDColumn() override { return Refuse("CreatePIDColumn"); }
  HRESULT CreateChildTables() override { return Refuse("CreateChildTables"); }
  int32_t SystemColumnCount() override { return 1; }

  // The name comes from the source's own listing: quoted, never checked as an identifier.
  std::u16string FromSql() override {
    TOdbc* source = Source();
    return source ? source->ListedTableSql(DBName()) : std::u16string();
  }
  // The source's column of that name, exactly first, then without regard to case.
  bool ColumnSql(std::u16string_view name, std::string& sql) override {
    TOdbc* source = Source();
    if (!source) return false;
    const std::u16string* listed = nullptr;
    for (const std::u16string& c : sourceColumns_)
      if (c == name) listed = &c;
    if (!listed) {
      const std::u16string lower = UnicodeLower(name);
      for (const std::u16string& c : sourceColumns_)
        if (!listed && UnicodeLower(c) == lower) listed = &c;
    }
    if (!listed) return false;
    sql = Utf8(source->ListedColumnSql(*listed));
    return true;
  }
  bool ColumnSqlIsQuoted() const override { return true; }

 private:
  HRESULT Refuse(const char* method) noexcept {
    try {
      return Report(
          E_SEQUENCE_OPERATIONS,
          Format("TGeoTableODBC.%s. A table read through ODBC cannot be changed. E_SEQUENCE_OPERATIONS", {method}),
          lkError);
    } catch (...) {
      return E_SEQUENCE_OPERATIONS;
    }
  }

  TOdbc* Source() { return dynamic_cast<TOdbc*>(ComObject::FromInterface(Connector())); }

  HRESULT LoadSourceColumns() {
    ComPtr<IODBCQueryBuilder> odbc;
    if (IQueryBuilder* connector = Connector()) {
      const HRESULT r = connector->QueryInterface(IODBCQueryBuilder::kIid, odbc.outVoid());
      if (r != S_OK || !odbc) return E_NOINTERFACE;
    } else {
      return E_NOINTERFACE;
    }
    sourceColumns_.clear();
    odbc->GetFieldNames(DBName(), sourceColumns_);
    SetItemCount(static_cast<int32_t>(sourceColumns_.size()));
    // Every column alike: a string column of kind 101 with the null GUID, no owner and no
    // connector (its writes have nowhere to go).
    TGeoColumnData data;
    data.Init();
    data.ID = lode::kNullGuid;
    data.Group = ggColumn;
    data.TypeData = gtdString;
    for (size_t i = 0; i < sourceColumns_.size(); ++i) {
      data.Name = sourceColumns_[i];
      data.DBName = sourceColumns_[i];
      const ComPtr<TGeoColumnEditor> column = NewColumnEditorObject(nullptr, nullptr, data);
      PutColumn(static_cast<int32_t>(i), column->Interface<IGeoColumn>(), column->GetColumnData().DBName, gtdString);
    }
    SetLoaded(true);
    return S_OK;
  }

  TGeoArrayWidestring sourceColumns_;
};

}  // namespace

bool MakeODBCTable(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data) {
  if (data.Group != ggTableODBC) return false;
  MakeTable<TGeoTableODBC>(table, builder, data);
  return true;
}

}  // namespace lode::engine

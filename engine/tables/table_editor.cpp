// The table editor: construction, its accessors, its JSON, the child-table and user-column
// lists, its parameters and the small services. Creation is in table_create.cpp, the
// columns in table_columns.cpp.
#include "tables/table_editor.h"

#include <optional>

#include "core/base/conventions.h"
#include "core/base/json_writer.h"
#include "core/object/factories.h"
#include "core/sql/identifier.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "tables/column_editor.h"
#include "tables/params.h"
#include "tables/table_list.h"
#include "tables/table_tree.h"

namespace lode::engine {

// Copies the catalogue record's fields; the prefetched column rows stay only until
// ForgetPrefetchedColumns, and the tree is held weakly, so it never keeps a read tree alive.
// params_ stays empty until CreateOrGetParams.
TTableCore::TTableCore(IQueryBuilder* connector, const catalogue::TTableData& data)
    : TGeoColumnsCore(data.ID, data.ProjectID, data.Name, data.Group, data.Owner.get()),
      pid_(data.PID),
      dbName_(data.DBName),
      prefetchedRows_(data.ColumnRows),
      tree_(data.Tree),
      prefetchedFirst_(data.ColumnsFirst),
      prefetchedCount_(data.ColumnsCount),
      params_(this),
      connector_(connector) {}

TTableCore::~TTableCore() = default;

// Keeps text as the last error before logging it, as an error only for lkError and as info for any
// other kind, then hands code back unchanged so callers can write "return Report(...)".
HRESULT TTableCore::Report(HRESULT code, const std::string& text, int32_t kind) {
  SetLastError(text);
  if (kind == lkError)
    LogError(text);
  else
    LogInfo(text);
  return code;
}

HRESULT TTableCore::FinishRun(WriteRun& run, HRESULT result, std::string_view where) {
  std::string failure;
  // Finish may answer something other than result; its answer is what the caller gets, and it is
  // reported only when the run names a failure.
  const HRESULT r = run.Finish(result, "TGeoTableEditor." + std::string(where), failure);
  if (!failure.empty()) Report(r, failure, lkError);
  return r;
}

HRESULT TTableCore::TableGone(std::string_view where) {
  return Report(
      E_EMPTY_LIST,
      Format("TGeoTableEditor.%s: table %s %s does not exist. E_EMPTY_LIST", {where, dbName_, GuidToBraced(ID())}),
      lkError);
}

HRESULT TTableCore::TableBusy(std::string_view where) {
  return Report(E_TABLE_BUSY,
                Format("TGeoTableEditor.%s: table %s, or a table the change needs, is in use by another session (a "
                       "refresh or another change of its data); nothing was changed. E_TABLE_BUSY",
                       {where, dbName_}),
                lkError);
}

// Formatting or logging may throw; the catch keeps the noexcept promise, and the answer is S_FALSE
// either way.
HRESULT TTableCore::NotAvailable(std::string_view method) noexcept {
  try {
    Report(S_FALSE, Format("TGeoTableEditor.%s. Not available in this build of the engine. S_FALSE", {method}),
           lkError);
  } catch (...) {
    // The answer stands without its text.
  }
  return S_FALSE;
}

// ---- accessors ----

void TTableCore::FullDBNameOut(LbStr* name) {
  const std::u16string prefix = SchemaPrefix();
  // With a schema prefix "geo" and a stored name "t1" the full name is "geo.t1"; without a prefix
  // it is just "t1".
  SetOut(name, prefix.empty() ? dbName_ : prefix + u"." + dbName_);
}

int32_t TTableCore::RowID(int32_t row) const {
  // Indexes the IDs kept by AfterSelect; with three rows selected, rows -1 and 3 both give -1.
  return row >= 0 && static_cast<size_t>(row) < rowIDs_.size() ? rowIDs_[static_cast<size_t>(row)] : -1;
}

void TTableCore::GetValuePair(int64_t, int64_t, int64_t* first, int64_t* second) {
  // The pair arguments are ignored here; both outputs are zeroed whenever they are given.
  if (first) *first = 0;
  if (second) *second = 0;
}

void TTableCore::AfterSelect() {
  // Cleared first, so a table with no "id" column, or one that is not a system column, ends with
  // no row IDs and RowID answers -1.
  rowIDs_.clear();
  ComPtr<IGeoColumn> id;
  if (ColumnNamed(u"id", id.out()) != S_OK) return;
  if (auto column = id.As<ISystemColumnEditor>()) rowIDs_ = column->GetValues().Integers;
}

void TTableCore::GetKeyColumns(TGeoArrayWidestring& list, bool) {
  list.clear();
  // The strict flag is ignored: here the key is always "id" alone.
  list.push_back(u"id");
}

void TTableCore::NewQueryOut(IQueryBuilder** query) {
  // A clone: checks that end with Close must never close the session's own connection.
  if (connector_) connector_->Clone(query);
}

HRESULT TTableCore::NewCheckOut(int32_t number, IGeoTableCheck** check) {
  LogInfo(Format("TGeoTableEditor.NewCheck: %d", {number}));
  ComPtr<IQueryBuilder> query;
  // The check gets its own clone rather than the session's connector.
  NewQueryOut(query.out());
  return CreateTableCheck(Interface<IGeoTableEditor>(), number, query.get(), check);
}

// ---- parameters ----

ISysParams* TTableCore::CreateOrGetParams() {
  if (!params_) {
    // Made only once: a failed read below is logged, not retried, and later calls get the same
    // object with its "{}" content.
    params_.Adopt(new TGeoParams(Self(), u"{}"));
    std::u16string msg;
    try {
      std::optional<std::string> stored;
      const std::shared_ptr<const TTableTree> tree = tree_.lock();
      // When the tree this table was read with knows its parameters, they come from the tree
      // without a statement (a null row when none are stored); otherwise they are read from the
      // database.
      const HRESULT r = tree && tree->Params(ID(), stored)
                            ? static_cast<TGeoParams*>(params_.get())->UseStoredRow(stored ? &*stored : nullptr, msg)
                            : params_->SelectDB(connector_.get(), msg, false);
      if (r != S_OK) LogInfo(Format("TGeoTableEditor.CreateOrGetParams: %s", {msg}));
    } catch (const std::exception& e) {
      LogInfo(Format("TGeoTableEditor.CreateOrGetParams: %s", {e.what()}));
    }
  }
  return params_.get();
}

HRESULT TTableCore::ParamsOut(IGeoParams** params) {
  // Always S_OK, even when the stored parameters could not be read.
  ComPtr<IGeoParams>(CreateOrGetParams()).CopyTo(params);
  return S_OK;
}

// ---- child tables and user columns ----

HRESULT TTableCore::ChildTablesOut(IGeoTables** tables) {
  // A fresh list on every call; UseTree lets it take its rows from a tree that is still alive.
  auto list = MakeObject<TGeoTables>(Self(), connector_.get(), lode::kNullGuid, ProjectID(), ggTables,
                                     Utf16(Format("%s-список", {Name()})));
  list->UseTree(tree_);
  // An empty list answers S_FALSE and leaves tables untouched.
  if (list->Count() == 0) return S_FALSE;
  ComPtr<IGeoTables>(list->Interface<IGeoTables>()).CopyTo(tables);
  return S_OK;
}

int32_t TTableCore::IndexOfChildInterfaceOut(const GUID& iid, int32_t startIndex, void** obj) {
  ComPtr<IGeoTables> children;
  if (ChildTablesOut(children.out()) != S_OK) return -1;
  return children->IndexOfInterface(iid, startIndex, obj);
}

HRESULT TTableCore::UserColumnsOut(IGeoColumns** columns) {
  const int32_t count = CountLoaded();
  // No user column can exist when the loaded count does not exceed the system columns: 1 loaded
  // and 1 system gives S_FALSE without a walk.
  if (SystemColumnCount() >= count) return S_FALSE;
  auto list = MakeObject<TGeoColumns>(lode::kNullGuid, ProjectID(), u"GeoColumns", ggColumns, Self());
  for (int32_t i = 0; i < count; ++i) {
    ComPtr<IGeoColumn> column;
    // A column that cannot be had is skipped, not failed.
    if (ColumnAt(i, column.out()) == S_OK && column->IsUserCol()) list->AddColumnOf(*this, i);
  }
  if (list->ItemCount() == 0) return S_FALSE;
  // The list is marked loaded, since its items are already in it.
  list->SetLoaded(true);
  ComPtr<IGeoColumns>(list->Interface<IGeoColumns>()).CopyTo(columns);
  return S_OK;
}

HRESULT TTableCore::ItemByID(const GUID& id, IGeoInterface** item) {
  if (Loaded()) return TGeoColumnsCore::ItemByID(id, item);
  if (item) *item = nullptr;
  // One row instead of every column of the table.
  std::u16string fields, source;
  GetColumnsSource(fields, source);
  StatementScope q = StatementScope::OnClone(connector_.get());
  q->SetSelectFields(fields + u", GPR_JSON");
  q->SetTable(source);
  q->SetWhereA("GC_TABLEID=:GC_TABLEID and GC_ID=:GC_ID");
  // A left join, so a column with no parameter row is still found, with GPR_JSON then empty.
  q->AddJoin(qbjLEFT, u"GEOPARAMS", u"GC_ID", u"GPR_ID");
  q->PrepareSelect();
  q->ParamByNameGuid("GC_TABLEID", ID());
  q->ParamByNameGuid("GC_ID", id);
  // Anything but exactly one row falls through to the S_FALSE answer below.
  if (q.OpenPrepared() == S_OK && q->RecordCount() == 1) {
    ComPtr<IGeoInterface> column = ColumnFromRow(connector_.get(), q->Fields(), Self());
    if (column) {
      column.CopyTo(item);
      return S_OK;
    }
  }
  const std::string text = Format("TGeoListInterface.ItemByID. Item %s not found. S_FALSE", {GuidToBraced(id)});
  SetLastError(text);
  LogInfo(text);
  return S_FALSE;
}

HRESULT TTableCore::FindItem(const GUID& id, bool recursive, IGeoInterface** item) {
  HRESULT r = TGeoColumnsCore::FindItem(id, recursive, item);
  if (r == S_OK) return r;
  ComPtr<IGeoTables> children;
  // Without child tables, the columns' own answer stands rather than S_FALSE.
  if (ChildTablesOut(children.out()) != S_OK) return r;
  return children->FindItem(id, recursive, item);
}

void TTableCore::DistinctValues(TGeoArrayWidestring& values, std::u16string_view columnName) {
  // Only a column of this table, by the name it is stored under, becomes SQL.
  ComPtr<IGeoColumn> column;
  if (ColumnNamed(columnName, column.out()) != S_OK) return;
  lode::BStr name;
  column->GetDBName(name.out());
  const std::string c = name.utf8(), t = Utf8(dbName_);
  // Both names are pasted into the statement text, so either failing the identifier check gives no
  // values; values is not cleared here.
  if (!sql::IsSafeIdentifier(c) || !sql::IsSafeIdentifier(t)) return;
  StatementScope q = StatementScope::OnClone(connector_.get());
  q->SetSelectFields(Utf16("SELECT " + c + " FROM public." + t + " GROUP BY " + c));
  q->PrepareFields();
  if (q->Open() != S_OK) return;
  // One row per stored value, read from the only field.
  const lode::db::Field& field = q->Fields().Fields(0);
  for (q->First(); !q->Eof(); q->Next()) values.push_back(Utf16(field.Text()));
}

// ---- JSON ----

Json TTableCore::GetJsonObject(bool recursive) {
  // The whole tree below in two statements, unless a recursive JSON above already holds it;
  // without recursion the child tables with the parameters, and the columns, in two.
  std::shared_ptr<const TTableTree> tree = tree_.lock();
  // A tree holding only part of the subtree cannot serve a recursive JSON, so it is dropped and
  // read again.
  if (tree && recursive && !tree->Whole()) tree = nullptr;
  // A table read through ODBC has no catalogue rows at its source.
  if (!tree && connector_->GetDBType() == kDBTypePostgreSQL) {
    tree = recursive ? TTableTree::Read(connector_.get(), ProjectID(), ID())
                     : TTableTree::ReadChildren(connector_.get(), ProjectID(), ID(), !Loaded());
    catalogue::TTableData self;
    // The tree is kept only if it holds this table's own row, whose column rows then feed the base
    // JSON's load when the columns are not yet loaded.
    if (tree && tree->Row(ID(), self)) {
      tree_ = tree;
      if (!Loaded()) {
        prefetchedRows_ = self.ColumnRows;
        prefetchedFirst_ = self.ColumnsFirst;
        prefetchedCount_ = self.ColumnsCount;
      }
    }
  }
  // The rows handed over live only as long as the tree here.
  struct Forget {
    TTableCore* table;
    ~Forget() { table->ForgetPrefetchedColumns(); }
  } forget{this};
  // Outside the try, so a failure building the columns' JSON reaches the caller.
  Json j = TGeoColumnsCore::GetJsonObject(recursive);
  try {
    Json children = Json::array();
    ComPtr<IGeoTables> tables;
    int32_t count = 0;
    if (ChildTablesOut(tables.out()) == S_OK) {
      count = tables->Count();
      for (int32_t i = 0; i < count; ++i) {
        ComPtr<IGeoTable> child;
        if (tables->GetTable(i, child.out()) != S_OK) continue;
        ComPtr<ISystemGeoInterface> system = recursive ? child.As<ISystemGeoInterface>() : nullptr;
        // Full JSON only when recursing and the child has the system interface; otherwise its
        // brief form.
        children.push_back(system ? system->GetJsonObject(true) : BriefJsonOf(child.get()));
      }
    }
    j["DBName"] = Utf8(dbName_);
    // The list's count, so it also counts children whose GetTable failed and that are missing from
    // ChildTables.
    j["CountChildTables"] = count;
    j["ChildTables"] = std::move(children);
    j["Params"] = *CreateOrGetParams()->GetJsonObject();
  } catch (const std::exception& e) {
    // After an exception the JSON is returned with only the keys set before it.
    ReportException("TGeoTableEditor.GetJsonObject", e.what());
  }
  return j;
}

}  // namespace lode::engine

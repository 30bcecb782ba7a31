// The table editor's creation side: the catalogue row, the data table and the system
// columns of a new table, new child tables, renaming and writing the table. Each writing
// call is one write run.
#include "core/base/conventions.h"
#include "core/object/factories.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "tables/column_data.h"
#include "tables/table_editor.h"

namespace lode::engine {

void TTableCore::FillColumnRecord(TGeoColumnData& data, std::u16string_view name, std::u16string_view dbName,
                                  int32_t typeData, int32_t group) const {
  data.Init();
  data.ProjectID = ProjectID();
  data.TableID = ID();
  data.TableDBName = dbName_;
  data.Default.clear();
  data.Name = name;
  data.DBName = dbName;
  data.TypeData = typeData;
  data.Group = group;
}

HRESULT TTableCore::CreateDB() {
  catalogue::TTableData row;
  row.ProjectID = ProjectID();
  row.ID = ID();
  row.PID = pid_;
  row.Group = Group();
  row.Name = Name();
  row.DBName = dbName_;
  WriteRun run(connector_.get());
  // A new table holds its owner's row to the end, its parent table's or, at the top, its
  // project's: a session deleting the owner at once waits for the new table (and deletes
  // it too, or finds the project not empty), or the new table is not made.
  const bool child = pid_ != lode::kNullGuid;
  HRESULT r = child ? catalogue::LockTableRow(connector_.get(), pid_)
                    : catalogue::LockProjectRow(connector_.get(), ProjectID());
  if (r == E_EMPTY_LIST) {
    run.Finish(r);
    return Report(r,
                  Format(child ? "TGeoTableEditor.CreateDB: the parent table of %s does not exist. E_EMPTY_LIST"
                               : "TGeoTableEditor.CreateDB: the project of %s does not exist. E_EMPTY_LIST",
                         {dbName_}),
                  lkError);
  }
  if (r == S_OK) r = catalogue::InsertTableRow(connector_.get(), row);
  if (r == S_OK) {
    StatementScope q = StatementScope::OnClone(connector_.get());
    r = q->DB_CreateTable(dbName_);
  }
  if (r == S_OK) r = CreateSystemColumns();
  if (r == S_OK) r = CreateDefaultOrderIndex();
  r = FinishRun(run, r, "CreateDB");
  SetLoaded(false);  // columns read inside the run are read again
  return r;
}

HRESULT TTableCore::CreateDataTable() {
  {
    StatementScope q = StatementScope::OnClone(connector_.get());
    if (q->TableExists(dbName_) == S_OK) return S_OK;
  }
  WriteRun run(connector_.get());
  HRESULT r;
  {
    StatementScope q = StatementScope::OnClone(connector_.get());
    r = q->DB_CreateTable(dbName_);
  }
  if (r == S_OK) r = CreateSystemColumns();
  if (r == S_OK) r = CreateDefaultOrderIndex();
  r = FinishRun(run, r, "CreateDataTable");
  SetLoaded(false);
  return r;
}

HRESULT TTableCore::CreateSystemColumns() {
  WriteRun run(connector_.get());
  HRESULT r = AddKindColumn({.dbName = u"ID", .name = u"ID", .unique = true, .required = true, .group = ggColID}, 0);
  // A child of any kind gets its PID column: without it the parent's row deletes, which
  // delete the child rows by PID, would fail.
  if (r == S_OK && pid_ != lode::kNullGuid) r = CreatePIDColumn();
  return FinishRun(run, r, "CreateSystemColumns");
}

HRESULT TTableCore::CreateKindColumns(std::span<const KindColumn> columns) {
  WriteRun run(connector_.get());
  HRESULT r = TTableCore::CreateSystemColumns();
  // Right after ID, or after PID in a child table: no gap when a child kind stands alone.
  const int32_t first = pid_ != lode::kNullGuid ? 2 : 1;
  for (size_t i = 0; r == S_OK && i < columns.size(); ++i)
    r = AddKindColumn(columns[i], first + static_cast<int32_t>(i));
  return FinishRun(run, r, "CreateSystemColumns");
}

HRESULT TTableCore::CreateDefaultOrderIndex() {
  const std::vector<std::u16string> order = DefaultOrder(Group());
  if (order.size() < 2 || !HasDefaultSortColumns(Group())) return S_OK;
  std::u16string columns;
  for (const std::u16string& column : order) columns += (columns.empty() ? u"" : u",") + column;
  StatementScope q = StatementScope::OnClone(connector_.get());
  return TConnectorBASE::Of(q.get()).DB_CreateIndex(dbName_, columns);
}

HRESULT TTableCore::AddKindColumn(const KindColumn& column, int32_t position) {
  TGeoColumnData record;
  FillColumnRecord(record, column.name, column.dbName, column.type, column.group);
  record.Position = position;
  if (column.type == gtdString) record.Default = u"1500";  // the size of the physical column
  HRESULT r = catalogue::AddSystemColumn(connector_.get(), ToColumnRow(record));
  if (r != S_OK) return r;

  // Found by name: when its row was there already, the row keeps its own ID.
  SetLoaded(false);
  ComPtr<IGeoColumn> found;
  ComPtr<ISysParams> params;
  ComPtr<ISystemColumnEditor> editor;
  if (ColumnNamed(column.dbName, found.out()) == S_OK) {
    editor = found.As<ISystemColumnEditor>();
    ComPtr<IGeoParams> stored;
    if (editor && editor->GetParams(stored.out()) == S_OK) params = stored.As<ISysParams>();
  }
  if (!params)
    return Report(S_FALSE,
                  Format("TGeoTableEditor.CreateSystemColumns: column %s not found after it was added, its "
                         "parameters are not written. S_FALSE",
                         {column.dbName}),
                  lkError);
  if (column.bounded) {
    TGeoColumnData& stored = editor->GetColumnData();
    stored.Min = column.min;
    stored.Max = column.max;
    if ((r = catalogue::UpdateColumnRow(connector_.get(), ToColumnRow(stored))) != S_OK) return r;
  }
  params->SetBoolean(lode::BStr(u"Unique").get(), column.unique);
  params->SetBoolean(lode::BStr(u"IsRequired").get(), column.required);
  std::u16string msg;
  return params->WriteDB(connector_.get(), msg);
}

HRESULT TTableCore::CreatePIDColumn() {
  WriteRun run(connector_.get());
  HRESULT r = AddKindColumn({.dbName = u"PID", .name = u"PID", .required = true, .group = ggColPID}, 1);
  if (r == S_OK) {
    if (ComPtr<IGeoTable> parent = ComPtr<IGeoInterface>(Owner()).As<IGeoTable>()) {
      lode::BStr parentName;
      parent->GetDBName(parentName.out());
      StatementScope q = StatementScope::OnClone(connector_.get());
      r = q->DB_AlterTableFK(dbName_, parentName.view(), u"PID", u"ID");
    }
  }
  // Every statement on the rows of one parent filters by PID.
  if (r == S_OK) {
    StatementScope q = StatementScope::OnClone(connector_.get());
    r = TConnectorBASE::Of(q.get()).DB_CreateIndex(dbName_, u"PID");
  }
  return FinishRun(run, r, "CreatePIDColumn");
}

HRESULT TTableCore::NewChildTable(const char16_t* name, uint8_t group, IGeoTable** table) {
  catalogue::TTableData data;
  data.Owner = Self();
  data.ProjectID = ProjectID();
  data.ID = lode::NewGuid();
  data.PID = ID();
  data.Group = group;
  data.Name = View(name);
  data.DBName = catalogue::NewFreeTableDBName(connector_.get(), group);
  {
    StatementScope check = StatementScope::OnClone(connector_.get());
    if (catalogue::TableNameUsed(check.get(), data, data.Name))
      return Report(E_DUPLICATE_NAME,
                    Format("TGeoTableEditor.NewChildTable: table %s exists. E_DUPLICATE_NAME", {data.Name}));
  }

  ComPtr<IGeoTable> created;
  CreateTableObject(created.out(), connector_.get(), data);
  HRESULT r = S_FALSE;
  if (auto system = created.As<ISystemTableEditor>()) r = system->CreateDB();
  if (r == S_OK) {
    // The project's automatic columns, when the project is there to give them.
    ComPtr<IGeoProject> project;
    ProjectOut(project.out());
    if (auto editor = project.As<ISystemProject>()) {
      ComPtr<IGeoComponents> components;
      if (editor->GetComponents(components.out()) == S_OK)
        editor->AddAutoComponents(components.get(), created.As<IGeoTableEditor>().get());
    }
  } else if (created) {
    lode::BStr text;
    created->GetLastError(text.out());
    SetLastError(text.view());
  }
  created.CopyTo(table);
  SetLoaded(r != S_OK);
  return r;
}

HRESULT TTableCore::SetName(const char16_t* name) {
  // The table's own row is not left out: its current name counts as taken, as a project's does.
  catalogue::TTableData siblings;
  siblings.ProjectID = ProjectID();
  siblings.PID = pid_;
  StatementScope check = StatementScope::OnClone(connector_.get());
  if (catalogue::TableNameUsed(check.get(), siblings, View(name)))
    return Report(E_DUPLICATE_NAME, Format("TGeoTableEditor.SetName: table %s exists. E_DUPLICATE_NAME", {View(name)}),
                  lkError);
  return TGeoInterface::SetName(name);
}

HRESULT TTableCore::WriteDB(LbStr* msg) {
  ISysParams* params = CreateOrGetParams();  // read before the run
  std::u16string text;
  SetLastError(u"");
  WriteRun run(connector_.get());
  // A table another session has deleted is not written for nothing.
  HRESULT r = catalogue::LockTableRow(connector_.get(), ID());
  if (r == E_EMPTY_LIST) {
    run.Finish(r);
    r = TableGone("WriteDB");
  } else {
    if (r == S_OK) r = catalogue::UpdateTableName(connector_.get(), ID(), Name());
    // The parameters' answer leaves the result alone; a failed statement fails the run.
    if (r == S_OK) params->WriteDB(connector_.get(), text);
    r = FinishRun(run, r, "WriteDB");
  }
  // A failure's message says what failed, also where the parameters had nothing to say.
  if (r != S_OK && LastError().empty())
    Report(r, Format("TGeoTableEditor.WriteDB: table %s was not written. %s", {dbName_, ResultCodeName(r)}), lkError);
  SetOut(msg, r != S_OK && text.empty() ? LastError() : text);
  return r;
}

}  // namespace lode::engine

// The table editor's columns: loading them from the catalogue, adding a column (with the
// auxiliary columns a true-thickness column needs in a borehole-sample table) or several
// at once, deleting a column (with a condition column's derived columns, or the whole
// true-thickness group) or else a child table. Each writing call is one write run.
#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "core/base/conventions.h"
#include "core/sql/identifier.h"
#include "core/sql/lock_watch.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "tables/column_data.h"
#include "tables/params.h"
#include "tables/table_editor.h"

namespace lode::engine {

// ---- loading ----

HRESULT TTableCore::Load() {
  if (lode::db::Dataset* rows = std::exchange(prefetchedRows_, nullptr)) {
    if (prefetchedCount_ == 0)
      ClearColumns();
    else
      LoadFromRows(connector_.get(), *rows, prefetchedFirst_, prefetchedCount_, Self());
    return S_OK;
  }
  std::u16string fields, source;
  GetColumnsSource(fields, source);
  StatementScope q = StatementScope::OnClone(connector_.get());
  q->SetSelectFields(fields + u", GPR_JSON");
  q->SetTable(source);
  q->SetWhereA("GC_TABLEID=:GC_TABLEID");
  q->AddOrderBy(u"GC_ISUSERCOL", kOrderAscending);
  q->AddOrderBy(u"GC_POSITION", kOrderAscending);
  q->AddJoin(qbjLEFT, u"GEOPARAMS", u"GC_ID", u"GPR_ID");
  q->PrepareSelect();
  if (TKernelLogger::Instance().Mode() != 0) LogSQL(Format("TGeoTableEditor.Load: %s", {q->GetSelectSQL()}));
  q->ParamByNameGuid("GC_TABLEID", ID());
  if (const HRESULT r = q.OpenPrepared(); r != S_OK) {
    SetLastError(Format("TGeoTableEditor.Load: %s", {q->GetLastError()}));
    return r;
  }
  if (q->RecordCount() == 0) {
    ClearColumns();
    return S_OK;
  }
  q->First();
  LoadFromDataSet(connector_.get(), q.get(), Self());
  return S_OK;
}

// ---- new columns ----

namespace {

struct AuxiliaryColumn {
  const char16_t* dbName;
  const char16_t* name;
  TGeoTypeData type;
  int32_t group;
  const char16_t* defaultText;
};

// What a true-thickness column needs in a borehole-sample table.
constexpr AuxiliaryColumn kTruePowerColumns[] = {
    {u"RTAngle", u"Угол падения РТ", gtdDouble, ggColumn, u""},
    {u"RTAzimuth", u"Азимут падения РТ", gtdDouble, ggColumn, u""},
    {u"RTPlacement", u"Расположение РТ и Скважины", gtdInteger, ggColListFormuls, u"1"},
};

}  // namespace

HRESULT TTableCore::NewColumn(const char16_t* name, const char16_t* dbName, uint8_t typeData, uint8_t group,
                              IGeoColumnEditor** column) {
  const TNewColumn spec{std::u16string(View(name)), std::u16string(View(dbName)), typeData, group};
  std::vector<GUID> ids;
  size_t failed = 0;
  const LockWatch lock(connector_.get());
  HRESULT r = InsertColumns({&spec, 1}, ids, failed);
  if (r != S_OK) return lock.LockRefused() ? TableBusy("NewColumn") : r;

  ComPtr<IGeoColumn> created;
  if ((r = CreatedColumn(ids.front(), created.out())) != S_OK) return r;
  return created->QueryInterface(IGeoColumnEditor::kIid, reinterpret_cast<void**>(column));
}

HRESULT TTableCore::AddColumns(std::span<const TNewColumn> columns, size_t& failed) {
  failed = 0;
  if (columns.empty()) return S_OK;
  return GuardHr(this, "TGeoTableEditor.AddColumns", [&] {
    std::vector<GUID> ids;
    HRESULT r = InsertColumns(columns, ids, failed);
    if (r != S_OK) return r;
    // One load for all of them, then each is found among the loaded columns.
    EnsureLoaded();
    for (size_t i = 0; i < ids.size(); ++i) {
      ComPtr<IGeoColumn> created;
      if ((r = CreatedColumn(ids[i], created.out())) == S_OK) continue;
      failed = i;
      return r;
    }
    return S_OK;
  });
}

HRESULT TTableCore::CreatedColumn(const GUID& id, IGeoColumn** column) {
  const HRESULT r = ColumnByID(id, column);
  if (r == S_OK) return r;
  // Another session may have deleted the table, and the column with it, right after ours.
  catalogue::TTableData stored;
  if (!catalogue::ReadTableData(connector_.get(), ID(), stored)) return TableGone("NewColumn");
  return r;
}

HRESULT TTableCore::InsertColumns(std::span<const TNewColumn> columns, std::vector<GUID>& ids, size_t& failed) {
  SetLastError(u"");
  std::vector<TGeoColumnData> records(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    failed = i;
    const TNewColumn& spec = columns[i];
    // The name becomes SQL: refused before anything is written.
    if (const std::string note = sql::RefusalNote(spec.dbName, spec.group); !note.empty())
      return Report(S_FALSE,
                    Format("TGeoTableEditor.NewColumn: invalid column name \"%s\"%s. S_FALSE", {spec.dbName, note}));
    if (IsStructuralColumnKind(spec.group))
      return Report(S_FALSE, Format("TGeoTableEditor.NewColumn: a column of kind %d cannot be added. S_FALSE",
                                    {static_cast<int>(spec.group)}));
    TGeoColumnData& record = records[i];
    FillColumnRecord(record, spec.name, spec.dbName, spec.typeData, spec.group);
    record.IsUserCol = true;
    // The data table folds names to lower case: a name that differs only in case is taken.
    ComPtr<IGeoColumn> sameName;
    if (ColumnNamed(record.DBName, sameName.out()) == S_OK)
      return Report(E_DUPLICATE_NAME, Format("TGeoTableEditor.NewColumn: column %s exists. E_DUPLICATE_NAME",
                                             {StoredNameOf(connector_.get(), sameName.get())}));
  }

  // The place and the stored names are read under the table's lock, not taken from the
  // columns this object loaded: another session may be adding a column to the table at
  // once, or deleting the table.
  WriteRun run(connector_.get());
  failed = 0;
  int32_t position = 0;
  HRESULT r = catalogue::NextColumnPosition(connector_.get(), ID(), position);
  if (r == E_EMPTY_LIST) {
    run.Finish(r);
    SetLoaded(false);
    return TableGone("NewColumn");
  }
  for (size_t i = 0; r == S_OK && i < records.size(); ++i) {
    failed = i;
    const TGeoColumnData& record = records[i];
    catalogue::ColumnRow row = ToColumnRow(record);
    row.Position = position;
    StatementScope check = StatementScope::OnClone(connector_.get());
    if (const auto clash = catalogue::FindColumnNameClash(check.get(), ID(), record.Name, record.DBName)) {
      run.Finish(E_DUPLICATE_NAME);
      SetLoaded(false);
      return Report(E_DUPLICATE_NAME, "TGeoTableEditor.NewColumn: " + ColumnNameClashText(*clash, record));
    }
    // The auxiliary columns take the places right after the column.
    int32_t added = 0;
    if (Group() == ggTableBoreholeSample && record.Group == ggColTruePower)
      r = AddTruePowerColumns(row.Position, added);
    if (r == S_OK && catalogue::InsertColumnRow(connector_.get(), row) != S_OK) r = S_FALSE;
    position = row.Position + 1 + added;
  }
  // A failed commit fails them all: the first is the one reported.
  if (r == S_OK) failed = 0;
  r = FinishRun(run, r, "NewColumn");
  SetLoaded(false);
  if (r != S_OK) {
    if (LastError().empty())
      Report(r,
             Format("TGeoTableEditor.NewColumn: column %s of table %s was not added. %s",
                    {records[failed].DBName, dbName_, ResultCodeName(r)}),
             lkError);
    return r;
  }
  for (const TGeoColumnData& record : records) ids.push_back(record.ID);
  return S_OK;
}

HRESULT TTableCore::AddTruePowerColumns(int32_t position, int32_t& added) {
  added = 0;
  for (const AuxiliaryColumn& aux : kTruePowerColumns) {
    TGeoColumnData record;
    FillColumnRecord(record, aux.name, aux.dbName, aux.type, aux.group);
    record.Default = aux.defaultText;
    record.IsUserCol = true;
    StatementScope check = StatementScope::OnClone(connector_.get());
    if (const auto clash = catalogue::FindColumnNameClash(check.get(), ID(), record.Name, record.DBName)) {
      // One of the same type and kind serves; another column under the name is a clash.
      if (catalogue::ColumnDefinitionExists(check.get(), ToColumnRow(record))) continue;
      return Report(E_DUPLICATE_NAME, "TGeoTableEditor.NewColumn: " + ColumnNameClashText(*clash, record));
    }
    record.Position = position + 1 + added++;
    if (catalogue::InsertColumnRow(connector_.get(), ToColumnRow(record)) != S_OK) return S_FALSE;
    if (record.Group != ggColListFormuls) continue;

    // The placement is a list of two directions, 1 in every row to begin with.
    record.NullFlag = false;
    HRESULT r = catalogue::UpdateColumnRow(connector_.get(), ToColumnRow(record));
    if (r != S_OK) return r;
    SetLoaded(false);
    ComPtr<IGeoColumn> column;
    if ((r = ColumnByID(record.ID, column.out())) != S_OK) return r;
    ComPtr<IGeoColumnEditor> editor = column.As<IGeoColumnEditor>();
    if ((r = editor->ClearData()) != S_OK) return r;
    int32_t num = 0;
    for (const char16_t* itemName : {u"Одно направление", u"Встречное направление"}) {
      ComPtr<IGeoColumnItem> item;
      if ((r = editor->ItemNew(num++, item.out())) != S_OK) return r;
      item->SetName(lode::BStr(itemName).get());
    }
    lode::BStr msg;
    if ((r = editor->WriteDB(msg.out())) != S_OK) return r;
  }
  return S_OK;
}

// ---- deleting ----

HRESULT TTableCore::DeleteByID(const GUID& id) {
  EnsureLoaded();
  const int32_t index = IndexOfID(id);
  if (index < 0) {
    const HRESULT r = DeleteChildTable(id);
    SetLoaded(r != S_OK);
    return r;
  }
  const TGeoArrayWidestring& names = ColumnNames();
  const std::u16string& dbName = names[static_cast<size_t>(index)];
  ComPtr<IGeoColumn> column;
  ColumnAt(index, column.out());
  const int32_t kind = column.As<ISystemColumnEditor>()->GetColumnData().Group;

  std::vector<int32_t> doomed;
  if (kind == ggColCondition) {
    // The columns a condition column derives, where they exist.
    for (const char16_t* suffix : {u"_len", u"_grade", u"_metergrade"}) {
      const auto it = std::find(names.begin(), names.end(), dbName + suffix);
      if (it != names.end()) doomed.push_back(static_cast<int32_t>(it - names.begin()));
    }
  } else if (Group() == ggTableBoreholeSample) {
    // One member of the true-thickness group takes the whole group.
    std::vector<std::u16string> group = {u"rtangle", u"rtazimuth", u"rtplacement"};
    for (int32_t i = 0; i < static_cast<int32_t>(names.size()); ++i)
      if (GetItemGroup(i) == ggColTruePower) group.push_back(names[static_cast<size_t>(i)]);
    if (std::find(group.begin(), group.end(), dbName) != group.end())
      for (int32_t i = 0; i < static_cast<int32_t>(names.size()); ++i)
        if (i != index && std::find(group.begin(), group.end(), names[static_cast<size_t>(i)]) != group.end())
          doomed.push_back(i);
  }
  doomed.push_back(index);
  const LockWatch lock(connector_.get());
  HRESULT r = DeleteColumns(doomed, index);
  if (r != S_OK && lock.LockRefused()) r = TableBusy("DeleteColumnByID");
  // Loaded again after a change, and when the stored columns were not what was loaded.
  SetLoaded(r != S_OK && r != E_EMPTY_LIST);
  return r;
}

struct TTableCore::DoomedColumn {
  GUID id;
  std::u16string dbName;
  int32_t typeData = gtdInteger;
  bool physical = false;
  std::u16string storedName;  // a date-time column's name as its trigger was made from it
};

HRESULT TTableCore::DeleteColumns(const std::vector<int32_t>& indexes, int32_t main) {
  std::vector<DoomedColumn> doomed;
  GUID mainId = lode::kNullGuid;
  for (int32_t index : indexes) {
    ComPtr<IGeoColumn> column;
    if (ColumnAt(index, column.out()) != S_OK) continue;
    const TGeoColumnData& data = column.As<ISystemColumnEditor>()->GetColumnData();
    if (index == main) mainId = data.ID;
    if (!data.IsUserCol) {
      if (index == main)
        return Report(E_SYSTEM_ELEMENT,
                      Format("TGeoTableEditor.DeleteColumnByID: %s. E_SYSTEM_ELEMENT", {GuidToBraced(data.ID)}),
                      lkError);
      continue;  // a system column is never taken along
    }
    doomed.push_back({data.ID, data.DBName, data.TypeData, false, {}});
  }

  // Read before the run: a check on a table that is gone fails, and would fail the run.
  {
    StatementScope q = StatementScope::OnClone(connector_.get());
    const bool tableExists = q->TableExists(dbName_) == S_OK;
    for (DoomedColumn& c : doomed) {
      q.Next();
      c.physical = tableExists && q->ColumnExists(dbName_, c.dbName) == S_OK;
      if (c.typeData == gtdDatetime) c.storedName = catalogue::StoredColumnName(connector_.get(), c.id);
    }
  }

  // Under the table's lock, what is still stored: another session may have deleted the
  // table or these columns since this object loaded them.
  WriteRun run(connector_.get());
  HRESULT r = catalogue::LockTableRow(connector_.get(), ID());
  if (r == E_EMPTY_LIST) {
    run.Finish(r);
    return TableGone("DeleteColumnByID");
  }
  std::vector<bool> stored;
  if (r == S_OK) {
    std::vector<GUID> ids;
    for (const DoomedColumn& c : doomed) ids.push_back(c.id);
    r = catalogue::ColumnRowsExisting(connector_.get(), ids, stored);
  }
  for (size_t i = 0; r == S_OK && i < doomed.size(); ++i) {
    if (stored[i] || doomed[i].id != mainId) continue;
    run.Finish(E_EMPTY_LIST);
    return Report(E_EMPTY_LIST,
                  Format("TGeoTableEditor.DeleteColumnByID: column %s %s of table %s does not exist. E_EMPTY_LIST",
                         {doomed[i].dbName, GuidToBraced(mainId), dbName_}),
                  lkError);
  }
  std::string where = "DeleteByID";
  for (size_t i = 0; r == S_OK && i < doomed.size(); ++i) {
    const DoomedColumn& c = doomed[i];
    if (!stored[i]) continue;  // a derived column another session has deleted
    StatementScope q = StatementScope::OnClone(connector_.get());
    if (c.physical && (r = q->DB_DropColumn(dbName_, c.dbName)) != S_OK) {
      where = Format("DeleteColumnByID. DB_DropColumn: %s.%s", {dbName_, c.dbName});
      break;
    }
    // The column's insert trigger and function go with it; their names were made from
    // the names as stored, in their own letter case.
    if (c.typeData == gtdDatetime && !c.storedName.empty() &&
        (r = TConnectorBASE::Of(q.get()).DB_DropTriggerDATETIME(dbName_, c.storedName)) != S_OK)
      break;
    if ((r = DeleteParamsByID(connector_.get(), c.id)) != S_OK) break;
    if ((r = catalogue::DeleteRowByGUID(connector_.get(), "GEOCOLUMNS", "GC_ID", c.id)) != S_OK) break;
  }
  if (r == S_OK) {
    std::vector<catalogue::ColumnPlace> places;
    r = catalogue::ReadColumnPlaces(connector_.get(), ID(), places);
    if (r == S_OK) r = catalogue::WriteDensePositions(connector_.get(), places);
  }
  return FinishRun(run, r, where);
}

HRESULT TTableCore::DeleteChildTable(const GUID& id) {
  Report(S_FALSE, Format("NO ColumnByID %s", {GuidToBraced(id)}));
  ComPtr<IGeoTables> children;
  if (ChildTablesOut(children.out()) != S_OK) return S_FALSE;
  ComPtr<IGeoInterface> child;
  if (children->ItemByID(id, child.out()) != S_OK) return S_FALSE;
  SetLastError(u"");
  ComPtr<IGeoTablesEditor> editor = children.As<IGeoTablesEditor>();
  const HRESULT r = editor ? editor->DeleteByID(id) : S_FALSE;
  if (r != S_OK && editor) {
    lode::BStr text;
    editor->GetLastError(text.out());
    SetLastError(text.view());
  }
  return r;
}

}  // namespace lode::engine

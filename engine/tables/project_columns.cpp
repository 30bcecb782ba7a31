// What a project holds: new top-level tables, project columns with their copies, and
// deleting either.
#include <algorithm>
#include <cstring>

#include "core/base/conventions.h"
#include "core/base/kernellogger.h"
#include "core/catalogue/systables.h"
#include "core/object/factories.h"
#include "core/sql/connector_base.h"
#include "core/sql/identifier.h"
#include "core/sql/lock_watch.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "tables/column_data.h"
#include "tables/project.h"

namespace lode::engine {

namespace {

// Starts from the null GUID, so the answer stays null when GetID writes nothing; GetID's result is
// not checked.
GUID IdOf(IGeoInterface* object) {
  GUID id = lode::kNullGuid;
  object->GetID(&id);
  return id;
}

// GetDBName's result is not checked; the name is whatever it left in the string.
std::u16string DBNameOf(IGeoTable* table) {
  lode::BStr name;
  table->GetDBName(name.out());
  return name.str();
}

// Only a table that also exposes ISystemTableEditor gets its loaded state dropped; any other table
// is left as it is.
void ResetColumnsOf(IGeoTable* table) {
  if (auto system = ComPtr<IGeoTable>(table).As<ISystemTableEditor>()) system->ResetLoaded();
}

}  // namespace

// ---- tables ----

HRESULT TGeoProjectCore::NewTable(const char16_t* name, uint8_t group, IGeoTable** table) {
  // The new table gets a fresh GUID, the project as owner and the project's ID, before any row is
  // written.
  catalogue::TTableData data;
  data.ID = lode::NewGuid();
  data.Owner = Self();
  data.ProjectID = ID();
  data.Group = group;
  data.Name = View(name);
  {
    // The free DB name and the name check share one cloned statement, advanced with Next between
    // the two queries. A display name already in use ends the call here, before any object or row
    // exists.
    StatementScope q = StatementScope::OnClone(Connector());
    data.DBName = catalogue::NewFreeTableDBName(q.get(), group);
    q.Next();
    if (catalogue::TableNameUsed(q.get(), data, data.Name))
      return Report(E_DUPLICATE_NAME, Format("TGeoProject.New. Table %s exists. E_DUPLICATE_NAME", {data.Name}),
                    lkError);
  }
  // The caller's out pointer is filled before the run starts, so it holds the table object even
  // when the run below fails.
  ComPtr<IGeoTable> created;
  CreateTableObject(created.out(), Connector(), data);
  created.CopyTo(table);
  ComPtr<ISystemTableEditor> editor = created.As<ISystemTableEditor>();
  if (!editor) return E_NOINTERFACE;
  // Null when the project has no project columns; the table then gets no automatic copies.
  const ComPtr<IGeoComponents> components = Components();  // read before the run

  // The table, its child tables and the automatic copies: all or nothing.
  WriteRun run(Connector());
  // Each step runs only after the previous one answered S_OK, so the first failure skips the rest
  // and is the code passed to Finish.
  HRESULT r = editor->CreateDB();
  if (r == S_OK) r = editor->CreateChildTables();
  if (r == S_OK && components) r = AutoComponents(components.get(), editor.get());
  // The run's failure text is taken before Finish, whose answer replaces r.
  const std::string failure = run.Failure();
  r = run.Finish(r);
  // Whatever the outcome, the table drops what it had loaded, so it reads its state again instead
  // of keeping a view of a rolled-back run.
  editor->ResetLoaded();
  if (r != S_OK) {
    lode::BStr text;
    editor->GetLastError(text.out());
    // A project deleted meanwhile is the table's own finding; the run only says that it
    // did not commit.
    std::string reason = r == E_EMPTY_LIST && !text.view().empty() ? text.utf8() : failure;
    // With no failure text from the run, the table's own last error is used; when both are empty,
    // only the code name is left.
    if (reason.empty()) reason = text.utf8();
    return Report(r, Format("TGeoProject.New: %s. %s", {reason, ResultCodeName(r)}), lkError);
  }
  SetLoaded(false);  // the table list is read again at its next use
  return S_OK;
}

// Recurses into child tables depth-first. A project column is copied only if it is automatic and
// the table's kind is among its AutoAddGroups: with groups {3, 5}, a kind 5 table gets a copy and
// a kind 4 table does not.
HRESULT TGeoProjectCore::AutoComponents(IGeoComponents* components, IGeoTableEditor* table) {
  if (!components || !table) return S_OK;
  uint8_t kind = 0;
  table->GetGroup(&kind);
  const GUID tableId = IdOf(table);
  const std::u16string tableDBName = DBNameOf(table);
  // Null arguments answer S_OK with nothing copied; the first failed insert returns its code,
  // leaving rows already inserted to the caller's run.
  for (int32_t i = 0; i < components->Count(); ++i) {
    ComPtr<IGeoColumn> column;
    if (components->GetComponent(i, column.out()) != S_OK) continue;
    const ComPtr<ISystemColumnEditor> system = column.As<ISystemColumnEditor>();
    if (!system) continue;
    const TGeoColumnData& source = system->GetColumnData();
    if (!source.AutoAdd ||
        std::find(source.AutoAddGroups.begin(), source.AutoAddGroups.end(), kind) == source.AutoAddGroups.end())
      continue;
    // A child made with its parent got its copies when it was made.
    ComPtr<IGeoColumn> existing;
    // The match is by DB name, so a table's own column with that DB name also blocks the copy.
    if (table->ColumnByName(lode::BStr(source.DBName).get(), existing.out()) == S_OK) continue;
    // The copy points back through PID to the project column, gets its own ID and table, and loses
    // the auto-add settings, so a copy is never itself copied.
    TGeoColumnData copy;
    copy.Assign(source);
    copy.ID = lode::NewGuid();
    copy.TableDBName = tableDBName;
    copy.TableID = tableId;
    copy.PID = source.ID;
    copy.AutoAddGroups.clear();
    copy.AutoAdd = false;
    // The copy goes after the table's current count: with 4 columns it takes position 5. The reset
    // after each insert makes the next Count read the table again.
    copy.Position = table->Count() + 1;
    if (const HRESULT r = catalogue::InsertColumnRow(Connector(), ToColumnRow(copy)); r != S_OK) return r;
    ResetColumnsOf(table);
  }
  ComPtr<IGeoTables> children;
  // A table whose child list cannot be got ends here as a success.
  if (table->GetChildTables(children.out()) != S_OK) return S_OK;
  for (int32_t i = 0; i < children->Count(); ++i) {
    ComPtr<IGeoTable> child;
    if (children->GetTable(i, child.out()) != S_OK) continue;
    // A child that does not expose IGeoTableEditor is skipped; a failure in any child ends the
    // whole call with that child's code.
    if (auto editor = child.As<IGeoTableEditor>())
      if (const HRESULT r = AutoComponents(components, editor.get()); r != S_OK) return r;
  }
  return S_OK;
}

HRESULT TGeoProjectCore::DeleteByID(const GUID& id) {
  // A top-level table answers for itself, also when deleting it fails.
  ComPtr<IGeoInterface> item;
  if (TGeoListInterface::ItemByID(id, item.out()) == S_OK) return TGeoTablesCore::DeleteByID(id);
  // The watch covers the whole deletion, so any failure while a table's lock was refused is
  // answered as E_TABLE_BUSY instead of its own code.
  const LockWatch lock(Connector());
  HRESULT r = DeleteComponentByID(id);
  // Only a successful deletion marks the project for reloading.
  if (r == S_OK) SetLoaded(false);
  if (r != S_OK && lock.LockRefused()) r = TablesBusy("DeleteComponentByID");
  return r;
}

HRESULT TGeoProjectCore::TablesBusy(std::string_view where) {
  return Report(E_TABLE_BUSY,
                Format("TGeoProject.%s: a table the change needs is in use by another session (a refresh or another "
                       "change of its data); nothing was changed. E_TABLE_BUSY",
                       {where}),
                lkError);
}

// ---- project columns ----

HRESULT TGeoProjectCore::AddColumnForTable(const GUID& tableId) {
  ComPtr<IGeoInterface> item;
  // The search is recursive, so a child table can also be a target; an ID already listed is not
  // added again.
  if (FindItem(tableId, true, item.out()) == S_OK && item->IsTable()) {
    if (std::find(tableIds_.begin(), tableIds_.end(), tableId) == tableIds_.end()) tableIds_.push_back(tableId);
    return S_OK;
  }
  // Anything not found, or found but not a table, answers S_FALSE and is logged at info level, the
  // default kind of Report.
  return Report(S_FALSE, Format("TGeoProject.SetColumnForTable. Unable to set column for table %s. S_FALSE",
                                {GuidToBraced(tableId)}));
}

// A column-name clash returns at once, even after a display-name clash was seen. With A (name
// "Depth", DB name "D2") and B (DB name "DEPTH"), a new "depth"/"DEPTH" keeps A's clash, then
// returns B's.
std::string TGeoProjectCore::ProjectColumnClash(std::u16string_view name, std::u16string_view columnName) {
  const ComPtr<IGeoComponents> components = Components();
  if (!components) return {};
  // The column name first, as in a table; then the display name.
  std::string captionClash;
  for (int32_t i = 0; i < components->Count(); ++i) {
    ComPtr<IGeoColumn> column;
    if (components->GetComponent(i, column.out()) != S_OK) continue;
    lode::BStr caption, dbName;
    column->GetName(caption.out());
    column->GetDBName(dbName.out());
    if (SameProjectColumnName(dbName.view(), columnName))
      return Format("project column %s exists. E_DUPLICATE_NAME", {StoredNameOf(Connector(), column.get())});
    if (captionClash.empty() && SameProjectColumnName(caption.view(), name))
      captionClash = Format("project column %s has the display name \"%s\". E_DUPLICATE_NAME",
                            {StoredNameOf(Connector(), column.get()), caption.view()});
  }
  return captionClash;
}

HRESULT TGeoProjectCore::NewComponent(const char16_t* name, const char16_t* columnName, uint8_t typeData, uint8_t group,
                                      IGeoColumnEditor** column) {
  // The targets must be chosen first through AddColumnForTable.
  if (tableIds_.empty())
    return Report(E_SEQUENCE_OPERATIONS, "TGeoProject.NewColumn. Emtpy table list. E_SEQUENCE_OPERATIONS", lkError);
  // The name becomes a column of every target's data table: refused before anything is written.
  if (const std::string note = sql::RefusalNote(View(columnName), group); !note.empty())
    return Report(S_FALSE,
                  Format("TGeoProject.NewColumn: invalid column name \"%s\"%s. S_FALSE", {View(columnName), note}));
  // Structural kinds are refused before any name clash is looked for.
  if (IsStructuralColumnKind(group))
    return Report(S_FALSE, Format("TGeoProject.NewColumn: a column of kind %d cannot be added. S_FALSE",
                                  {static_cast<int>(group)}));
  if (const std::string clash = ProjectColumnClash(View(name), View(columnName)); !clash.empty())
    return Report(E_DUPLICATE_NAME, "TGeoProject.NewColumn. " + clash, lkError);

  // AutoAddGroups collects each target's kind once: targets of kinds 3, 3 and 5 give {3, 5}, the
  // kinds whose new tables later get automatic copies.
  TGeoColumnData record;
  record.Init();
  struct Target {
    ComPtr<IGeoTable> table;
    GUID id;
  };
  std::vector<Target> targets;
  for (const GUID& id : tableIds_) {
    ComPtr<IGeoInterface> item;
    // A target that cannot be found or is not a table ends the call with S_FALSE, without a report
    // and before anything is written.
    if (FindItem(id, true, item.out()) != S_OK) return S_FALSE;
    ComPtr<IGeoTable> table = item.As<IGeoTable>();
    if (!table) return S_FALSE;
    uint8_t kind = 0;
    table->GetGroup(&kind);
    const auto tableKind = static_cast<TGeoGroup>(kind);
    if (std::find(record.AutoAddGroups.begin(), record.AutoAddGroups.end(), tableKind) == record.AutoAddGroups.end())
      record.AutoAddGroups.push_back(tableKind);
    const GUID tableId = IdOf(table.get());
    targets.push_back({std::move(table), tableId});
  }
  // The tables are locked in one order, so that two sessions never wait for each other.
  std::sort(targets.begin(), targets.end(),
            [](const Target& a, const Target& b) { return std::memcmp(&a.id, &b.id, sizeof(GUID)) < 0; });
  // Positions of project columns count from 0, so with three existing ones the new column takes
  // position 3.
  const ComPtr<IGeoComponents> components = Components();
  record.ProjectID = ID();
  record.Name = View(name);
  record.DBName = View(columnName);
  record.IsComp = true;
  record.IsUserCol = false;
  record.TypeData = typeData;
  record.Group = group;
  // A null table ID and an empty table name are what mark the row as a project column rather than
  // a copy.
  record.TableID = lode::kNullGuid;
  record.TableDBName.clear();
  record.Position = components ? components->Count() : 0;
  record.AutoAdd = autoAdd_;

  // The project column and every copy with its physical column: all or nothing.
  const LockWatch lock(Connector());
  WriteRun run(Connector());
  // The project column's row is written first; if it fails, no copy is attempted.
  HRESULT r = catalogue::InsertColumnRow(Connector(), ToColumnRow(record));
  std::string text;
  if (r != S_OK) {
    text = Format("TGeoProject.NewColumn. Unable to create column %s (%s) itself", {View(name), View(columnName)});
  } else {
    // One template is reused: each pass gives it a fresh ID, the target's table and a position,
    // while PID keeps naming the new project column.
    TGeoColumnData copy;
    copy.Assign(record);
    copy.PID = record.ID;
    copy.AutoAddGroups.clear();
    copy.AutoAdd = false;
    for (const Target& target : targets) {
      copy.ID = lode::NewGuid();
      copy.TableDBName = DBNameOf(target.table.get());
      copy.TableID = target.id;
      // Placed by the stored catalogue under the table's lock: another session may be
      // adding a column to the same table, or have deleted it (then it gets no copy).
      r = catalogue::NextColumnPosition(Connector(), target.id, copy.Position);
      // A table deleted meanwhile gets no copy and does not fail the run; r is set back to S_OK
      // before moving on.
      if (r == E_EMPTY_LIST) {
        r = S_OK;
        continue;
      }
      // A column of the table holds the column name already (the database would refuse the
      // copy's) or the display name, as a new column of the table itself would be refused.
      if (r == S_OK) {
        // The clash check runs on its own cloned statement, apart from the run's writes.
        StatementScope check = StatementScope::OnClone(Connector());
        if (const auto clash = catalogue::FindColumnNameClash(check.get(), target.id, copy.Name, copy.DBName)) {
          lode::BStr table;
          target.table->GetName(table.out());
          text = "TGeoProject.NewColumn. " + ColumnNameClashText(*clash, copy, u" in table " + table.str());
          r = E_DUPLICATE_NAME;
          break;
        }
      }
      // The insert is tried only when the position and the clash check succeeded; a failure of
      // either step gets this text.
      if (r != S_OK || (r = catalogue::InsertColumnRow(Connector(), ToColumnRow(copy))) != S_OK) {
        text = Format("TGeoProject.NewColumn. Column %s (%s) didn't create", {View(name), View(columnName)});
        break;
      }
    }
  }
  // The failure text is read before Finish, whose answer replaces r.
  const std::string failure = run.Failure();
  r = run.Finish(r);
  // Every target drops its loaded columns whatever the outcome, since the run may have committed
  // or rolled back rows of each.
  for (const Target& target : targets) ResetColumnsOf(target.table.get());
  // A refused lock takes precedence over every other failure, a duplicate name included.
  if (r != S_OK && lock.LockRefused()) return TablesBusy("NewColumn");
  // A name clash is reported with its own text, without the run's failure text.
  if (r == E_DUPLICATE_NAME) return Report(r, text, lkError);
  if (r != S_OK) {
    if (text.empty())
      text = Format("TGeoProject.NewColumn. Column %s (%s) didn't create", {View(name), View(columnName)});
    if (!failure.empty()) text += ": " + failure;
    // Other failures answer S_FALSE, not their own code, e.g. "TGeoProject.NewColumn. Column Depth
    // (DEPTH) didn't create: <failure>. S_FALSE".
    return Report(S_FALSE, text + ". S_FALSE", lkError);
  }
  // The editor is made only after the run committed, from the record as written.
  CreateColumnEditor(column, Connector(), Self(), record);
  SetLoaded(false);
  return S_OK;
}

HRESULT TGeoProjectCore::DeleteComponentByID(const GUID& id) {
  const ComPtr<IGeoComponents> components = Components();
  if (!components)
    return Report(E_EMPTY_LIST, "TGeoProject.DeleteComponentByID. Component list is empty. E_EMPTY_LIST", lkError);
  ComPtr<IGeoInterface> item;
  // An ID that is not among the project columns answers S_FALSE at info level.
  if (components->ItemByID(id, item.out()) != S_OK)
    return Report(S_FALSE,
                  Format("TGeoProject.DeleteComponentByID. Unable to getcomponent %s. S_FALSE", {GuidToBraced(id)}));
  if (!item.As<IGeoColumn>())
    return Report(S_FALSE, "TGeoProject.DeleteComponentByID. Unable to get IGeoColumn. S_FALSE", lkError);

  // The copies are the rows made from the project column (GC_PID): a table's own column
  // that merely has the same name is no copy and keeps its data. Read before the run.
  struct Copy {
    std::u16string table, column, storedName;
    GUID tableId = lode::kNullGuid;
    bool datetime = false;
    bool physical = false;
  };
  std::vector<Copy> copies;
  {
    // The inner join with GEOTABLES gives each copy its data table's name; a copy whose table row
    // is gone is not listed.
    StatementScope q = StatementScope::OnClone(Connector());
    q->SetSelectFields(u"gc.GC_ID, gc.GC_COLUMN, gc.GC_TYPEDATE, gc.GC_TABLEID, t.GT_TABLE");
    q->SetTable(u"GEOCOLUMNS gc");
    q->AddJoin(qbjINNER, u"GEOTABLES t", u"t.GT_ID", u"gc.GC_TABLEID");
    q->SetWhereA("gc.GC_PROJECTID=:GC_PROJECTID AND gc.GC_PID=:GC_PID");
    q->PrepareSelect();
    q->ParamByNameGuid("GC_PROJECTID", ID());
    q->ParamByNameGuid("GC_PID", id);
    if (const HRESULT r = q->Open(); r != S_OK)
      return Report(r, Format("TGeoProject.DeleteComponentByID: %s", {q->GetLastError()}), lkError);
    // These IDs run parallel to copies by index and are only needed to look up stored names below.
    std::vector<GUID> ids;
    for (q->First(); !q->Eof(); q->Next()) {
      Copy c;
      c.column = q->FieldByNameA("GC_COLUMN").AsWString();
      c.table = q->FieldByNameA("GT_TABLE").AsWString();
      c.datetime = q->FieldByNameA("GC_TYPEDATE").AsInteger() == gtdDatetime;
      c.tableId = q->FieldByNameA("GC_TABLEID").AsGuid();
      ids.push_back(q->FieldByNameA("GC_ID").AsGuid());
      copies.push_back(std::move(c));
    }
    // The same statement is advanced for each existence check. A copy counts as physical only when
    // both its data table and its column exist, so no drop is tried on something missing.
    for (size_t i = 0; i < copies.size(); ++i) {
      Copy& c = copies[i];
      q.Next();
      c.physical = q->TableExists(c.table) == S_OK;
      q.Next();
      c.physical = c.physical && q->ColumnExists(c.table, c.column) == S_OK;
      // Only datetime copies need their stored name, for dropping the trigger below.
      if (c.datetime) c.storedName = catalogue::StoredColumnName(Connector(), ids[i]);
    }
  }

  // The tables of the copies are locked in the one order of ids that every run locking
  // several tables keeps; a table another session deleted meanwhile has no copy left.
  WriteRun run(Connector());
  HRESULT r = S_OK;
  // The pointers are sorted instead of the copies, so locking follows table-ID order while the
  // drops keep query order. Flags cleared through the pointers are seen by the drop loop.
  std::vector<Copy*> locks;
  for (Copy& c : copies) locks.push_back(&c);
  std::sort(locks.begin(), locks.end(),
            [](const Copy* a, const Copy* b) { return std::memcmp(&a->tableId, &b->tableId, sizeof(GUID)) < 0; });
  for (Copy* c : locks) {
    if (r != S_OK) break;
    r = catalogue::LockTableRow(Connector(), c->tableId);
    // Any code but E_EMPTY_LIST moves on, and a failure stops the next pass. E_EMPTY_LIST means
    // the table is gone, so that copy has nothing to drop.
    if (r != E_EMPTY_LIST) continue;
    r = S_OK;
    c->physical = false;
    c->datetime = false;
  }
  for (const Copy& c : copies) {
    if (r != S_OK) break;
    StatementScope q = StatementScope::OnClone(Connector());
    // For each copy, its data column is dropped before its trigger; the first failure stops all
    // further drops.
    if (c.physical && (r = q->DB_DropColumn(c.table, c.column)) != S_OK) break;
    if (c.datetime && !c.storedName.empty() &&
        (r = TConnectorBASE::Of(q.get()).DB_DropTriggerDATETIME(c.table, c.storedName)) != S_OK)
      break;
  }
  // The copies (GC_PID) are deleted before the project column itself (GC_ID), both within this
  // project only.
  for (const char* key : {"GC_PID", "GC_ID"}) {
    if (r != S_OK) break;
    StatementScope q = StatementScope::OnClone(Connector());
    q->SetTable(u"GEOCOLUMNS");
    q->SetWhereA(Format("GC_PROJECTID=:GC_PROJECTID AND %s=:%s", {key, key}));
    q->PrepareDelete();
    q->ParamByNameGuid("GC_PROJECTID", ID());
    q->ParamByNameGuid(key, id);
    r = q.Commit();
  }
  if (r == S_OK) {
    // Positions 0, 1, ... again in every table of the project and among the project columns.
    std::vector<std::pair<std::string, std::vector<catalogue::ColumnPlace>>> groups;
    {
      StatementScope q = StatementScope::OnClone(Connector());
      q->SetSelectFields(u"GC_TABLEID, GC_ID, GC_POSITION");
      q->SetTable(u"GEOCOLUMNS");
      q->SetWhereA("GC_PROJECTID=:GC_PROJECTID");
      // Sorted by table ID first, so each table's rows come one after another and form one group.
      // Ties in position are ordered by ID, giving a stable order to write again, e.g. 0, 1, 3, 4
      // becoming 0, 1, 2, 3.
      q->AddOrderBy(u"GC_TABLEID", kOrderAscending);
      q->AddOrderBy(u"GC_POSITION", kOrderAscending);
      q->AddOrderBy(u"GC_ID", kOrderAscending);
      q->PrepareSelect();
      q->ParamByNameGuid("GC_PROJECTID", ID());
      r = q->Open();
      if (r == S_OK) {
        for (q->First(); !q->Eof(); q->Next()) {
          const std::string table(q->FieldByNameA("GC_TABLEID").Text());
          if (groups.empty() || groups.back().first != table) groups.push_back({table, {}});
          groups.back().second.push_back(
              {q->FieldByNameA("GC_ID").AsGuid(), q->FieldByNameA("GC_POSITION").AsInteger()});
        }
      }
    }
    for (const auto& group : groups) {
      if (r != S_OK) break;
      r = catalogue::WriteDensePositions(Connector(), group.second);
    }
  }
  // The failure text is read before Finish, whose answer replaces r.
  const std::string failure = run.Failure();
  r = run.Finish(r);
  if (r != S_OK)
    return Report(r, Format("TGeoProject.DeleteComponentByID: %s. %s", {failure, ResultCodeName(r)}), lkError);
  // Only the loaded top-level items are reset here.
  for (int32_t i = 0; i < ItemCount(); ++i)
    if (auto table = ComPtr<IGeoInterface>(Item(i)).As<IGeoTable>()) ResetColumnsOf(table.get());
  return S_OK;
}

}  // namespace lode::engine

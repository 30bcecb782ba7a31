#include "tables/table_list.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/conventions.h"
#include "core/catalogue/systables.h"
#include "core/object/factories.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "tables/column_list.h"
#include "tables/table_tree.h"

namespace lode::engine {

TGeoTablesCore::TGeoTablesCore(IGeoInterface* owner, IQueryBuilder* connector, const GUID& id, const GUID& projectId,
                               int32_t group, std::u16string_view name)
    : TGeoListInterface(id, projectId, name, group, owner), connector_(connector) {
  TGeoTablesCore::SortBy(1, false);
}

TGeoTablesCore::~TGeoTablesCore() = default;

void TGeoTablesCore::SortBy(int32_t field, bool descending) {
  switch (field) {
    case 1: SetSort(u"GT_NAME", !descending); break;
    case 2: SetSort(u"GT_POSITION", !descending); break;
    case 3: SetSort(u"GT_UPDATE", !descending); break;
    default: SetSort(u"", !descending); break;
  }
}

void TGeoTablesCore::AddSortTo(IQueryBuilder* q) const {
  if (!SortField().empty()) q->AddOrderBy(SortField(), SortAscending() ? kOrderAscending : kOrderDescending);
}

HRESULT TGeoTablesCore::WriteDB(LbStr* msg) {
  SetOut(msg, u"TGeoTables.WriteDB: not implemented");
  return S_FALSE;
}

// ---- loading ----

HRESULT TGeoTablesCore::Load() {
  GUID parent = lode::kNullGuid;
  if (IGeoInterface* owner = Owner()) owner->GetID(&parent);
  if (LoadFromTree(parent)) return S_OK;
  StatementScope q = StatementScope::OnClone(connector_.get());
  q->SetTable(u"GEOTABLES");
  q->SetWhereA("GT_PROJECTID=:GT_PROJECTID and GT_PID=:GT_PID");
  AddSortTo(q.get());
  q->PrepareSelect();
  q->ParamByNameGuid("GT_PROJECTID", ProjectID());
  q->ParamByNameGuid("GT_PID", parent);
  return LoadFromQuery(q.get());
}

HRESULT TGeoTablesCore::LoadFromQuery(IQueryBuilder* q) {
  ClearItems();
  if (const HRESULT r = OpenPrepared(q); r != S_OK) {
    SetLastError(Format("TGeoTables.Load: %s", {q->GetLastError()}));
    return r;
  }
  LoadFromRows(q->Fields());
  return S_OK;
}

void TGeoTablesCore::LoadFromRows(lode::db::Dataset& rows) {
  ClearItems();
  const lode::db::Field& projectId = rows.FieldByName(std::string_view("GT_PROJECTID"));
  const lode::db::Field& id = rows.FieldByName(std::string_view("GT_ID"));
  const lode::db::Field& pid = rows.FieldByName(std::string_view("GT_PID"));
  const lode::db::Field& name = rows.FieldByName(std::string_view("GT_NAME"));
  const lode::db::Field& group = rows.FieldByName(std::string_view("GT_TYPE"));
  const lode::db::Field& dbName = rows.FieldByName(std::string_view("GT_TABLE"));
  std::vector<catalogue::TTableData> tables;
  tables.reserve(static_cast<size_t>(rows.RecordCount()));
  for (rows.First(); !rows.Eof(); rows.Next()) {
    if (id.IsNull()) continue;
    catalogue::TTableData& data = tables.emplace_back();
    data.Owner = TablesOwner();
    catalogue::FieldAsGUID(projectId, data.ProjectID);
    catalogue::FieldAsGUID(id, data.ID);
    catalogue::FieldAsGUID(pid, data.PID);
    data.Name = name.AsWString();
    data.Group = catalogue::FieldAsInteger(group);
    data.DBName = dbName.AsWString();
    data.Tree = tree_;
  }
  for (const catalogue::TTableData& data : tables) {
    IGeoTable* table = nullptr;
    CreateTableObject(&table, connector_.get(), data);
    AdoptItem(table);
  }
}

bool TGeoTablesCore::LoadFromTree(const GUID& parent) {
  const std::shared_ptr<const TTableTree> tree = tree_.lock();
  // The tree is ordered by name ascending, as a list is unless told otherwise.
  if (!tree || !tree->HasChildrenOf(parent) || SortField() != u"GT_NAME" || !SortAscending()) return false;
  ClearItems();
  for (catalogue::TTableData& data : tree->ChildrenOf(parent)) {
    data.Owner = TablesOwner();
    data.Tree = tree_;
    IGeoTable* table = nullptr;
    CreateTableObject(&table, connector_.get(), data);
    AdoptItem(table);
  }
  return true;
}

// ---- finding ----

HRESULT TGeoTablesCore::TableAt(int32_t index, IGeoTable** table) {
  EnsureLoaded();
  IGeoInterface* item = Item(index);
  if (!item) return S_FALSE;  // an index outside the list
  return item->QueryInterface(IGeoTable::kIid, reinterpret_cast<void**>(table));
}

HRESULT TGeoTablesCore::TableNamed(const char16_t* name, IGeoTable** table) {
  EnsureLoaded();
  // The physical name, Latin letters in either case; the caption never matches.
  const std::string wanted = AsciiUpper(Utf8(View(name)));
  for (int32_t i = 0; i < ItemCount(); ++i) {
    ComPtr<IGeoTable> candidate;
    if (TableAt(i, candidate.out()) != S_OK) continue;
    lode::BStr dbName;
    candidate->GetDBName(dbName.out());
    if (AsciiUpper(dbName.utf8()) == wanted) {
      candidate.CopyTo(table);
      return S_OK;
    }
  }
  return E_EMPTY_LIST;
}

HRESULT TGeoTablesCore::TableOfGroup(uint8_t group, uint8_t startIndex, IGeoTable** table) {
  const int32_t count = CountLoaded();
  for (int32_t i = startIndex; i < count; ++i)
    if (GetItemGroup(i) == group) return TableAt(i, table);
  return S_FALSE;
}

// ---- deleting ----

namespace {

struct DoomedTable {
  GUID id;
  std::u16string dbName;
  bool physical = false;
  bool deleted = false;  // found gone under the lock
};

// The table and every table below it, children before their parents; S_FALSE with a text
// for a chain of child tables that loops or runs deeper than a catalogue can be.
HRESULT CollectSubtree(IGeoTable* table, std::vector<GUID>& path, std::vector<DoomedTable>& doomed,
                       std::string& error) {
  GUID id;
  table->GetID(&id);
  if (path.size() >= catalogue::kMaxTableDepth || std::find(path.begin(), path.end(), id) != path.end()) {
    error = Format("TGeoTables.DeleteByID. The child tables of %s form a loop or a chain deeper than %d. S_FALSE",
                   {GuidToBraced(path.front()), static_cast<int>(catalogue::kMaxTableDepth)});
    return S_FALSE;
  }
  path.push_back(id);
  ComPtr<IGeoTables> children;
  if (table->GetChildTables(children.out()) == S_OK) {
    for (int32_t i = children->Count() - 1; i >= 0; --i) {
      ComPtr<IGeoTable> child;
      if (children->GetTable(i, child.out()) != S_OK) continue;
      if (const HRESULT r = CollectSubtree(child.get(), path, doomed, error); r != S_OK) return r;
    }
  }
  path.pop_back();
  lode::BStr dbName;
  table->GetDBName(dbName.out());
  doomed.push_back({id, dbName.str()});
  return S_OK;
}

// Inside the deletion's run, with the rows of doomed locked: adds the tables of the subtree
// that doomed lacks, locked too and ahead of their parents; repeats until the subtree read
// under the locks holds nothing new.
HRESULT LockTablesMadeMeanwhile(IQueryBuilder* builder, const GUID& rootId, std::vector<DoomedTable>& doomed) {
  for (size_t round = 0; round <= catalogue::kMaxTableDepth; ++round) {
    std::vector<catalogue::SubtreeRow> rows;
    if (const HRESULT r = catalogue::ReadTableSubtree(builder, rootId, rows); r != S_OK) return r;
    std::erase_if(rows, [&](const catalogue::SubtreeRow& row) {
      return std::any_of(doomed.begin(), doomed.end(), [&](const DoomedTable& t) { return t.id == row.ID; });
    });
    if (rows.empty()) return S_OK;
    std::sort(rows.begin(), rows.end(), [](const catalogue::SubtreeRow& a, const catalogue::SubtreeRow& b) {
      return std::memcmp(&a.ID, &b.ID, sizeof(GUID)) < 0;
    });
    std::vector<std::pair<int32_t, DoomedTable>> added;
    for (const catalogue::SubtreeRow& row : rows) {
      DoomedTable t{row.ID, Utf16(row.DBName)};
      const HRESULT r = catalogue::LockTableRow(builder, row.ID);
      if (r == E_EMPTY_LIST)
        t.deleted = true;
      else if (r != S_OK)
        return r;
      StatementScope q = StatementScope::OnClone(builder);
      t.physical = q->TableExists(t.dbName) == S_OK;
      added.emplace_back(row.Depth, std::move(t));
    }
    // Children before their parents: the deepest first, all before the tables found earlier.
    std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<DoomedTable> ordered;
    for (auto& [depth, t] : added) ordered.push_back(std::move(t));
    ordered.insert(ordered.end(), std::make_move_iterator(doomed.begin()), std::make_move_iterator(doomed.end()));
    doomed = std::move(ordered);
  }
  return S_FALSE;  // more rounds than a chain of tables can be deep: a damaged catalogue
}

}  // namespace

HRESULT TGeoTablesCore::DeleteByID(const GUID& id) {
  ComPtr<IGeoInterface> item;
  if (ItemByID(id, item.out()) != S_OK) return S_FALSE;
  ComPtr<IGeoTable> table = item.As<IGeoTable>();
  if (!table) return S_FALSE;

  std::vector<DoomedTable> doomed;
  std::vector<GUID> path;
  std::string error;
  if (CollectSubtree(table.get(), path, doomed, error) != S_OK) {
    LogError(error);
    SetLastError(error);
    return S_FALSE;
  }
  // Read before the run: only data tables that exist are dropped, so a catalogue row
  // whose data table is lost can still be deleted.
  {
    StatementScope q = StatementScope::OnClone(connector_.get());
    for (DoomedTable& t : doomed) {
      q.Next();
      t.physical = q->TableExists(t.dbName) == S_OK;
    }
  }

  // The project's row first, as every run that adds or removes a project's tables takes it
  // (a project is deleted only without tables), then the rows of the tables, in the one
  // order of ids that runs locking several tables share: a session adding a column or
  // renaming one of them finishes first or finds it gone.
  WriteRun run(connector_.get());
  HRESULT r = catalogue::LockProjectRow(connector_.get(), ProjectID());
  if (r == E_EMPTY_LIST) r = S_OK;  // a table left by a deleted project can still go
  std::vector<DoomedTable*> locks;
  for (DoomedTable& t : doomed) locks.push_back(&t);
  std::sort(locks.begin(), locks.end(),
            [](const DoomedTable* a, const DoomedTable* b) { return std::memcmp(&a->id, &b->id, sizeof(GUID)) < 0; });
  bool gone = false;
  for (DoomedTable* t : locks) {
    if (r != S_OK) break;
    r = catalogue::LockTableRow(connector_.get(), t->id);
    if (r != E_EMPTY_LIST) continue;
    gone = t->id == id;
    // A child table another session deleted meanwhile: nothing of it is left to delete.
    t->deleted = true;
    if (!gone) r = S_OK;
  }
  // A child table made while the subtree was collected held its parent's row until it was
  // in: read the subtree again under the locks and lock what is new, until nothing is.
  if (r == S_OK && !gone) r = LockTablesMadeMeanwhile(connector_.get(), id, doomed);
  if (gone) {
    run.Finish(E_EMPTY_LIST);
    SetLoaded(false);
    const std::string text = Format("TGeoTables.DeleteByID. Table %s does not exist. E_EMPTY_LIST", {GuidToBraced(id)});
    LogError(text);
    SetLastError(text);
    return E_EMPTY_LIST;
  }
  for (const DoomedTable& t : doomed) {
    if (r != S_OK) break;
    if (t.deleted) continue;
    if ((r = catalogue::DeleteTableRows(connector_.get(), t.id)) != S_OK) break;
    if (!t.physical) continue;
    StatementScope q = StatementScope::OnClone(connector_.get());
    if ((r = q->DB_DropTable(t.dbName)) != S_OK) break;
  }
  std::string failure;
  r = run.Finish(r, "TGeoTables.DeleteByID", failure);
  if (r != S_OK) {
    const std::string text = failure.empty() ? Format("TGeoTables.DeleteByID. %s", {ResultCodeName(r)}) : failure;
    LogError(text);
    SetLastError(text);
    return r;
  }
  // The table object goes; the list reads GEOTABLES again at its next use.
  for (int32_t i = 0; i < ItemCount(); ++i) {
    GUID itemId = lode::kNullGuid;
    if (IGeoInterface* entry = Item(i)) entry->GetID(&itemId);
    if (itemId == id) {
      RemoveItem(i);
      break;
    }
  }
  SetLoaded(false);
  return S_OK;
}

}  // namespace lode::engine

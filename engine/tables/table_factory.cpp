// The table factory: the one place where table objects come into being. The class follows
// the table kind; each kind's class is added here when the engine carries it, and until
// then every kind is a plain table editor with the row's kind.
#include "tables/table_factory.h"

#include <algorithm>
#include <vector>

#include "core/base/conventions.h"
#include "core/catalogue/systables.h"
#include "core/object/factories.h"
#include "tables/table_editor.h"

namespace lode::engine {

namespace {

template <class T>
void MakeTable(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data) {
  const ComPtr<T> object = MakeObject<T>(builder, data);
  ComPtr<IGeoTable>(object->template Interface<IGeoTable>()).CopyTo(table);
  object->EnsureLoaded();  // its columns; a failure leaves the list to be read at its next use
}

}  // namespace

void CreateTableObject(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data) {
  if (!table) return;
  *table = nullptr;
  switch (data.Group) {
    default: MakeTable<TGeoTableEditor>(table, builder, data); break;
  }
}

HRESULT OpenTableByID(IQueryBuilder* builder, const GUID& id, IGeoInterface* project, IGeoTable** table,
                      std::string& error) {
  if (table) *table = nullptr;
  // The row and its parents' rows, the table first.
  std::vector<catalogue::TTableData> chain;
  for (GUID next = id;;) {
    const bool seen = std::any_of(chain.begin(), chain.end(), [&](const auto& row) { return row.ID == next; });
    if (seen || chain.size() >= catalogue::kMaxTableDepth) {
      error = Format("The parent tables of %s form a loop or a chain deeper than %d. S_FALSE",
                     {GuidToBraced(id), static_cast<int>(catalogue::kMaxTableDepth)});
      return S_FALSE;
    }
    catalogue::TTableData row;
    if (!catalogue::ReadTableData(builder, next, row)) {
      error = Format("No table %s. S_FALSE", {GuidToBraced(next)});
      return S_FALSE;
    }
    next = row.PID;
    chain.push_back(std::move(row));
    if (next == lode::kNullGuid) break;
  }
  GUID projectId = lode::kNullGuid;
  if (project) project->GetID(&projectId);
  if (!project || projectId != chain.back().ProjectID) {
    error = Format("The table %s belongs to another project. S_FALSE", {GuidToBraced(id)});
    return S_FALSE;
  }
  // Made from the top down, each one owned by the one above.
  ComPtr<IGeoInterface> owner(project);
  ComPtr<IGeoTable> made;
  for (auto row = chain.rbegin(); row != chain.rend(); ++row) {
    row->Owner = owner;
    CreateTableObject(made.out(), builder, *row);
    owner = ComPtr<IGeoInterface>(made.get());
  }
  made.CopyTo(table);
  return S_OK;
}

}  // namespace lode::engine

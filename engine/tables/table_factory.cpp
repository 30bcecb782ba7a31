// The table factory: the one place where table objects come into being. The class follows
// the table kind; a kind without a class of its own (10, 11) is the plain table editor.
#include "tables/table_factory.h"

#include <algorithm>
#include <vector>

#include "core/base/conventions.h"
#include "core/catalogue/systables.h"
#include "core/object/factories.h"
#include "tables/table_editor.h"
#include "tables/table_kinds.h"

namespace lode::engine {

void CreateTableObject(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data) {
  if (!table) return;
  *table = nullptr;
  if (MakeBoreholeKind(table, builder, data) || MakeWorkingKind(table, builder, data) ||
      MakeTrenchKind(table, builder, data) || MakeBookKind(table, builder, data) || MakeODBCTable(table, builder, data))
    return;
  MakeTable<TGeoTableEditor>(table, builder, data);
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

#include "calculations/computed_update.h"

#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/sql/connector_base.h"
#include "core/sql/statement_scope.h"
#include "lodebase/columns.h"
#include "lodebase/ref.h"

namespace lode::engine {

std::vector<std::string> TableColumnNames(IGeoTable* table) {
  std::vector<std::string> names;
  if (!table) return names;
  const int32_t n = table->Count();
  for (int32_t i = 0; i < n; ++i) {
    ComPtr<IGeoColumn> column;
    if (table->GetColumn(i, column.out()) != S_OK || !column) continue;
    lode::BStr name;
    column->GetDBName(name.out());
    names.push_back(AsciiLower(name.utf8()));
  }
  return names;
}

std::string RenderUpdate(IQueryBuilder* connector, std::u16string_view table, std::u16string_view setList) {
  StatementScope q = StatementScope::OnClone(connector);
  q->SetTable(table);
  q->SetUpdateList(setList);
  q->PrepareUpdate();
  return TConnectorBASE::Of(q.get()).QueryText();
}

HRESULT RunUpdate(IQueryBuilder* connector, std::u16string_view table, std::u16string_view setList,
                  const StatementCheck& check, std::string_view who) {
  StatementScope q = StatementScope::OnClone(connector);
  q->SetTable(table);
  q->SetUpdateList(setList);
  q->PrepareUpdate();
  TConnectorBASE& builder = TConnectorBASE::Of(q.get());
  if (check) {
    if (const std::string why = check(builder.QueryText()); !why.empty()) {
      LogError(Format("%s: statement refused before it ran: %s", {who, why}));
      return E_EXCEPT;
    }
  }
  return builder.CommitSingleStatement();
}

}  // namespace lode::engine

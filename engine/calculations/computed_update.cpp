/*
 * Implements the helpers that computed columns share: reading a table's column names, building the
 * text of the change-only condition, and building UPDATE statements on a cloned query builder.
 * RenderUpdate only renders the statement, while RunUpdate checks it and then commits it. Both set
 * the table, the SET list and the condition in the same order, so the text a check inspects is the
 * text RunUpdate would send.
 */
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
    // A column that cannot be fetched is skipped, so the list can hold fewer names than Count()
    // reports.
    if (table->GetColumn(i, column.out()) != S_OK || !column) continue;
    lode::BStr name;
    column->GetDBName(name.out());
    names.push_back(AsciiLower(name.utf8()));
  }
  return names;
}

std::u16string ChangedRowsOnly(std::u16string_view column, std::u16string_view value, int32_t type) {
  // Example: column grade, value a+b and type gtdDouble give "grade IS DISTINCT FROM CAST((a+b) AS
  // float8)". Any type not listed, gtdString included, is cast to text.
  const char16_t* name = u"text";
  switch (type) {
    case gtdInteger: name = u"int4"; break;
    case gtdDouble: name = u"float8"; break;
    case gtdBool: name = u"bool"; break;
    case gtdDatetime: name = u"timestamp"; break;
    // Compared as text, not as the column's bounded type, whose cast would cut a value the
    // write itself refuses.
    case gtdString: break;
  }
  return std::u16string(column) + u" IS DISTINCT FROM CAST((" + std::u16string(value) + u") AS " + name + u")";
}

std::string RenderUpdate(IQueryBuilder* connector, std::u16string_view table, std::u16string_view setList,
                         std::u16string_view where) {
  StatementScope q = StatementScope::OnClone(connector);
  q->SetTable(table);
  q->SetUpdateList(setList);
  // An empty where adds no condition, so the UPDATE reaches every row of the table.
  if (!where.empty()) q->SetWhereW(where);
  q->PrepareUpdate();
  return TConnectorBASE::Of(q.get()).QueryText();
}

HRESULT RunUpdate(IQueryBuilder* connector, std::u16string_view table, std::u16string_view setList,
                  const StatementCheck& check, std::string_view who, std::u16string_view where) {
  StatementScope q = StatementScope::OnClone(connector);
  q->SetTable(table);
  q->SetUpdateList(setList);
  if (!where.empty()) q->SetWhereW(where);
  q->PrepareUpdate();
  TConnectorBASE& builder = TConnectorBASE::Of(q.get());
  // Without a check, the statement is committed as built.
  if (check) {
    if (const std::string why = check(builder.QueryText()); !why.empty()) {
      LogError(Format("%s: statement refused before it ran: %s", {who, why}));
      return E_EXCEPT;
    }
  }
  return builder.CommitSingleStatement();
}

}  // namespace lode::engine

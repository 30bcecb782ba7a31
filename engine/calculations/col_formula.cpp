/*
 * Refreshes a formula column by rewriting its values in the owning table with one SQL update. The
 * formula is first checked against the table's column names; RunUpdate then builds the update, has
 * the same guard check the generated SQL, and limits it to changed rows, all inside
 * GuardedRefresh.
 */
#include "calculations/col_formula.h"

#include "calculations/computed_update.h"
#include "calculations/formula_guard.h"
#include "calculations/refresh_guard.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/object/factories.h"

namespace lode::engine {

HRESULT TGeoColFormula::RefreshColFormula() {
  return GuardedRefresh(this, "TGeoColFormula.RefreshColFormula", [&] {
    const TGeoColumnData& data = GetColumnData();
    const std::string table = Utf8(data.TableDBName), column = Utf8(data.DBName), formula = Utf8(data.Formula);
    LogInfo(Format("TGeoColFormula.RefreshColFormula %s.%s = %s", {table, column, formula}));
    if (formula.empty())
      return Report(E_SEQUENCE_OPERATIONS, "TGeoColFormula.RefreshColFormula: no formula. E_SEQUENCE_OPERATIONS",
                    lkError);
    // One message serves every failure past this point, so a refused formula, a missing table and
    // a failed update read alike to the caller.
    const std::string failed = Format(
        "TGeoColFormula.RefreshColFormula. Calcaluation error or wrong formula: %s. E_SEQUENCE_OPERATIONS", {formula});
    // A project column has no data table: nothing to update.
    ComPtr<IGeoTable> owner;
    GetTable(owner.out());
    if (table.empty() || !owner || !Connector()) return Report(E_SEQUENCE_OPERATIONS, failed, lkError);

    // Built from the owning table's column names and used twice: on the formula here and on the
    // generated SQL inside RunUpdate.
    const FormulaGuard guard(TableColumnNames(owner.get()));
    if (const std::string why = guard.CheckExpression(formula); !why.empty()) {
      LogError(Format("TGeoColFormula.RefreshColFormula: formula refused: %s", {why}));
      return Report(E_SEQUENCE_OPERATIONS, failed, lkError);
    }
    // Only the rows whose value changes are written.
    const HRESULT r = RunUpdate(
        Connector(), data.TableDBName, data.DBName + u"=" + data.Formula,
        [&](std::string_view sql) { return guard.CheckFormulaUpdate(sql, table, column); },
        "TGeoColFormula.RefreshColFormula", ChangedRowsOnly(data.DBName, data.Formula, data.TypeData));
    // An update failure becomes E_SEQUENCE_OPERATIONS with the formula in the message; S_FALSE and
    // other results pass through.
    if (r == E_EXCEPT) return Report(E_SEQUENCE_OPERATIONS, failed, lkError);
    return r;
  });
}

ComPtr<TGeoColumnEditor> NewFormulaColumnEditor(IQueryBuilder* connector, IGeoInterface* owner, TGeoColumnData& data) {
  return MakeObject<TGeoColFormula>(connector, owner, data);
}

}  // namespace lode::engine

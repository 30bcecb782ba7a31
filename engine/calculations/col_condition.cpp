/*
 * Refreshes a condition column by choosing a calculation from the condition's type, making sure
 * the three derived columns exist, and filling a TConditionParam from the condition's named
 * parameters. That TConditionParam goes to one of the drivers, which read and write the samples
 * through the connector. Types 0, 3, 4 and 5 first load the plug-in under the process-wide plug-in
 * lock; 6, 7 and 8 are rule-based and may need a true-thickness column. The driver's status is
 * then mapped back to an HRESULT, and all of this runs inside GuardedRefresh.
 */
#include "calculations/col_condition.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "calculations/condition_drivers.h"
#include "calculations/condition_plugin.h"
#include "calculations/refresh_guard.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/object/factories.h"
#include "lode/bstr.h"
#include "lodebase/tables.h"
#include "tables/table_editor.h"

namespace lode::engine {
namespace {

// The name under which GuardedRefresh reports this refresh.
constexpr char kRefresh[] = "TGeoColCondition.RefreshColFormula";

// Types whose refresh loads the plug-in first; type 3 then runs the pimcuci drivers, not the GKZci
// ones.
bool UsesPlugin(int32_t t) { return t == 0 || t == 3 || t == 4 || t == 5; }

// The integer part of a Double, held within Int32 (NaN reads as 0).
int32_t IntegerPart(double v) {
  if (std::isnan(v)) return 0;
  // Clamped before truncating so the cast cannot overflow: 1.9 gives 1, -0.7 gives 0, 1e12 gives
  // 2147483647.
  return static_cast<int32_t>(std::trunc(std::clamp(v, -2147483648.0, 2147483647.0)));
}

double Param(IGeoCondition* condition, const char16_t* name) {
  double value = 0;
  // A parameter the condition cannot give reads as 0, so an unset limit acts as a zero limit.
  if (condition->GetParam(lode::BStr(name).get(), &value) != S_OK) return 0;
  return value;
}

HRESULT MapStatus(int32_t status, HRESULT checked) {
  // Status 2 hands back the derived-column check made before the driver ran, so that run reports
  // whether the columns were made; unknown statuses become E_EXCEPT.
  switch (status) {
    case 0: return S_OK;
    case 1:
    case 3: return S_FALSE;
    case 2: return checked;
    default: return E_EXCEPT;
  }
}

}  // namespace

HRESULT TGeoColCondition::RefreshColFormula() {
  // The END entry is logged on every path that returns from Refresh, and its result goes out
  // unchanged.
  return GuardedRefresh(this, kRefresh, [&] {
    const HRESULT r = Refresh();
    LogProcEnd("ColCondition.END");
    return r;
  });
}

HRESULT TGeoColCondition::Refresh() {
  LogProcStart("ColCondition.START");
  ComPtr<IGeoTable> table;
  GetTable(table.out());
  // A project-level column has no data table to calculate on: nothing is made or written.
  if (!table) return Report(S_FALSE, "TGeoColCondition.RefreshColFormula: no table. S_FALSE", lkError);
  ComPtr<IGeoCondition> condition;
  if (GetCondition(condition.out()) != S_OK || !condition)
    return Report(S_FALSE, "TGeoColCondition.RefreshColFormula: no condition. S_FALSE", lkError);
  int32_t t = 0;
  condition->GetTypmest(&t);

  TConditionParam params;
  HRESULT checked = S_OK;
  int32_t calcType = 0;
  if (UsesPlugin(t)) {
    const std::string path = CalcPluginPath();
    LogDebug(Format("TGeoColCondition.RefreshColFormula: %s", {path}));
    bool loaded = false;
    {
      // The driver loads and binds again under the same lock for its whole run; here the
      // file only has to load.
      std::lock_guard lock(PluginMutex());
      loaded = LoadPlugin(path) != nullptr;
    }
    if (!loaded) return Report(S_FALSE, "TGeoColCondition.RefreshColFormula: NO LOAD ", lkError);
    // Made only once the plug-in has loaded; a failure here is not returned at once but only
    // through MapStatus when the driver ends with status 2.
    checked = CheckConditionResult();
  } else {
    const double calc = Param(condition.get(), u"calc_type");
    calcType = IntegerPart(calc);
    // A calc_type whose integer part is not 0 forces the derived columns even without a
    // true-thickness column; they are made before calc_type is range-checked below.
    checked = CheckConditionRulesResult(params.ThicknessName, calcType != 0);
    // The raw value is checked, not its integer part: -0.5 is refused although it truncates to 0,
    // while 1.5 passes and runs as 1.
    if (calc < 0 || calc > 2)
      return Report(
          S_FALSE,
          Format("TGeoColCondition.RefreshColFormula. Wrong calc_type param. Must be 0, 1, or 2. calc_type: %d",
                 {calcType}),
          lkError);
    // Only calc_type 0 needs the true-thickness column; for other values the check was forced and
    // cannot end this way.
    if (checked == E_SEQUENCE_OPERATIONS && calcType == 0)
      return Report(
          E_SEQUENCE_OPERATIONS,
          Format("TGeoColCondition.RefreshColFormula. Missing true thickness column when required. calc_type: %d",
                 {calcType}),
          lkError);
  }

  uint8_t kind = 0;
  table->GetGroup(&kind);
  // Types 1 and 2 and any outside 0..8 end quietly with S_FALSE, after the plug-in load or
  // derived-column check above has already run.
  if (t < 0 || t == 1 || t == 2 || t > 8) return S_FALSE;
  if (kind != ggTableBoreholeSample && kind != ggTableWorkingSample)
    return Report(S_FALSE, "TGeoColCondition.RefreshColFormula: ERROR type column", lkError);

  lode::BStr colName;
  condition->GetColName(colName.out());
  bool onlyNew = false;
  condition->GetOnlynew(&onlyNew);
  // The drivers take 2 for borehole samples and 1 for working samples.
  params.Kind = kind == ggTableBoreholeSample ? 2 : 1;
  params.Typmest = static_cast<uint8_t>(t);
  params.ColName = colName.view();
  params.CondName = GetColumnData().DBName;
  params.OnlyNew = onlyNew;
  if (t == 3) {
    params.Value1 = Param(condition.get(), u"balans");
    params.Value2 = Param(condition.get(), u"zbalans");
    params.Value3 = Param(condition.get(), u"minmp");
    params.Value4 = Param(condition.get(), u"minsod");
    params.Value5 = Param(condition.get(), u"maxm");
  } else if (UsesPlugin(t)) {
    params.Value1 = Param(condition.get(), u"minb");
    params.Value2 = Param(condition.get(), u"minz");
    params.Mode = static_cast<uint8_t>(t == 0 ? 0 : t == 4 ? 1 : 2);
    params.Value4 = Param(condition.get(), u"minm");
    params.Value5 = Param(condition.get(), u"maxm");
  } else {
    // Rule types put the cut-off in Value1 and the waste and ore lengths in Value4 and Value5;
    // Value2 and Value3 are not set here.
    params.Value1 = Param(condition.get(), u"cutoff");
    params.Value4 = Param(condition.get(), u"maxwaste");
    params.Value5 = Param(condition.get(), u"minore");
    params.CalcType = calcType;
  }

  TCalcStatus status;
  const TProgressProc progress = [](int32_t) {};
  IGeoColumnEditor* self = Interface<IGeoColumnEditor>();
  const bool boreholes = params.Kind == 2;
  if (t == 3) {
    (boreholes ? pimcuci::CalcConditionedPimcuciBorehole : pimcuci::CalcConditionedPimcuciWorking)(
        status, Connector(), self, params, progress);
  } else if (UsesPlugin(t)) {
    (boreholes ? CalcGKZciBoreholeSample : CalcGKZciWorkingSample)(status, Connector(), self, params, progress);
  } else {
    // One rule-based driver serves both table kinds, given params.Kind.
    CalcCiBhWrSample(status, Connector(), self, params, progress);
  }
  return MapStatus(status.Status, checked);
}

HRESULT TGeoColCondition::LogSupplemental(HRESULT r, const char* where) {
  if (r != S_OK) {
    // Taking the last error clears it, so the same text is not logged twice.
    const std::string text = Utf8(LastError());
    SetLastError(std::u16string());
    LogError(Format("%s: %s", {where, text}));
  } else {
    LogInfo(Format("%s OK: %s", {where, GetColumnData().DBName}));
  }
  return r;
}

HRESULT TGeoColCondition::CheckConditionResult() {
  if (GetColumnData().Group != ggColCondition) return S_FALSE;
  ComPtr<IGeoTable> table;
  GetTable(table.out());
  return LogSupplemental(CreateSupplementalColumns(table.get()), "TGeoColCondition.CheckConditionResult");
}

HRESULT TGeoColCondition::CheckConditionRulesResult(std::u16string& thicknessColumn, bool force) {
  thicknessColumn.clear();
  ComPtr<IGeoTable> table;
  GetTable(table.out());
  const int32_t count = table ? table->Count() : 0;
  // Stops at the first true-thickness column; a missing table reads as having no columns.
  for (int32_t i = 0; i < count && thicknessColumn.empty(); ++i) {
    ComPtr<IGeoColumn> column;
    if (table->GetColumn(i, column.out()) != S_OK || !column) continue;
    uint8_t group = 0;
    column->GetGroup(&group);
    if (group != ggColTruePower) continue;
    lode::BStr name;
    column->GetDBName(name.out());
    thicknessColumn = name.view();
  }
  // With force set and no table, creation fails with S_FALSE rather than E_SEQUENCE_OPERATIONS.
  if (!thicknessColumn.empty() || force)
    return LogSupplemental(CreateSupplementalColumns(table.get()), "TGeoColCondition.CheckConditionRulesResult");
  return Report(E_SEQUENCE_OPERATIONS,
                "TGeoColCondition.CheckConditionRulesResult. TrueThickness column not found. E_SEQUENCE_OPERATIONS.",
                lkError);
}

HRESULT TGeoColCondition::CreateSupplementalColumns(IGeoTable* table) {
  const ComPtr<IGeoTableEditor> editor = table ? ComPtr<IGeoTable>(table).As<IGeoTableEditor>() : nullptr;
  auto* core = table ? dynamic_cast<TTableCore*>(ComObject::FromInterface(table)) : nullptr;
  const std::u16string& dbName = GetColumnData().DBName;
  const std::u16string& name = Name();
  const struct {
    const char16_t* dbSuffix;
    const char16_t* nameSuffix;
  } derived[] = {{u"_len", u":Д"}, {u"_grade", u":С"}, {u"_metergrade", u":МП"}};
  std::vector<TTableCore::TNewColumn> missing;
  // For a column named k0 these are k0_len, k0_grade and k0_metergrade, each a double; only those
  // ColumnByName cannot find are queued.
  for (const auto& d : derived) {
    const std::u16string columnDb = dbName + d.dbSuffix;
    ComPtr<IGeoColumn> existing;
    if (editor && editor->ColumnByName(lode::BStr(columnDb).get(), existing.out()) == S_OK && existing) continue;
    missing.push_back({name + d.nameSuffix, columnDb, gtdDouble, ggColumn});
  }
  if (missing.empty()) return S_OK;
  // In one run: a failure leaves none of them half made.
  size_t failed = 0;
  if (!editor || !core || core->AddColumns(missing, failed) != S_OK) {
    // failed is clamped to the list so the message always names one of the missing columns, for
    // example the last of three when failed comes back as 3.
    SetLastError(Format("TGeoColCondition.CreateSupplementalColumns. Unable to create column %s",
                        {missing[std::min(failed, missing.size() - 1)].name}));
    return S_FALSE;
  }
  for (const TTableCore::TNewColumn& made : missing)
    LogInfo(Format("TGeoColCondition.CreateSupplementalColumns new %s %s", {made.dbName, made.name}));
  return S_OK;
}

ComPtr<TGeoColumnEditor> NewConditionColumnEditor(IQueryBuilder* connector, IGeoInterface* owner,
                                                  TGeoColumnData& data) {
  return MakeObject<TGeoColCondition>(connector, owner, data);
}

}  // namespace lode::engine

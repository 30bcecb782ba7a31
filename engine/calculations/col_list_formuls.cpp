#include "calculations/col_list_formuls.h"

#include <vector>

#include "calculations/computed_update.h"
#include "calculations/formula_guard.h"
#include "calculations/refresh_guard.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/object/factories.h"
#include "core/sql/identifier.h"
#include "core/sql/write_run.h"
#include "lodebase/columns.h"
#include "lodebase/projects.h"
#include "lodebase/ref.h"

namespace lode::engine {
namespace {

constexpr char kWho[] = "TGeoColListFormuls.RefreshColFormula";

bool HasTruePower(IGeoTable* table) {
  const int32_t n = table->Count();
  for (int32_t i = 0; i < n; ++i)
    if (table->GetItemGroup(i) == ggColTruePower) return true;
  return false;
}

// The table as the placement statement names it.
std::string Qualified(const std::string& table) {
  return table.find('.') == std::string::npos ? "public." + table : table;
}

// schema.table, each part a safe identifier.
bool IsSafeQualified(const std::string& name) {
  const size_t dot = name.find('.');
  return sql::IsSafeIdentifier(name.substr(0, dot)) && sql::IsSafeIdentifier(name.substr(dot + 1));
}

struct Item {
  int32_t num = 0;
  std::u16string formula;
};

}  // namespace

std::string PlacementSetList(const std::string& sampleTable, const std::string& inclinTable) {
  // d = |((RTAzimuth - azimuth + 540) mod 360) - 180| is the angle between the two
  // directions, 0..180, whatever side of north either lies on.
  const std::string x = "(s.rtazimuth - i.azimuth + 540)";
  const std::string wrapped = "abs(" + x + " - 360 * floor(" + x + " / 360) - 180)";
  // Every sample gets its placement, NULL where no station places it, and only the rows whose
  // placement changes are written.
  return "rtplacement = p.placement FROM " + sampleTable +
         " AS b LEFT JOIN (SELECT DISTINCT ON (s.id) s.id, CASE WHEN s.rtazimuth IS NULL THEN NULL "
         "WHEN " +
         wrapped + " < 90 THEN 0 ELSE 1 END AS placement FROM " + sampleTable + " AS s JOIN " + inclinTable +
         " AS i ON i.pid = s.pid AND i.depth IS NOT NULL AND i.azimuth IS NOT NULL WHERE s.col_from IS NOT NULL "
         "ORDER BY s.id, i.depth > s.col_from, CASE WHEN i.depth <= s.col_from THEN -i.depth ELSE i.depth END, i.id) "
         "AS p ON p.id = b.id WHERE a.id = b.id AND a.rtplacement IS DISTINCT FROM p.placement";
}

HRESULT TGeoColListFormuls::RefreshColFormula() {
  return GuardedRefresh(this, kWho, [&] {
    const TGeoColumnData& data = GetColumnData();
    LogInfo(Format("TGeoColListFormuls.RefreshColFormula %s.%s", {data.TableDBName, data.DBName}));
    ComPtr<IGeoTable> table;
    GetTable(table.out());
    // A project column has no data table: nothing to update.
    if (data.TableDBName.empty() || !table || !Connector())
      return Report(E_SEQUENCE_OPERATIONS, "TGeoColListFormuls.RefreshColFormula: ERROR update null", lkError);
    const bool placement = HasTruePower(table.get()) && data.DBName == u"rtplacement";
    return placement ? RefreshPlacement(table.get()) : RefreshFromItems(table.get());
  });
}

HRESULT TGeoColListFormuls::RefreshFromItems(IGeoTable* table) {
  const TGeoColumnData& data = GetColumnData();
  const std::string tableName = Utf8(data.TableDBName), column = Utf8(data.DBName);
  std::vector<Item> items;
  for (int32_t i = 0; i < data.Items.Count(); ++i) {
    IGeoColumnItem* item = data.Items.At(i);
    if (!item) continue;
    Item it;
    item->GetNum(&it.num);
    lode::BStr formula;
    item->GetFormula(formula.out());
    it.formula = formula.view();
    items.push_back(std::move(it));
  }
  // Every item is checked before anything changes, the clearing update included.
  const FormulaGuard guard(TableColumnNames(table));
  for (const Item& item : items) {
    if (const std::string why = guard.CheckExpression(Utf8(item.formula)); !why.empty()) {
      LogError(Format("%s: item %d refused: %s", {kWho, item.num, why}));
      return Finish(E_EXCEPT);
    }
  }
  std::u16string expression = u"CASE";
  std::vector<int32_t> nums;
  for (const Item& item : items) {
    expression += u" WHEN " + item.formula + u" THEN " + Utf16(IntToStr(item.num)) + u" ";
    nums.push_back(item.num);
  }
  expression += u"END";
  const std::u16string setList = data.DBName + u"=" + expression;
  const StatementCheck check = [&](std::string_view sql) {
    return guard.CheckListUpdate(sql, tableName, column, nums);
  };
  // No items make no statement ("CASE" straight followed by "END"), refused when the fill
  // runs as the database would; the clear goes back with it.
  if (items.empty()) return ClearAndFill(data.TableDBName, setList, check);
  // The CASE gives NULL where no item holds, so one UPDATE of the rows whose value changes
  // leaves what a clear and a fill would; the guard reads the statement as it is sent (an
  // item may break it only as a whole: a trailing comment, an unbalanced parenthesis).
  WriteRun run(Connector());
  return Finish(run.Finish(RunUpdate(Connector(), data.TableDBName, setList, check, kWho,
                                     ChangedRowsOnly(data.DBName, expression, data.TypeData))));
}

HRESULT TGeoColListFormuls::RefreshPlacement(IGeoTable* table) {
  const TGeoColumnData& data = GetColumnData();
  ComPtr<IGeoInterface> owner;
  table->GetOwner(owner.out());
  const ComPtr<IBorehole> borehole = owner ? owner.As<IBorehole>() : ComPtr<IBorehole>();
  if (!borehole)
    return Report(E_SEQUENCE_OPERATIONS,
                  "TGeoColListFormuls.RefreshColFormula: no borehole table. E_SEQUENCE_OPERATIONS", lkError);
  ComPtr<IGeoTables> children;
  if (borehole->GetChildTables(children.out()) != S_OK || !children)
    return Report(E_SEQUENCE_OPERATIONS, "TGeoColListFormuls.RefreshColFormula: no child tables. E_SEQUENCE_OPERATIONS",
                  lkError);
  int32_t inclinCount = 0;
  for (int32_t i = 0; i < children->Count(); ++i)
    if (children->GetItemGroup(i) == ggTableBoreholeInclin) ++inclinCount;
  if (inclinCount != 1)
    return Report(E_SEQUENCE_OPERATIONS,
                  "TGeoColListFormuls.RefreshColFormula: inclin absent or multiple inclin. E_SEQUENCE_OPERATIONS",
                  lkError);
  ComPtr<IGeoTable> child;
  borehole->ChildTableByGroup(ggTableBoreholeInclin, 0, child.out());
  const ComPtr<IBoreholeInclin> inclin = child ? child.As<IBoreholeInclin>() : ComPtr<IBoreholeInclin>();
  if (!inclin)
    return Report(E_SEQUENCE_OPERATIONS, "TGeoColListFormuls.RefreshColFormula: no inclin. E_SEQUENCE_OPERATIONS",
                  lkError);
  ComPtr<IGeoColumn> azimuth;
  if (inclin->ColumnByName(lode::BStr(u"azimuth").get(), azimuth.out()) != S_OK || !azimuth)
    return Report(E_SEQUENCE_OPERATIONS,
                  "TGeoColListFormuls.RefreshColFormula: no azimuth column. E_SEQUENCE_OPERATIONS", lkError);

  // The statement is the engine's own, from catalogue names only.
  lode::BStr inclinName;
  inclin->GetDBName(inclinName.out());
  const std::string samples = Qualified(Utf8(data.TableDBName)), inclinTable = Qualified(inclinName.utf8());
  if (!IsSafeQualified(samples) || !IsSafeQualified(inclinTable)) return Finish(E_EXCEPT);
  WriteRun run(Connector());
  return Finish(run.Finish(
      RunUpdate(Connector(), Utf16(samples + " AS a"), Utf16(PlacementSetList(samples, inclinTable)), nullptr, kWho)));
}

HRESULT TGeoColListFormuls::ClearAndFill(std::u16string_view table, std::u16string_view setList,
                                         const StatementCheck& check) {
  const TGeoColumnData& data = GetColumnData();
  WriteRun run(Connector());
  if (HRESULT r = RunUpdate(Connector(), data.TableDBName, data.DBName + u"=NULL", nullptr, kWho); r != S_OK) {
    r = run.Finish(r);
    return Report(r, "TGeoColListFormuls.RefreshColFormula: ERROR update null", lkError);
  }
  const HRESULT r = RunUpdate(Connector(), table, setList, check, kWho);
  return Finish(run.Finish(r));
}

HRESULT TGeoColListFormuls::Finish(HRESULT result) {
  if (result != E_EXCEPT) return result;
  return Report(E_SEQUENCE_OPERATIONS,
                Format("TGeoColListFormuls.RefreshColFormula. Calc error or wrong formula: %s. E_SEQUENCE_OPERATIONS",
                       {GetColumnData().Formula}),
                lkError);
}

ComPtr<TGeoColumnEditor> NewListFormulsColumnEditor(IQueryBuilder* connector, IGeoInterface* owner,
                                                    TGeoColumnData& data) {
  return MakeObject<TGeoColListFormuls>(connector, owner, data);
}

}  // namespace lode::engine

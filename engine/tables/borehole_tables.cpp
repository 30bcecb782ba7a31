// Borehole table kinds: the borehole list (20) and its inclinometry (21), samples (22),
// spot samples (23), danger zones (24) and geophysics (25).
#include <cmath>
#include <limits>

#include "core/base/conventions.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "core/object/factories.h"
#include "tables/inclin.h"
#include "tables/table_kinds.h"

namespace lode::engine {

namespace {

// A column's position in this array is the index the accessors pass to Text, Double and Triple:
// borehole_name is 0, x, y and z are 1 to 3, and col_length is 4.
constexpr KindColumn kBoreholeColumns[] = {
    Col(u"borehole_name", u"Имя скважины", gtdString, "URK"),
    Col(u"x", u"X", gtdDouble, "R"),
    Col(u"y", u"Y", gtdDouble, "R"),
    Col(u"z", u"Z", gtdDouble, "R"),
    Col(u"col_length", u"Длина", gtdDouble, "R"),
};
// Only inclinometry and samples are listed as the borehole's children; the other child kinds in
// this file have no entry here.
constexpr ChildKind kBoreholeChildren[] = {{u"инклинометрия скважин", ggTableBoreholeInclin},
                                           {u"пробы скважин", ggTableBoreholeSample}};
constexpr KindSpec kBorehole{kBoreholeColumns, false, kBoreholeChildren};

// Indices used by TBoreholeInclin: depth 1, azimuth 2, corner 3.
constexpr KindColumn kInclinColumns[] = {
    Col(u"borehole_name", u"Имя скважины", gtdString, "URK"),
    Col(u"depth", u"Глубина", gtdDouble, "URK"),
    Col(u"azimuth", u"Азимут", gtdDouble, "R"),
    Col(u"corner", u"Угол", gtdDouble, "R"),
};
constexpr KindSpec kInclin{kInclinColumns, true};

// Indices: sample_number 1, col_from 2, col_before 3, col_length 4. col_length is read from
// storage, while GetSampleLength computes a length from the trajectory instead.
constexpr KindColumn kSampleColumns[] = {
    Col(u"borehole_name", u"Имя скважины", gtdString, "URK"),
    Col(u"sample_number", u"Номер пробы", gtdString),
    Col(u"col_from", u"От", gtdDouble, "URK"),
    Col(u"col_before", u"До", gtdDouble, "URK"),
    Col(u"col_length", u"Длина", gtdDouble),
};
constexpr KindSpec kSample{kSampleColumns, true};

constexpr KindColumn kSpotColumns[] = {
    Col(u"borehole_name", u"Имя скважины", gtdString, "URK"),
    Col(u"sample_name", u"Номер пробы", gtdString),
    Col(u"col_from", u"От", gtdDouble, "URK"),
};
constexpr KindSpec kSpot{kSpotColumns, true};

// Built by a shared helper. TBoreholeDangerZone reads it by index, with the place number at 0 and
// borehole_name at 1.
constexpr auto kDangerColumns = DangerZoneColumns(u"borehole_name", u"Имя скважины");
constexpr KindSpec kDanger{kDangerColumns, true};

constexpr KindColumn kGeophysicsColumns[] = {
    Col(u"borehole_name", u"Имя скважины", gtdString, "URK"),
    Col(u"depth", u"Глубина", gtdDouble, "URK"),
    Col(u"meaning", u"Значение по замеру", gtdDouble, "", ggColMethodValue),
};
constexpr KindSpec kGeophysics{kGeophysicsColumns, true};

// Straight distance between two trajectory points, so a curved interval gives less than its
// difference in depth.
double Chord(const TInclinPoint& a, const TInclinPoint& b) { return std::hypot(b.X - a.X, b.Y - a.Y, b.Z - a.Z); }

class TBorehole final : public TTableKindT<IBorehole> {
 public:
  TBorehole(IQueryBuilder* connector, const catalogue::TTableData& data) : TTableKindT(connector, data, kBorehole) {}
  void ColBoreholeName(int32_t row, LbStr* name) override { Text(0, row, name); }
  void ColXYZ(int32_t row, double* x, double* y, double* z) override { Triple(1, 2, 3, row, x, y, z); }
  double ColLength(int32_t row) override { return Double(4, row); }
};

class TBoreholeInclin final : public TTableKindT<IBoreholeInclin> {
 public:
  TBoreholeInclin(IQueryBuilder* connector, const catalogue::TTableData& data)
      : TTableKindT(connector, data, kInclin) {}
  int32_t ColPID(int32_t row) override { return Pid(row); }
  void ColBoreholeName(int32_t row, LbStr* name) override { Text(0, row, name); }
  double ColCorner(int32_t row) override { return Double(3, row); }
  double ColAzimuth(int32_t row) override { return Double(2, row); }
  double ColDepth(int32_t row) override { return Double(1, row); }
  HRESULT RecalcAngle(uint8_t oldParam, uint8_t newParam) override {
    return GuardHr(this, "TBoreholeInclin.RecalcAngle", [&] { return Recalc(oldParam, newParam); });
  }

 private:
  HRESULT Recalc(uint8_t oldParam, uint8_t newParam) {
    // The stored angle from one "inclinangle" convention to another.
    const char16_t* expression = nullptr;
    // Both conventions are packed into one code, old * 10 + new: converting from 1 to 2 gives 12,
    // which stores 0 - CORNER. Equal pairs (0, 11, 22) and any other code fall to default, which
    // reports E_SEQUENCE_OPERATIONS and writes nothing.
    switch (oldParam * 10 + newParam) {
      case 1: expression = u"CORNER - 90"; break;
      case 2: expression = u"90 - CORNER"; break;
      case 10: expression = u"CORNER + 90"; break;
      case 12: expression = u"0 - CORNER"; break;
      case 20: expression = u"90 - CORNER"; break;
      case 21: expression = u"0 - CORNER"; break;
      default:
        return Report(E_SEQUENCE_OPERATIONS,
                      Format("TBoreholeInclin.RecalcAngle. Incorrect params. AOldParam: %d, ANewParam: %d. "
                             "E_SEQUENCE_OPERATIONS",
                             {static_cast<int>(oldParam), static_cast<int>(newParam)}),
                      lkError);
    }
    // One UPDATE over the whole table on a cloned statement, run inside the WriteRun. FinishRun
    // receives the commit result and gives the method's HRESULT.
    WriteRun run(Connector());
    StatementScope q = StatementScope::OnClone(Connector());
    q->SetTable(DBName());
    q->SetUpdateList(std::u16string(u"CORNER = ") + expression);
    // Rows without an angle stay NULL instead of being computed from NULL.
    q->SetWhereA("CORNER IS NOT NULL");
    q->PrepareUpdate();
    return FinishRun(run, q.Commit(), "RecalcAngle");
  }
};

class TBoreholeSample final : public TTableKindT<ISystemBoreholeSample> {
 public:
  TBoreholeSample(IQueryBuilder* connector, const catalogue::TTableData& data)
      : TTableKindT(connector, data, kSample) {}
  void ColBoreholeName(int32_t row, LbStr* name) override { Text(0, row, name); }
  void ColSampleNumber(int32_t row, LbStr* number) override { Text(1, row, number); }
  int32_t ColPID(int32_t row) override { return Pid(row); }
  double ColFrom(int32_t row) override { return Double(2, row); }
  double ColBefore(int32_t row) override { return Double(3, row); }
  double ColLength(int32_t row) override { return Double(4, row); }
  double GetSampleLength(int32_t row) override {
    // kNullDouble is the fallback handed to Guard; SampleLength also returns it on each of its own
    // failures.
    return Guard<double>(this, "TBoreholeSample.GetSampleLength", kNullDouble, [&] { return SampleLength(row); });
  }
  double GetSampleLengthCached(int32_t row, TCachedInclin* inclin) override {
    return Guard<double>(this, "TBoreholeSample.GetSampleLengthCached", kNullDouble, [&] {
      // A missing cache gives NaN, not kNullDouble. Otherwise no database work is done, and the
      // caller must have loaded inclin for this row's borehole, since the pid is never checked
      // against BoreholeID.
      if (!inclin) return std::numeric_limits<double>::quiet_NaN();
      return Chord(inclin->GetInclinPointCoord(ColFrom(row)), inclin->GetInclinPointCoord(ColBefore(row)));
    });
  }

 private:
  // Works without a cache. Each call sets filters on the owner borehole table and its inclinometry
  // child and runs two selects, so afterwards those tables hold only this borehole's rows. Any
  // missing interface, failed call or unexpected row gives kNullDouble.
  double SampleLength(int32_t row) {
    const double from = ColFrom(row), before = ColBefore(row);
    const int32_t pid = ColPID(row);
    ComPtr<IGeoInterface> owner;
    OwnerOut(owner.out());
    const auto borehole = owner.As<IBorehole>();
    const auto boreholeEditor = owner.As<ISystemTableEditor>();
    if (!borehole || !boreholeEditor) return kNullDouble;
    ComPtr<IGeoTables> children;
    ComPtr<IGeoTable> child;
    if (borehole->GetChildTables(children.out()) != S_OK ||
        children->TableByGroup(ggTableBoreholeInclin, 0, child.out()) != S_OK)
      return kNullDouble;
    const auto inclin = child.As<IBoreholeInclin>();
    const auto inclinEditor = child.As<ISystemTableEditor>();
    if (!inclin || !inclinEditor) return kNullDouble;

    // The sample's own borehole row, whatever the borehole table held selected before.
    ComPtr<IGeoFilter> filter;
    if (boreholeEditor->NewFilter(filter.out()) != S_OK) return kNullDouble;
    filter->SetFilterByInt(lode::BStr(u"ID").get(), pid);
    // Exactly one row, with id equal to pid, must come back, since the point lookups below are
    // given row 0.
    if (borehole->DBSetFilter(filter.get()) != S_OK || borehole->DBSelect() != S_OK || borehole->GetRowCount() != 1 ||
        borehole->GetRowID(0) != pid)
      return kNullDouble;
    if (inclinEditor->NewFilter(filter.out()) != S_OK) return kNullDouble;
    filter->SetFilterByFK(pid);
    // Stations come back ascending by depth before the point lookups read them.
    filter->SetSQLOrder(lode::BStr(u"depth ASC").get());
    if (inclin->DBSetFilter(filter.get()) != S_OK || inclin->DBSelect() != S_OK) return kNullDouble;

    TInclinPoint a, b;
    if (InclinPointCoord(0, borehole.get(), inclin.get(), from, &a.X, &a.Y, &a.Z) != S_OK ||
        InclinPointCoord(0, borehole.get(), inclin.get(), before, &b.X, &b.Y, &b.Z) != S_OK)
      return kNullDouble;
    return Chord(a, b);
  }
};

class TSampleSpotIntervals final : public TTableKindT<ISampleSpotIntervals> {
 public:
  TSampleSpotIntervals(IQueryBuilder* connector, const catalogue::TTableData& data)
      : TTableKindT(connector, data, kSpot) {}
  void ColBoreholeName(int32_t row, LbStr* name) override { Text(0, row, name); }
  void ColSampleName(int32_t row, LbStr* name) override { Text(1, row, name); }
  int32_t ColPID(int32_t row) override { return Pid(row); }
  double ColFrom(int32_t row) override { return Double(2, row); }
};

class TBoreholeDangerZone final : public TTableKindT<IBoreholeDangerZone> {
 public:
  TBoreholeDangerZone(IQueryBuilder* connector, const catalogue::TTableData& data)
      : TTableKindT(connector, data, kDanger) {}
  // The name sits at index 1 here, as index 0 holds the place number.
  void ColBoreholeName(int32_t row, LbStr* name) override { Text(1, row, name); }
  void ColPlaceStatus(int32_t row, LbStr* status) override { Text(8, row, status); }
  int32_t ColPID(int32_t row) override { return Pid(row); }
  int32_t ColPlaceNum(int32_t row) override { return Integer(0, row); }
  double ColFrom(int32_t row) override { return Double(2, row); }
  double ColBefore(int32_t row) override { return Double(3, row); }
  double ColRadiusDangerFrom(int32_t row) override { return Double(4, row); }
  double ColRadiusDangerBefore(int32_t row) override { return Double(5, row); }
  double ColRadiusWorkFrom(int32_t row) override { return Double(6, row); }
  double ColRadiusWorkBefore(int32_t row) override { return Double(7, row); }
};

class TBoreholeGeophysics final : public TTableKindT<IBoreholeGeophysics> {
 public:
  TBoreholeGeophysics(IQueryBuilder* connector, const catalogue::TTableData& data)
      : TTableKindT(connector, data, kGeophysics) {}
  void ColBoreholeName(int32_t row, LbStr* name) override { Text(0, row, name); }
  int32_t ColPID(int32_t row) override { return Pid(row); }
  double ColDepth(int32_t row) override { return Double(1, row); }
  double ColMeaning(int32_t row) override { return Double(2, row); }
};

}  // namespace

// Makes the object for any of the six borehole groups and returns true; for any other group it
// makes nothing and returns false.
bool MakeBoreholeKind(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data) {
  switch (data.Group) {
    case ggTableBorehole: MakeTable<TBorehole>(table, builder, data); return true;
    case ggTableBoreholeInclin: MakeTable<TBoreholeInclin>(table, builder, data); return true;
    case ggTableBoreholeSample: MakeTable<TBoreholeSample>(table, builder, data); return true;
    case ggTableSampleSpotIntervals: MakeTable<TSampleSpotIntervals>(table, builder, data); return true;
    case ggTableBoreholeDangerZone: MakeTable<TBoreholeDangerZone>(table, builder, data); return true;
    case ggTableBoreholeGeophysics: MakeTable<TBoreholeGeophysics>(table, builder, data); return true;
    default: return false;
  }
}

}  // namespace lode::engine

// Working table kinds: the working list (30), its samples (31) and spot samples (32).
#include "core/base/conventions.h"
#include "tables/table_kinds.h"

namespace lode::engine {

namespace {

constexpr KindColumn kWorkingColumns[] = {Col(u"production_name", u"Имя выработки", gtdString, "URK")};
constexpr ChildKind kWorkingChildren[] = {{u"пробы выработок", ggTableWorkingSample}};
constexpr KindSpec kWorking{kWorkingColumns, false, kWorkingChildren};

constexpr KindColumn kSampleColumns[] = {
    Col(u"production_name", u"Имя выработки", gtdString, "URK"),
    Col(u"sample_number", u"Номер пробы", gtdString),
    Col(u"x_begin", u"X начало", gtdDouble),
    Col(u"x_end", u"X конец", gtdDouble),
    Col(u"y_begin", u"Y начало", gtdDouble),
    Col(u"y_end", u"Y конец", gtdDouble),
    Col(u"z_begin", u"Z начало", gtdDouble),
    Col(u"z_end", u"Z конец", gtdDouble),
    Col(u"col_from", u"От", gtdDouble, "URK"),
    Col(u"col_before", u"До", gtdDouble, "URK"),
    // A point of the working's survey: a system column, so no foreign key is made for it.
    Col(u"anchor_point", u"Точка привязки", gtdInteger, "", ggColMPoint),
    Col(u"col_length", u"Длина", gtdDouble),
};
constexpr KindSpec kSample{kSampleColumns, true};

constexpr KindColumn kSpotColumns[] = {
    Col(u"production_name", u"Имя выработки", gtdString, "URK"),
    Col(u"sample_number", u"Номер пробы", gtdString),
    Col(u"col_from", u"От", gtdDouble, "URK"),
    Col(u"x", u"X", gtdDouble),
    Col(u"y", u"Y", gtdDouble),
    Col(u"z", u"Z", gtdDouble),
};
constexpr KindSpec kSpot{kSpotColumns, true};

class TWorking final : public TTableKindT<IWorking> {
 public:
  TWorking(IQueryBuilder* connector, const catalogue::TTableData& data) : TTableKindT(connector, data, kWorking) {}
  void ColProductionName(int32_t row, LbStr* name) override { Text(0, row, name); }
};

class TWorkingSample final : public TTableKindT<IWorkingSample> {
 public:
  TWorkingSample(IQueryBuilder* connector, const catalogue::TTableData& data) : TTableKindT(connector, data, kSample) {}
  void ColProductionName(int32_t row, LbStr* name) override { Text(0, row, name); }
  void ColSampleNumber(int32_t row, LbStr* number) override { Text(1, row, number); }
  int32_t ColPID(int32_t row) override { return Pid(row); }
  void ColXBeginEnd(int32_t row, double* begin, double* end) override { Pair(2, 3, row, begin, end); }
  void ColYBeginEnd(int32_t row, double* begin, double* end) override { Pair(4, 5, row, begin, end); }
  void ColZBeginEnd(int32_t row, double* begin, double* end) override { Pair(6, 7, row, begin, end); }
  double ColFrom(int32_t row) override { return Double(8, row); }
  double ColBefore(int32_t row) override { return Double(9, row); }
  int32_t ColAnchorPoint(int32_t row) override { return Integer(10, row); }
  double ColLength(int32_t row) override { return Double(11, row); }
  void ColReserved(int32_t, LbStr* text) override {
    if (text) *text = nullptr;
    GuardVoid(this, "TWorkingSample.ColReserved", [&] { SetOut(text, u""); });
  }

 private:
  void Pair(size_t a, size_t b, int32_t row, double* first, double* second) const {
    if (first) *first = Double(a, row);
    if (second) *second = Double(b, row);
  }
};

class TSampleSpotCoordinates final : public TTableKindT<ISampleSpotCoordinates> {
 public:
  TSampleSpotCoordinates(IQueryBuilder* connector, const catalogue::TTableData& data)
      : TTableKindT(connector, data, kSpot) {}
  void ColProductionName(int32_t row, LbStr* name) override { Text(0, row, name); }
  void ColSampleNumber(int32_t row, LbStr* number) override { Text(1, row, number); }
  int32_t ColPID(int32_t row) override { return Pid(row); }
  double ColFrom(int32_t row) override { return Double(2, row); }
  void ColXYZ(int32_t row, double* x, double* y, double* z) override { Triple(3, 4, 5, row, x, y, z); }
};

}  // namespace

bool MakeWorkingKind(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data) {
  switch (data.Group) {
    case ggTableWorking: MakeTable<TWorking>(table, builder, data); return true;
    case ggTableWorkingSample: MakeTable<TWorkingSample>(table, builder, data); return true;
    case ggTableSampleSpotCoordinates: MakeTable<TSampleSpotCoordinates>(table, builder, data); return true;
    default: return false;
  }
}

}  // namespace lode::engine

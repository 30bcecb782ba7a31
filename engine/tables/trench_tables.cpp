// Trench table kinds: the trench list (40), its pickets (41), samples (42), spot samples
// (43) and danger zones (44).
#include "core/base/conventions.h"
#include "tables/table_kinds.h"

namespace lode::engine {

namespace {

// The order of these entries is the column index that TTrench passes to its base helpers: 0 is the
// trench name and 1, 2, 3 are x, y, z. Inserting or moving an entry shifts what ColTrenchName and
// ColXYZ read.
constexpr KindColumn kTrenchColumns[] = {
    Col(u"trench_name", u"Номер траншеи", gtdString, "URK"),
    Col(u"x", u"X", gtdDouble, "R"),
    Col(u"y", u"Y", gtdDouble, "R"),
    Col(u"z", u"Z", gtdDouble, "R"),
};
// The trench list names two child kinds, pickets and samples. The spot-sample and danger-zone
// kinds below are not listed here.
constexpr ChildKind kTrenchChildren[] = {{u"пикеты траншеи", ggTableTrenchPicet},
                                         {u"пробы траншеи", ggTableTrenchSample}};
// The second field is false only in this spec. The four child specs in this file pass true and
// give no child list.
constexpr KindSpec kTrench{kTrenchColumns, false, kTrenchChildren};

constexpr KindColumn kPicketColumns[] = {
    Col(u"trench_name", u"Имя траншеи", gtdString, "URK"),
    Col(u"picket_number", u"Номер пикета", gtdString, "URK"),
    Col(u"x", u"X", gtdDouble, "R"),
    Col(u"y", u"Y", gtdDouble, "R"),
    Col(u"z", u"Z", gtdDouble, "R"),
};
// TTrenchPicet reads index 0 for the trench name, 1 for the picket number and 2, 3, 4 for x, y, z.
constexpr KindSpec kPicket{kPicketColumns, true};

// Indexes 2, 3 and 4 feed ColFrom, ColBefore and ColLength. Only the name, col_from and col_before
// carry the "URK" flags.
constexpr KindColumn kSampleColumns[] = {
    Col(u"trench_name", u"Имя траншеи", gtdString, "URK"),
    Col(u"sample_number", u"Номер пробы", gtdString),
    Col(u"col_from", u"От", gtdDouble, "URK"),
    Col(u"col_before", u"До", gtdDouble, "URK"),
    Col(u"col_length", u"Длина", gtdDouble),
};
constexpr KindSpec kSample{kSampleColumns, true};

// The second column is sample_name here, where kSample has sample_number. ColSampleName reads it
// at index 1 and ColFrom reads index 2.
constexpr KindColumn kSpotColumns[] = {
    Col(u"trench_name", u"Имя траншеи", gtdString, "URK"),
    Col(u"sample_name", u"Номер пробы", gtdString),
    Col(u"col_from", u"От", gtdDouble, "URK"),
};
constexpr KindSpec kSpot{kSpotColumns, true};

// The helper fixes this layout. TTrenchDangerZone assumes nine columns: an integer place number at
// 0, the trench name at 1, six doubles at 2..7 and the status text at 8.
constexpr auto kDangerColumns = DangerZoneColumns(u"trench_name", u"Имя траншеи");
constexpr KindSpec kDanger{kDangerColumns, true};

// Each accessor forwards the row together with a fixed column index into kTrenchColumns to the
// base readers.
class TTrench final : public TTableKindT<ITrench> {
 public:
  TTrench(IQueryBuilder* connector, const catalogue::TTableData& data) : TTableKindT(connector, data, kTrench) {}
  void ColTrenchName(int32_t row, LbStr* name) override { Text(0, row, name); }
  void ColXYZ(int32_t row, double* x, double* y, double* z) override { Triple(1, 2, 3, row, x, y, z); }
};

class TTrenchPicet final : public TTableKindT<ITrenchPicet> {
 public:
  TTrenchPicet(IQueryBuilder* connector, const catalogue::TTableData& data) : TTableKindT(connector, data, kPicket) {}
  void ColTrenchName(int32_t row, LbStr* name) override { Text(0, row, name); }
  void ColPicketNumber(int32_t row, LbStr* number) override { Text(1, row, number); }
  int32_t ColPID(int32_t row) override { return Pid(row); }
  void ColXYZ(int32_t row, double* x, double* y, double* z) override { Triple(2, 3, 4, row, x, y, z); }
};

class TTrenchSample final : public TTableKindT<ITrenchSample> {
 public:
  TTrenchSample(IQueryBuilder* connector, const catalogue::TTableData& data) : TTableKindT(connector, data, kSample) {}
  int32_t ColPID(int32_t row) override { return Pid(row); }
  void ColTrenchName(int32_t row, LbStr* name) override { Text(0, row, name); }
  void ColSampleNumber(int32_t row, LbStr* number) override { Text(1, row, number); }
  double ColFrom(int32_t row) override { return Double(2, row); }
  double ColBefore(int32_t row) override { return Double(3, row); }
  double ColLength(int32_t row) override { return Double(4, row); }
};

class TrenchSampleSpot final : public TTableKindT<ITrenchSampleSpot> {
 public:
  TrenchSampleSpot(IQueryBuilder* connector, const catalogue::TTableData& data) : TTableKindT(connector, data, kSpot) {}
  int32_t ColPID(int32_t row) override { return Pid(row); }
  void ColTrenchName(int32_t row, LbStr* name) override { Text(0, row, name); }
  void ColSampleName(int32_t row, LbStr* name) override { Text(1, row, name); }
  double ColFrom(int32_t row) override { return Double(2, row); }
};

class TTrenchDangerZone final : public TTableKindT<ITrenchDangerZone> {
 public:
  TTrenchDangerZone(IQueryBuilder* connector, const catalogue::TTableData& data)
      : TTableKindT(connector, data, kDanger) {}
  // The name sits at index 1 in this kind, not 0, because DangerZoneColumns puts the place number
  // first.
  void ColTrenchName(int32_t row, LbStr* name) override { Text(1, row, name); }
  void ColPlaceStatus(int32_t row, LbStr* status) override { Text(8, row, status); }
  int32_t ColPID(int32_t row) override { return Pid(row); }
  // Index 0 is read as an integer, unlike the double columns 2..7.
  int32_t ColPlaceNum(int32_t row) override { return Integer(0, row); }
  double ColFrom(int32_t row) override { return Double(2, row); }
  double ColBefore(int32_t row) override { return Double(3, row); }
  double ColRadiusDangerFrom(int32_t row) override { return Double(4, row); }
  double ColRadiusDangerBefore(int32_t row) override { return Double(5, row); }
  double ColRadiusWorkFrom(int32_t row) override { return Double(6, row); }
  double ColRadiusWorkBefore(int32_t row) override { return Double(7, row); }
};

}  // namespace

// Builds the table class that matches data.Group and returns true. For any group outside the five
// trench kinds it returns false and writes nothing to table.
bool MakeTrenchKind(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data) {
  switch (data.Group) {
    case ggTableTrench: MakeTable<TTrench>(table, builder, data); return true;
    case ggTableTrenchPicet: MakeTable<TTrenchPicet>(table, builder, data); return true;
    case ggTableTrenchSample: MakeTable<TTrenchSample>(table, builder, data); return true;
    case ggTableTrenchSampleSpot: MakeTable<TrenchSampleSpot>(table, builder, data); return true;
    case ggTableTrenchDangerZone: MakeTable<TTrenchDangerZone>(table, builder, data); return true;
    default: return false;
  }
}

}  // namespace lode::engine

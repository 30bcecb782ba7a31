// Working table kinds: the working list (30), its samples (31) and spot samples (32).
#include <array>
#include <charconv>

#include "core/base/conventions.h"
#include "core/base/kernellogger.h"
#include "lode/ascii.h"
#include "tables/local_grid.h"
#include "tables/table_kinds.h"

namespace lode::engine {

namespace {

// TWorking reads its only column, index 0, as the production name.
constexpr KindColumn kWorkingColumns[] = {Col(u"production_name", u"Имя выработки", gtdString, "URK")};
constexpr ChildKind kWorkingChildren[] = {{u"пробы выработок", ggTableWorkingSample}};
// The working list declares one child kind, its samples. The spot-sample kind (kSpot) is not
// listed as a child.
constexpr KindSpec kWorking{kWorkingColumns, false, kWorkingChildren};

// Entry positions are the indexes TWorkingSample uses. The coordinates are interleaved at 2..7 as
// x begin, x end, y begin and so on, so Pair(2, 3) yields the x pair, Pair(4, 5) the y pair and
// Pair(6, 7) the z pair.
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

// TSampleSpotCoordinates reads col_from at index 2 and x, y, z at indexes 3, 4, 5.
constexpr KindColumn kSpotColumns[] = {
    Col(u"production_name", u"Имя выработки", gtdString, "URK"),
    Col(u"sample_number", u"Номер пробы", gtdString),
    Col(u"col_from", u"От", gtdDouble, "URK"),
    Col(u"x", u"X", gtdDouble),
    Col(u"y", u"Y", gtdDouble),
    Col(u"z", u"Z", gtdDouble),
};
constexpr KindSpec kSpot{kSpotColumns, true};

// The two points of a working sample, in the order the catalogue of coordinate columns
// lists them.
constexpr std::array<std::u16string_view, 6> kPointColumns = {u"x_begin", u"x_end",   u"y_begin",
                                                              u"y_end",   u"z_begin", u"z_end"};
// Both arrays use the same axis order, so a name's position in either array is its axis: 0 for x,
// 1 for y, 2 for z.
constexpr std::array<std::u16string_view, 3> kBegin = {u"x_begin", u"y_begin", u"z_begin"};
constexpr std::array<std::u16string_view, 3> kEnd = {u"x_end", u"y_end", u"z_end"};

// 0 for a column of the begin point, 1 of the end point, -1 for any other; axis 0..2.
int PointOf(std::u16string_view name, int* axis = nullptr) {
  // Matching is case-insensitive. For example, "Y_End" lowers to "y_end", which equals kEnd[1], so
  // axis becomes 1 and the result is 1.
  const std::u16string lower = UnicodeLower(name);
  for (int a = 0; a < 3; ++a) {
    if (lower == kBegin[a] || lower == kEnd[a]) {
      if (axis) *axis = a;
      return lower == kBegin[a] ? 0 : 1;
    }
  }
  // A name that is none of the six columns leaves axis unwritten.
  return -1;
}

// A number written with separator; false for anything else (empty, "NULL").
bool ReadNumber(std::u16string_view text, char16_t separator, double& value) {
  // The separator is replaced with '.' before parsing. With ',' as separator, " 12,5 " becomes "
  // 12.5 ", is trimmed to "12.5" and parses to 12.5.
  std::string s = Utf8(text);
  for (char& c : s)
    if (c == static_cast<char>(separator)) c = '.';
  const std::string_view t = TrimBlanks(s);
  const auto r = std::from_chars(t.data(), t.data() + t.size(), value);
  // The result is true only when the whole trimmed text is consumed. "12.5x" stops at 'x' and
  // returns false, and an empty string returns false.
  return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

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
  // Ignores the row. It clears the output first, then sets it to the empty string inside
  // GuardVoid.
  void ColReserved(int32_t, LbStr* text) override {
    if (text) *text = nullptr;
    GuardVoid(this, "TWorkingSample.ColReserved", [&] { SetOut(text, u""); });
  }

  // ---- the begin and end points in the local grid ----
  bool IsCoordColumn(std::u16string_view name) override { return PointOf(name) >= 0; }
  // The column list is loaded before it is read. The search here is exact-case, unlike PointOf,
  // and all six point columns must be present.
  bool HasCoordColumns() override {
    EnsureLoaded();
    const auto& names = ColumnNames();
    for (std::u16string_view column : kPointColumns)
      if (std::find(names.begin(), names.end(), column) == names.end()) return false;
    return true;
  }
  // Any column of a point maps to that point's whole triple; for example, "z_end" gives x_end,
  // y_end, z_end. Other names return S_FALSE and leave x, y, z unchanged.
  HRESULT GetCoordColumns(std::u16string_view name, std::u16string& x, std::u16string& y, std::u16string& z) override {
    const int point = PointOf(name);
    if (point < 0) return S_FALSE;
    const auto& triple = point == 0 ? kBegin : kEnd;
    x = triple[0];
    y = triple[1];
    z = triple[2];
    return S_OK;
  }
  // All six values of the row are read before the name is checked, even when the name turns out
  // not to be a point column.
  HRESULT GetRowCoords(std::u16string_view name, int32_t row, TGeoPoint& point) override {
    TGeoPoint begin, end;
    ColXBeginEnd(row, &begin.X, &end.X);
    ColYBeginEnd(row, &begin.Y, &end.Y);
    ColZBeginEnd(row, &begin.Z, &end.Z);
    const int which = PointOf(name);
    if (which < 0) return S_FALSE;
    point = which == 0 ? begin : end;
    return S_OK;
  }
  // The separator is fixed at '.'. For each axis, the first pair whose lowercased name matches
  // decides the value. A matching but unparseable value, or no match at all, gives kNullDouble. A
  // name outside the point columns returns E_EMPTY_LIST.
  HRESULT GetListCoords(std::u16string_view name, const TNameValues& row, TGeoPoint& point) override {
    const int which = PointOf(name);
    if (which < 0) return E_EMPTY_LIST;
    const auto& triple = which == 0 ? kBegin : kEnd;
    auto value = [&](std::u16string_view wanted) {
      for (const auto& [n, v] : row) {
        double d = 0;
        if (UnicodeLower(n) == wanted) return ReadNumber(v, u'.', d) ? d : kNullDouble;
      }
      return kNullDouble;
    };
    point = {value(triple[0]), value(triple[1]), value(triple[2])};
    return S_OK;
  }
  // Returns the X, Y or Z of point by the name's axis; for example, "y_begin" returns point.Y.
  double CoordOfPoint(std::u16string_view name, const TGeoPoint& point) override {
    int axis = 0;
    if (PointOf(name, &axis) < 0) return kNullDouble;
    return axis == 0 ? point.X : axis == 1 ? point.Y : point.Z;
  }
  // Gives a one-hot mask on the name's axis; for example, "z_end" gives {0, 0, 1}. A
  // non-coordinate name gives all zeros.
  void CoordMask(TGeoPoint& mask, std::u16string_view name) override {
    int axis = -1;
    if (PointOf(name, &axis) < 0) axis = -1;
    mask = {axis == 0 ? 1.0 : 0.0, axis == 1 ? 1.0 : 0.0, axis == 2 ? 1.0 : 0.0};
  }
  // Both points of one staged row from the local grid to world coordinates. The values
  // change only when every step succeeded.
  HRESULT RecalcCoordsInValues(const std::vector<std::u16string>& names, std::vector<std::u16string>& values,
                               char16_t decimalSeparator, std::u16string& msg) override {
    // Cleared first, so a successful call leaves msg empty.
    msg.clear();
    std::array<size_t, 6> at{};  // in the order of kPointColumns
    for (size_t c = 0; c < kPointColumns.size(); ++c) {
      // Every point column must be found in names at an index that also exists in values.
      // Otherwise the call fails before anything is converted.
      const int32_t i = IndexOfString(names, kPointColumns[c], true);
      if (i < 0 || static_cast<size_t>(i) >= values.size()) {
        msg = Utf16(Format("Отсутствует столбец %s", {kPointColumns[c]}));
        LogError(Format("Missing column %s, E_SEQUENCE_OPERATIONS", {kPointColumns[c]}));
        return E_SEQUENCE_OPERATIONS;
      }
      at[c] = static_cast<size_t>(i);
    }
    // The call fails unless the project's grid parameters load with S_OK and report no missing
    // names.
    TCoordParams grid;
    std::u16string missing;
    if (GetProjectCoordParams(grid, missing) != S_OK || !missing.empty()) {
      msg = u"Некорректные параметры пересчёта координат";
      LogError("Incorrect recalc coord params, E_SEQUENCE_OPERATIONS");
      return E_SEQUENCE_OPERATIONS;
    }
    std::vector<std::u16string> converted = values;
    // SqlNumber output uses '.', which is swapped for the caller's separator so the text matches
    // the convention ReadNumber parses.
    auto write = [&](double v) {
      std::u16string text = Utf16(SqlNumber(v));
      for (char16_t& ch : text)
        if (ch == u'.') ch = decimalSeparator;
      return text;
    };
    // x, y per point: begin (0, 2), end (1, 3); a point without a plan position stays.
    for (const auto [ix, iy] : {std::pair{at[0], at[2]}, std::pair{at[1], at[3]}}) {
      double x = 0, y = 0;
      // If only one half is given, msg gets the name of the missing column. For example, begin x
      // "10,5" with an empty begin y sets msg to "y_begin", with no log line.
      const bool hasX = ReadNumber(values[ix], decimalSeparator, x), hasY = ReadNumber(values[iy], decimalSeparator, y);
      if (!hasX && !hasY) continue;
      if (!hasX || !hasY) {
        msg = hasX ? names[iy] : names[ix];  // the half of the plan position that is missing
        return E_SEQUENCE_OPERATIONS;
      }
      // z goes in as 0 and world.Z is discarded, so the z columns keep their staged text.
      const TGeoPoint world = LocalToWorld(grid, x, y, 0);
      converted[ix] = write(world.X);
      converted[iy] = write(world.Y);
    }
    values = std::move(converted);
    return S_OK;
  }

 private:
  // A null output pointer skips reading that column.
  void Pair(size_t a, size_t b, int32_t row, double* first, double* second) const {
    if (first) *first = Double(a, row);
    if (second) *second = Double(b, row);
  }
};

// This is the spot-sample kind of a working. Its accessors read the kSpot indexes.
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

// Builds the class for the three working kinds and returns true. Any other group returns false and
// writes nothing to table.
bool MakeWorkingKind(IGeoTable** table, IQueryBuilder* builder, const catalogue::TTableData& data) {
  switch (data.Group) {
    case ggTableWorking: MakeTable<TWorking>(table, builder, data); return true;
    case ggTableWorkingSample: MakeTable<TWorkingSample>(table, builder, data); return true;
    case ggTableSampleSpotCoordinates: MakeTable<TSampleSpotCoordinates>(table, builder, data); return true;
    default: return false;
  }
}

}  // namespace lode::engine

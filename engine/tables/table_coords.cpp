// The table editor's coordinate columns X, Y and Z and the project's local grid.
#include <algorithm>
#include <charconv>

#include "core/base/conventions.h"
#include "core/geoarray/geoarray.h"
#include "lode/ascii.h"
#include "lodebase/projects.h"
#include "tables/table_editor.h"

namespace lode::engine {

namespace {

// True only for a one-character name that is the upper-case letter or its lower-case form; letter
// must be given upper case, since the lower case is reached by adding the case offset. Is(u"x",
// u'X') is true, Is(u"xy", u'X') is false.
bool Is(std::u16string_view name, char16_t letter) {
  return name.size() == 1 && (name[0] == letter || name[0] == letter + (u'a' - u'A'));
}

// A number written with separator; false for anything else (an empty text, "NULL").
bool ParseNumber(std::u16string_view text, char16_t separator, double& value) {
  // The separator is swapped for a dot, blanks are trimmed, and from_chars must use up the whole
  // text: with ',' as separator "12,5" gives 12.5, while "12,5m" is refused.
  std::string s = Utf8(text);
  for (char& c : s)
    if (c == static_cast<char>(separator)) c = '.';
  const std::string_view t = TrimBlanks(s);
  if (t.empty()) return false;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), value);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// The first name matching the letter in either case wins; -1 when none does.
int IndexOfName(const std::vector<std::u16string>& names, char16_t letter) {
  for (size_t i = 0; i < names.size(); ++i)
    if (Is(names[i], letter)) return static_cast<int>(i);
  return -1;
}

}  // namespace

bool TTableCore::IsCoordColumn(std::u16string_view name) { return Is(name, u'X') || Is(name, u'Y') || Is(name, u'Z'); }

// Loads first so the names reflect the stored columns; only the exact lower-case names count.
bool TTableCore::HasCoordColumns() {
  EnsureLoaded();
  const auto& names = ColumnNames();
  auto has = [&](const char16_t* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  return has(u"x") && has(u"y") && has(u"z");
}

// Any of the three letters yields the same lower-case trio; for other names the outputs are left
// untouched.
HRESULT TTableCore::GetCoordColumns(std::u16string_view name, std::u16string& x, std::u16string& y, std::u16string& z) {
  if (!IsCoordColumn(name)) return S_FALSE;
  x = u"x";
  y = u"y";
  z = u"z";
  return S_OK;
}

// E_EMPTY_LIST for a name that is not a coordinate, E_SEQUENCE_OPERATIONS when any of the three
// columns is missing or has no values.
HRESULT TTableCore::GetRowCoords(std::u16string_view name, int32_t row, TGeoPoint& point) {
  std::u16string xn, yn, zn;
  if (GetCoordColumns(name, xn, yn, zn) != S_OK) return E_EMPTY_LIST;
  TGeoArray* x = GetColumnValues(xn);
  TGeoArray* y = GetColumnValues(yn);
  TGeoArray* z = GetColumnValues(zn);
  if (!x || !y || !z) return E_SEQUENCE_OPERATIONS;
  point = {GeoArrayAsFloat(*x, row), GeoArrayAsFloat(*y, row), GeoArrayAsFloat(*z, row)};
  return S_OK;
}

HRESULT TTableCore::GetListCoords(std::u16string_view name, const TNameValues& row, TGeoPoint& point) {
  std::u16string xn, yn, zn;
  if (GetCoordColumns(name, xn, yn, zn) != S_OK) return E_EMPTY_LIST;
  // Names are matched lower-cased and the first match decides; a missing or unparseable value
  // gives kNullDouble.
  auto value = [&](const std::u16string& wanted) {
    for (const auto& [n, v] : row) {
      double d = 0;
      if (UnicodeLower(n) == wanted) return ParseNumber(v, u'.', d) ? d : kNullDouble;
    }
    return kNullDouble;
  };
  point = {value(xn), value(yn), value(zn)};
  return S_OK;
}

double TTableCore::CoordOfPoint(std::u16string_view name, const TGeoPoint& point) {
  if (Is(name, u'X')) return point.X;
  if (Is(name, u'Y')) return point.Y;
  if (Is(name, u'Z')) return point.Z;
  return kNullDouble;
}

// "y" gives the mask {0, 1, 0}; a name that is not a coordinate gives all zeros.
void TTableCore::CoordMask(TGeoPoint& mask, std::u16string_view name) {
  mask = {Is(name, u'X') ? 1.0 : 0.0, Is(name, u'Y') ? 1.0 : 0.0, Is(name, u'Z') ? 1.0 : 0.0};
}

HRESULT TTableCore::RecalcCoordsInValues(const std::vector<std::u16string>& names, std::vector<std::u16string>& values,
                                         char16_t decimalSeparator, std::u16string& msg) {
  msg.clear();
  const int ix = IndexOfName(names, u'X'), iy = IndexOfName(names, u'Y'), iz = IndexOfName(names, u'Z');
  // Values are left as they are unless all three coordinate names are present and each has a value
  // slot.
  if (ix < 0 || iy < 0 || iz < 0 || static_cast<size_t>(std::max({ix, iy, iz})) >= values.size()) return S_OK;
  double x = 0, y = 0, z = 0;
  const bool hasX = ParseNumber(values[ix], decimalSeparator, x), hasY = ParseNumber(values[iy], decimalSeparator, y);
  const bool hasZ = ParseNumber(values[iz], decimalSeparator, z);
  // A point without a plan position stays as it is: NULL stays NULL.
  if (!hasX && !hasY) return S_OK;
  // Exactly one of X and Y parsed: msg names the missing one, e.g. a value for X only gives "y".
  if (!hasX || !hasY) {
    msg = hasX ? u"y" : u"x";
    return E_SEQUENCE_OPERATIONS;
  }
  TCoordParams p;
  GetProjectCoordParams(p, msg);
  // A non-empty msg lists project parameters that could not be had.
  if (!msg.empty()) return E_SEQUENCE_OPERATIONS;
  // An unparsed Z counts as 0 for the conversion; only X and Y are written back, so Z keeps its
  // text.
  const TGeoPoint world = LocalToWorld(p, x, y, hasZ ? z : 0);
  // Written back with the caller's separator, so the values keep the format they came in.
  auto write = [&](double v) {
    std::u16string text = Utf16(SqlNumber(v));
    for (char16_t& c : text)
      if (c == u'.') c = decimalSeparator;
    return text;
  };
  values[ix] = write(world.X);
  values[iy] = write(world.Y);
  return S_OK;
}

// With no project: S_FALSE and an empty msg. With no project parameters: S_OK, and msg lists the
// ones needed.
HRESULT TTableCore::GetProjectCoordParams(TCoordParams& params, std::u16string& msg) {
  msg.clear();
  ComPtr<IGeoProject> project;
  if (Self()->GetProject(project.out()) != S_OK || !project) return S_FALSE;
  ComPtr<IGeoParams> projectParams;
  if (project->GetParams(projectParams.out()) != S_OK || !projectParams) {
    msg = u"xgeo, ygeo, xmin, ymin, azimuth";
    return S_OK;
  }
  ReadCoordParams(projectParams.get(), params, msg);
  return S_OK;
}

// Points at the column's own values, not a copy; nullptr when the column is not found or gives no
// editor.
TGeoArray* TTableCore::GetColumnValues(std::u16string_view name) {
  ComPtr<IGeoColumn> column;
  if (ColumnNamed(name, column.out()) != S_OK || !column) return nullptr;
  auto editor = column.As<ISystemColumnEditor>();
  return editor ? &editor->GetValues() : nullptr;
}

}  // namespace lode::engine

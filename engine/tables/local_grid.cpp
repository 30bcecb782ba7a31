/*
 * Converts points, and SQL column expressions, between world coordinates and a project's local
 * grid. ReadCoordParams fills a TCoordParams from an IGeoParams, and WorldToLocal, LocalToWorld
 * and LocalExpressions take that struct. For the same parameters, LocalToWorld undoes
 * WorldToLocal: it rotates back by the azimuth, and it reads the swapped letters when Axis is set.
 * LocalExpressions writes the WorldToLocal arithmetic as SQL text, so a query can return local
 * values.
 */
#include "tables/local_grid.h"

#include <charconv>
#include <cmath>
#include <numbers>

#include "core/base/text.h"
#include "lode/bstr.h"
#include "lodebase/columns.h"

namespace lode::engine {

void ReadCoordParams(IGeoParams* params, TCoordParams& coords, std::u16string& msg) {
  msg.clear();
  // With no params object, msg stays empty and every field of coords keeps its value.
  if (!params) return;
  std::u16string missing;
  // Stores the number only when GetFloat gives S_OK. Otherwise the field keeps its value and the
  // name is added to the missing list.
  auto number = [&](const char16_t* name, double& field) {
    double value = 0;
    if (params->GetFloat(lode::BStr(name).get(), &value) == S_OK) {
      field = value;
      return;
    }
    if (!missing.empty()) missing += u", ";
    missing += name;
  };
  number(u"xgeo", coords.XGeo);
  number(u"ygeo", coords.YGeo);
  number(u"xmin", coords.XMin);
  number(u"ymin", coords.YMin);
  bool axis = false;
  // Axis is true only when the read succeeds and the value is true. A missing or unreadable "axis"
  // gives false.
  coords.Axis = params->GetBoolean(lode::BStr(u"axis").get(), &axis) == S_OK && axis;
  number(u"azimuth", coords.Azimuth);
  msg = std::move(missing);
}

namespace {
double Radians(double degrees) { return degrees * std::numbers::pi / 180.0; }
}  // namespace

TGeoPoint WorldToLocal(const TCoordParams& p, double x, double y, double z) {
  const double a = Radians(p.Azimuth), c = std::cos(a), s = std::sin(a);
  const double u = x - p.XGeo, v = y - p.YGeo;
  // Rotates the offset from (XGeo, YGeo) by the azimuth. For 90°, cos is about 0 and sin is 1, so
  // u=1, v=0 gives first=-1 and second=1.
  const double first = v * c - u * s, second = v * s + u * c;
  // With Axis set, the rotated offsets swap letters: second lands in X on top of YMin, and first
  // lands in Y on top of XMin.
  if (p.Axis) return {p.YMin + second, p.XMin + first, z};
  return {p.XMin + first, p.YMin + second, z};
}

TGeoPoint LocalToWorld(const TCoordParams& p, double x, double y, double z) {
  const double a = Radians(p.Azimuth), c = std::cos(a), s = std::sin(a);
  // The offsets along the two rotated axes, whichever local letter holds them.
  const double first = p.Axis ? y - p.XMin : x - p.XMin;
  const double second = p.Axis ? x - p.YMin : y - p.YMin;
  // The inverse rotation. Substituting the WorldToLocal offsets gives back XGeo+u and YGeo+v,
  // because cos²+sin² is 1.
  return {p.XGeo + second * c - first * s, p.YGeo + second * s + first * c, z};
}

std::string SqlNumber(double value) {
  char buf[64];
  // to_chars without a format argument writes the shortest text that round-trips, and it ignores
  // the locale.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

TLocalExpressions LocalExpressions(const TCoordParams& p, std::string_view x, std::string_view y) {
  // The world-to-local formulas over the columns: first = (y-YGeo)cos a - (x-XGeo)sin a,
  // second = (y-YGeo)sin a + (x-XGeo)cos a.
  const std::string a = SqlNumber(Radians(p.Azimuth));
  // The angle goes in as a radian literal, and the SQL cos and sin are evaluated on it.
  const std::string v = Format("(%s-%s)", {y, SqlNumber(p.YGeo)});
  const std::string u = Format("(%s-%s)", {x, SqlNumber(p.XGeo)});
  const std::string first = Format("(%s*cos(%s)-%s*sin(%s))", {v, a, u, a});
  const std::string second = Format("(%s*sin(%s)+%s*cos(%s))", {v, a, u, a});
  const std::string xMin = SqlNumber(p.XMin), yMin = SqlNumber(p.YMin);
  // The same letter swap as WorldToLocal, so the SQL results match the point conversion.
  if (p.Axis) return {"(" + yMin + "+" + second + ")", "(" + xMin + "+" + first + ")"};
  return {"(" + xMin + "+" + first + ")", "(" + yMin + "+" + second + ")"};
}

}  // namespace lode::engine

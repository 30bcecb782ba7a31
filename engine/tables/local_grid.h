// The project's local grid: a rotated, shifted (and possibly axis-swapped) frame in which a
// client may read and write coordinates while the tables keep world coordinates. Pure
// arithmetic and SQL texts; the table editor reads the parameters and applies them.
#pragma once

#include <string>
#include <string_view>

struct IGeoParams;

namespace lode::engine {

struct TGeoPoint {
  double X = 0, Y = 0, Z = 0;
};

// The coordinate parameters of a project ("xgeo", "ygeo", "azimuth" in degrees, "xmin",
// "ymin", "axis").
struct TCoordParams {
  double XGeo = 0, YGeo = 0, Azimuth = 0, XMin = 0, YMin = 0;
  bool Axis = false;
};

// Reads the parameters; msg gets the names of the numbers that are missing, joined by
// ", " in the order xgeo, ygeo, xmin, ymin, azimuth (empty when all were read). A missing
// "axis" is false and not reported. Fields that cannot be read keep their values.
void ReadCoordParams(IGeoParams* params, TCoordParams& coords, std::u16string& msg);

TGeoPoint WorldToLocal(const TCoordParams& p, double x, double y, double z);
TGeoPoint LocalToWorld(const TCoordParams& p, double x, double y, double z);

// A number as SQL text at full precision: the shortest text that reads back as the same
// double, with "." whatever the locale.
std::string SqlNumber(double value);

// The SQL expressions of the local X and Y over the stored world columns x and y (names
// as the caller gives them, already checked), numbers at full precision, each in
// parentheses so that it can stand wherever the column stood.
struct TLocalExpressions {
  std::string X, Y;
};
TLocalExpressions LocalExpressions(const TCoordParams& p, std::string_view x, std::string_view y);

}  // namespace lode::engine

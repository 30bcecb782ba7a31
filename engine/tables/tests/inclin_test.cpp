// Borehole trajectories over hand-made stations: points, directions and angle conventions,
// against courses worked out here from the geometry of a straight line.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tables/inclin.h"

namespace lode::engine {
namespace {

// A straight course of length l at angle a from the downward vertical, azimuth az from
// north (+Y) towards east (+X), with Z up.
TInclinPoint Course(double l, double a, double az) {
  const double ra = a * std::numbers::pi / 180, raz = az * std::numbers::pi / 180;
  return {l * std::sin(ra) * std::sin(raz), l * std::sin(ra) * std::cos(raz), -l * std::cos(ra)};
}

TInclinPoint Sum(std::initializer_list<TInclinPoint> parts) {
  TInclinPoint p;
  for (const auto& q : parts) {
    p.X += q.X;
    p.Y += q.Y;
    p.Z += q.Z;
  }
  return p;
}

// Convention 0 angles written as a project of convention stores them.
double Stored(double fromVertical, int32_t convention) {
  return convention == 1 ? fromVertical - 90 : convention == 2 ? 90 - fromVertical : fromVertical;
}

TInclinData Stations(const TInclinData& conv0, int32_t convention) {
  TInclinData rows;
  for (const auto& r : conv0) rows.push_back({r.Depth, r.Azimuth, Stored(r.Angle, convention)});
  return rows;
}

void ExpectPoint(const TInclinPoint& expected, const TInclinPoint& actual, const std::string& what) {
  EXPECT_NEAR(expected.X, actual.X, 1e-9) << what;
  EXPECT_NEAR(expected.Y, actual.Y, 1e-9) << what;
  EXPECT_NEAR(expected.Z, actual.Z, 1e-9) << what;
}

const TInclinPoint kCollar{100, 200, 300};

struct PointCase {
  std::string name;
  TInclinData stations;  // angles in convention 0
  double l;
  TInclinPoint offset;  // from the collar
};

// Down to 10, east level to 20, then 45 degrees north.
const TInclinData kCurving = {{0, 0, 0}, {10, 90, 90}, {20, 0, 45}};
// Level: north from the collar to 20, east to 30, then straight down.
const TInclinData kFirstAtTen = {{10, 0, 90}, {20, 90, 90}, {30, 0, 0}};

const std::vector<PointCase>& PointCases() {
  static const std::vector<PointCase> cases = {
      {"vertical", {{0, 0, 0}}, 25, Course(25, 0, 0)},
      {"vertical at depth 0 is the collar", {{0, 0, 0}, {10, 0, 0}}, 0, {0, 0, 0}},
      {"inclined 90/90", {{0, 90, 90}}, 10, {10, 0, 0}},
      {"one station at 5, l = 10", {{5, 30, 60}}, 10, Course(10, 60, 30)},
      {"curving, at a station", kCurving, 10, Course(10, 0, 0)},
      {"curving, between stations", kCurving, 15, Sum({Course(10, 0, 0), Course(5, 90, 90)})},
      {"curving, at the last station", kCurving, 20, Sum({Course(10, 0, 0), Course(10, 90, 90)})},
      // Past the last station the line of the last course goes on (row n-2's direction).
      {"curving, beyond the last", kCurving, 26, Sum({Course(10, 0, 0), Course(16, 90, 90)})},
      // The collar is depth 0; above the first station the hole runs in its direction.
      {"above the first station", kFirstAtTen, 4, Course(4, 90, 0)},
      {"first station at 10, reached", kFirstAtTen, 10, Course(10, 90, 0)},
      {"first station at 10, below it", kFirstAtTen, 15, Course(15, 90, 0)},
      {"first station at 10, second course", kFirstAtTen, 25, Sum({Course(20, 90, 0), Course(5, 90, 90)})},
  };
  return cases;
}

TEST(Trajectory, PointsInEveryAngleConvention) {
  for (int32_t convention = 0; convention <= 2; ++convention)
    for (const auto& c : PointCases()) {
      const TInclinPoint expected{kCollar.X + c.offset.X, kCollar.Y + c.offset.Y, kCollar.Z + c.offset.Z};
      const std::string what = c.name + ", convention " + std::to_string(convention);
      ExpectPoint(expected, TrajectoryPoint(kCollar, Stations(c.stations, convention), convention, c.l), what);

      TCachedInclin cached;
      cached.X = kCollar.X;
      cached.Y = kCollar.Y;
      cached.Z = kCollar.Z;
      cached.StoredConvention = convention;
      cached.Rows = Stations(c.stations, convention);
      ExpectPoint(expected, cached.GetInclinPointCoord(c.l), what + " (cached)");
    }
}

TEST(Trajectory, VerticalHoleAsEachConventionStoresIt) {
  // Straight down is 0, -90 and 90 as stored.
  for (const auto& [convention, stored] : std::vector<std::pair<int32_t, double>>{{0, 0}, {1, -90}, {2, 90}}) {
    const TInclinPoint p = TrajectoryPoint(kCollar, {{0, 45, stored}, {50, 45, stored}}, convention, 30);
    ExpectPoint({100, 200, 270}, p, "convention " + std::to_string(convention));
  }
}

TEST(Trajectory, NearVerticalStationsDoNotZigZagInConventionOne) {
  // Two stations one degree off vertical, azimuths 0 and 120: a 10 m sample is 10 m long.
  const TInclinData rows = {{0, 0, Stored(1, 1)}, {10, 120, Stored(1, 1)}, {20, 120, Stored(1, 1)}};
  const TInclinPoint a = TrajectoryPoint(kCollar, rows, 1, 5), b = TrajectoryPoint(kCollar, rows, 1, 15);
  const double chord = std::hypot(b.X - a.X, b.Y - a.Y, b.Z - a.Z);
  EXPECT_NEAR(chord, 10, 0.01);
}

TEST(Trajectory, UndefinedPoints) {
  const TInclinData rows = {{0, 0, 0}, {10, 0, 0}};
  struct Case {
    std::string name;
    TInclinPoint collar;
    TInclinData rows;
    double l;
  };
  const std::vector<Case> cases = {
      {"negative depth", kCollar, rows, -0.5},
      {"empty inclinometry", kCollar, {}, 5},
      {"NULL collar X", {kNullDouble, 0, 0}, rows, 5},
      {"NULL collar Z", {0, 0, kNullDouble}, rows, 5},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(IsUndefined(TrajectoryPoint(c.collar, c.rows, 0, c.l))) << c.name;
    TCachedInclin cached;
    cached.X = c.collar.X;
    cached.Y = c.collar.Y;
    cached.Z = c.collar.Z;
    cached.Rows = c.rows;
    EXPECT_TRUE(IsUndefined(cached.GetInclinPointCoord(c.l))) << c.name;
  }
}

TEST(Trajectory, StationsWithANullMarkerAreLeftOut) {
  TInclinData rows;
  AppendInclinRec(rows, 0, 0, 0);
  AppendInclinRec(rows, 5, 90, kNullDouble);  // corner NULL
  AppendInclinRec(rows, kNullDouble, 90, 90);  // depth NULL
  AppendInclinRec(rows, 7, kNullDouble, 90);  // azimuth NULL
  AppendInclinRec(rows, 10, 90, 90);
  AppendInclinRec(rows, 20, 90, 90);
  ASSERT_EQ(rows.size(), 3u);
  ExpectPoint({kCollar.X + 5, kCollar.Y, kCollar.Z - 10}, TrajectoryPoint(kCollar, rows, 0, 15), "at 15");
}

TEST(Trajectory, DirectionAtADepth) {
  TCachedInclin inclin;
  inclin.Rows = {{10, 30, 5}, {20, 60, 15}, {30, 90, 25}};
  struct Case {
    double l;
    double azimuth, angle;
  };
  // Above the first station row 0's; in a course its upper station's; past the last the last's.
  for (const Case& c :
       std::vector<Case>{{0, 30, 5}, {10, 30, 5}, {15, 30, 5}, {20, 30, 5}, {25, 60, 15}, {30, 60, 15}, {45, 90, 25}}) {
    double azimuth = -1, angle = -1;
    ASSERT_EQ(inclin.GetInclinAzimuthAngle(c.l, azimuth, angle, false), S_OK) << c.l;
    EXPECT_EQ(azimuth, c.azimuth) << c.l;
    EXPECT_EQ(angle, c.angle) << c.l;
  }

  double azimuth = -1, angle = -1;
  EXPECT_EQ(inclin.GetInclinAzimuthAngle(-1, azimuth, angle, false), S_FALSE);
  TCachedInclin empty;
  EXPECT_EQ(empty.GetInclinAzimuthAngle(5, azimuth, angle, false), S_FALSE);
  EXPECT_EQ(azimuth, -1);
  EXPECT_EQ(angle, -1);
}

TEST(Trajectory, AngleModes) {
  struct Case {
    int32_t mode;
    int32_t stored;
    double angle, converted;
  };
  for (const Case& c : std::vector<Case>{{-1, -1, 30, 30},  // never set: unchanged
                                         {0, 0, 30, 60},
                                         {0, 0, 120, 30},
                                         {1, 1, -60, 60},
                                         {2, 2, -60, 60},
                                         {2, 2, 35, 35},
                                         {5, 2, -10, 10},  // clamped
                                         {-3, 0, 30, 60}}) {
    TCachedInclin inclin;
    if (c.mode != -1) inclin.SetAngleMode(c.mode);
    EXPECT_EQ(inclin.AngleMode, c.stored) << c.mode;
    EXPECT_EQ(inclin.ConvertAngle(c.angle), c.converted) << c.mode << " " << c.angle;

    inclin.Rows = {{0, 10, c.angle}};
    double azimuth = 0, angle = 0;
    ASSERT_EQ(inclin.GetInclinAzimuthAngle(3, azimuth, angle, true), S_OK);
    EXPECT_EQ(angle, c.converted);
  }
}

}  // namespace
}  // namespace lode::engine

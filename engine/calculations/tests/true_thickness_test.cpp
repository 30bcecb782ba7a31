// The true thickness against the geometry it stands for: the length times the cosine
// between the hole's direction and the body's normal, computed here from the vectors.
#include "calculations/true_thickness.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "lodebase/arrays.h"

namespace lode::engine {
namespace {

// Rad converts degrees to radians, so every angle in these tests is given in degrees; for example,
// Rad(180) equals kPi.
constexpr double kPi = 3.14159265358979323846;
double Rad(double deg) { return deg * kPi / 180; }

// The same quantity from the two unit vectors (x east, y north, z up).
double FromVectors(double length, double r, double h, double azR, double azH) {
  // The hole's unit direction: H is measured below the horizontal, so z is -sin H, and the
  // horizontal part cos H splits by azimuth into sin for east and cos for north. A vertical hole
  // (H = 90) gives (0, 0, -1).
  const std::array<double, 3> d{std::cos(Rad(h)) * std::sin(Rad(azH)), std::cos(Rad(h)) * std::cos(Rad(azH)),
                                -std::sin(Rad(h))};
  // The body's unit normal tilts from vertical by the dip R toward azR. A flat body (R = 0) gives
  // (0, 0, 1), whatever its azimuth.
  const std::array<double, 3> n{std::sin(Rad(r)) * std::sin(Rad(azR)), std::sin(Rad(r)) * std::cos(Rad(azR)),
                                std::cos(Rad(r))};
  // The absolute dot product ignores which way either vector points. For a vertical hole in a flat
  // body the dot is -1, giving the full length.
  return length * std::fabs(d[0] * n[0] + d[1] * n[1] + d[2] * n[2]);
}

TEST(TrueThickness, Invariants) {
  struct Case {
    const char* what;
    double length, r, h, azR, azH, expected;
  };
  const double L = 10;
  for (const Case& c : {
           Case{"vertical hole, flat body", L, 0, 90, 30, 90, L},
           Case{"vertical hole, flat body, other azimuths", L, 0, 90, 200, 17, L},
           Case{"vertical hole, dipping body", L, 35, 90, 120, 300, L * std::cos(Rad(35))},
           Case{"hole down-dip at the dip angle", L, 40, 40, 70, 70, 0},
           Case{"hole along the normal", L, 40, 50, 70, 250, L},
           Case{"horizontal hole, vertical body, 60 degrees apart", L, 90, 0, 30, 90, L * 0.5},
           Case{"horizontal hole, vertical body, azimuths agree", L, 90, 0, 30, 30, L},
           Case{"horizontal hole, vertical body, opposite", L, 90, 0, 30, 210, L},
           Case{"horizontal hole, vertical body, across", L, 90, 0, 30, 120, 0},
       }) {
    EXPECT_NEAR(CalcTrueThickness(c.length, c.r, c.h, c.azR, c.azH, 0), c.expected, 1e-9) << c.what;
  }
}

TEST(TrueThickness, MatchesTheVectorsBoundedAndShiftInvariant) {
  // The grid has 7 dips, 7 hole angles, 8 body azimuths and 9 hole azimuths, so 3528 combinations,
  // each checked against the vectors, the bounds and the shifts.
  for (double r = 0; r <= 90; r += 15)
    for (double h = 0; h <= 90; h += 15)
      for (double azR = 0; azR < 360; azR += 45)
        for (double azH = 0; azH < 360; azH += 40) {
          const double t = CalcTrueThickness(7.5, r, h, azR, azH, 1);
          ASSERT_NEAR(t, FromVectors(7.5, r, h, azR, azH), 1e-9) << r << ' ' << h << ' ' << azR << ' ' << azH;
          ASSERT_GE(t, 0);
          ASSERT_LE(t, 7.5 + 1e-12);
          // Only the azimuth difference enters, so turning both azimuths by 33 degrees must leave
          // T unchanged.
          ASSERT_NEAR(CalcTrueThickness(7.5, r, h, azR + 33, azH + 33, 1), t, 1e-9);
          ASSERT_NEAR(CalcTrueThickness(7.5, r, h, azR + 360, azH, 1), t, 1e-9);
          ASSERT_NEAR(CalcTrueThickness(7.5, r, h, azR, azH, 0), t, 1e-12);  // placement only tests NULL
        }
}

TEST(TrueThickness, NoValueGivesNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double marker = kNullDouble + 5e-6;  // within the marker's tolerance
  const std::array<double, 5> good{10, 30, 60, 90, 120};
  // Each of the five numbers is spoiled in turn by each of the three no-value forms while the
  // others stay good: 15 cases, each expected to give NaN.
  for (size_t i = 0; i < good.size(); ++i)
    for (double bad : {nan, kNullDouble, marker}) {
      std::array<double, 5> in = good;
      in[i] = bad;
      EXPECT_TRUE(std::isnan(CalcTrueThickness(in[0], in[1], in[2], in[3], in[4], 0))) << i << ' ' << bad;
    }
  // Placement makes the result NaN only as the integer NULL marker; the value 1 on the next line
  // gives a number.
  EXPECT_TRUE(std::isnan(CalcTrueThickness(10, 30, 60, 90, 120, kNullInteger)));
  EXPECT_FALSE(std::isnan(CalcTrueThickness(10, 30, 60, 90, 120, 1)));
}

}  // namespace
}  // namespace lode::engine

// Borehole trajectories from inclinometry: the point at an along-hole depth and the
// direction valid there.
//
// Angles are stored in the convention of the project's "inclinangle" parameter:
// 0 = from the downward vertical, 1 = convention 0 minus 90, 2 = 90 minus convention 0.
// The arithmetic works in convention 0, so every stored angle is converted first.
// Each course between two stations is straight in the upper station's direction; the
// collar is depth 0, and the course from it to a first station below 0 takes that
// station's direction.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lodebase/arrays.h"
#include "lodebase/tables.h"

namespace lode::engine {

struct TInclinRec {
  double Depth = 0;
  double Azimuth = 0;
  double Angle = 0;  // as stored in the table's convention
};

using TInclinData = std::vector<TInclinRec>;

struct TInclinPoint {
  double X = 0;
  double Y = 0;
  double Z = 0;
};

// X, Y and Z all quiet NaN.
extern const TInclinPoint kUndefinedPoint;

bool IsUndefined(const TInclinPoint& p);

// The increments of a straight course of length l at angle (convention 0) and azimuth
// (from +Y towards +X): the caller adds X and Y and subtracts Z (the drop).
TInclinPoint AALToXYZ(double azimuth, double angle, double l);

// A stored angle of convention (0..2; others read as 0) in convention 0.
double AngleFromVertical(double stored, int32_t convention);

// The "inclinangle" of the project that table belongs to; 0 when it has none.
int32_t InclinAngleConvention(IGeoInterface* table);

// Appends a station unless one of its values is a NULL marker.
void AppendInclinRec(TInclinData& rows, double depth, double azimuth, double angle);

// The point at depth l of a hole with collar and rows (ascending depth) stored in
// convention; the undefined point when l < 0, rows are empty or the collar has a NULL.
// beyondLast tells whether l lay past the last station.
TInclinPoint TrajectoryPoint(const TInclinPoint& collar, const TInclinData& rows, int32_t convention, double l,
                             bool* beyondLast = nullptr);

// One borehole and its inclinometry held in memory, so that many points cost no query.
class TCachedInclin {
 public:
  int32_t BoreholeID = kNullInteger;
  double Length = kNullDouble;
  double X = kNullDouble;
  double Y = kNullDouble;
  double Z = kNullDouble;
  std::u16string BoreholeName = kNullString;
  int32_t AngleMode = -1;  // the convention ConvertAngle answers in
  int32_t StoredConvention = 0;  // the convention of the loaded angles
  TInclinData Rows;

  // Clamped to 0..2.
  void SetAngleMode(int32_t mode);
  // The borehole row of boreholeID from inclin's owner and its stations by depth; the
  // convention from inclin's project. A borehole table without exactly that row leaves
  // everything as it was.
  void Load(IBoreholeInclin* inclin, int32_t boreholeID);
  TInclinPoint GetInclinPointCoord(double l) const;
  // The stored direction at depth l (row 0's above the first station, the last row's
  // beyond the last); angle through ConvertAngle when convert is set. S_FALSE with the
  // outputs untouched for l < 0 or no rows.
  HRESULT GetInclinAzimuthAngle(double l, double& azimuth, double& angle, bool convert) const;
  // Mode 0: |a - 90|; modes 1 and 2: |a|; unset: a.
  double ConvertAngle(double angle) const;
};

// The trajectories of every borehole of a borehole table, read by two selections of the
// columns the walk needs (the borehole rows, the inclinometry by pid and depth), each
// borehole's as TCachedInclin::Load gives it: for the roads that walk many boreholes.
// Leaves both tables without rows, under an empty filter (the inclinometry's ordered).
class TBoreholeTrajectories {
 public:
  // false when the tables cannot be selected.
  bool Select(IBorehole* boreholes, IBoreholeInclin* inclin);
  // Fills cache with the trajectory of borehole id (its angle mode kept); false, cache
  // untouched, for a borehole without its row.
  bool Fill(int32_t id, TCachedInclin& cache) const;

 private:
  struct Collar {
    std::u16string Name;
    double X, Y, Z, Length;
  };
  std::unordered_map<int32_t, Collar> collars_;
  std::unordered_map<int32_t, TInclinData> stations_;
  int32_t convention_ = 0;
};

}  // namespace lode::engine

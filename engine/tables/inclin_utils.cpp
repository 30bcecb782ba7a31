// Borehole trajectories: the arithmetic, the cached trajectory and the export's hook.
#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>

#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/iface/system.h"
#include "core/object/factories.h"
#include "lode/bstr.h"
#include "tables/inclin.h"
#include "tables/table_editor.h"

namespace lode::engine {

namespace {

// Radians per degree; every angle and azimuth is multiplied by it before sin and cos.
constexpr double kDegree = 0.017453292519943295;

// Debug lines cost a Format per course: only when a host listens to them.
bool Logging(int32_t kind = lkDebug) { return TKernelLogger::Instance().Forwards(kind); }

// An exact comparison with the NULL marker, so only the marker value itself counts, not values
// close to it.
bool IsNullMarker(double v) { return v == kNullDouble; }

// The course increments are added to X and Y and subtracted from Z, so Z falls as the hole goes
// down.
TInclinPoint Advance(const TInclinPoint& p, const TInclinRec& row, int32_t convention, double l) {
  const TInclinPoint d = AALToXYZ(row.Azimuth, AngleFromVertical(row.Angle, convention), l);
  return {p.X + d.X, p.Y + d.Y, p.Z - d.Z};
}

// A procedure-start line now and its end line on every return.
class ProcScope {
 public:
  explicit ProcScope(const char* name) : name_(name) {
    if (Logging(lkProcStart)) LogProcStart(name_);
  }
  ~ProcScope() {
    if (Logging(lkProcEnd)) LogProcEnd(name_);
  }
  ProcScope(const ProcScope&) = delete;
  ProcScope& operator=(const ProcScope&) = delete;

 private:
  const char* name_;
};

void LogPoint(const char* format, const TInclinPoint& p, double l) {
  if (Logging()) LogDebug(Format(format, {p.X, p.Y, p.Z, l}));
}

}  // namespace

const TInclinPoint kUndefinedPoint{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::quiet_NaN()};

// One NaN coordinate is enough to make the point undefined.
bool IsUndefined(const TInclinPoint& p) { return std::isnan(p.X) || std::isnan(p.Y) || std::isnan(p.Z); }

TInclinPoint AALToXYZ(double azimuth, double angle, double l) {
  const double h = l * std::sin(angle * kDegree);
  // Angle 0 gives h = 0 and a drop of l, straight down. Azimuth 90, angle 90 and l = 10 give X =
  // 10, with Y and the drop about 0.
  const TInclinPoint d{h * std::sin(azimuth * kDegree), h * std::cos(azimuth * kDegree), l * std::cos(angle * kDegree)};
  if (Logging())
    LogDebug(Format("AALToXYZ. Azimuth: %3.2f; angle: %3.2f; l: %5.3f; x_hh: %5.3f; y_hh: %5.3f; z_h: %5.3f",
                    {azimuth, angle, l, d.X, d.Y, d.Z}));
  return d;
}

double AngleFromVertical(double stored, int32_t convention) {
  // Convention 1 stores the convention-0 angle minus 90, so a stored -30 reads as 60. Convention 2
  // stores 90 minus it, so a stored 30 also reads as 60.
  switch (convention) {
    case 1: return stored + 90;
    case 2: return 90 - stored;
    default: return stored;
  }
}

int32_t InclinAngleConvention(IGeoInterface* table) {
  if (!table) return 0;
  ComPtr<IGeoProject> project;
  ComPtr<IGeoParams> params;
  int32_t value = 0;
  // Any missing project, parameter set or value reads as convention 0.
  if (table->GetProject(project.out()) != S_OK || !project || project->GetParams(params.out()) != S_OK || !params)
    return 0;
  if (params->GetInteger(lode::BStr(u"inclinangle").get(), &value) != S_OK) return 0;
  return value;
}

void AppendInclinRec(TInclinData& rows, double depth, double azimuth, double angle) {
  // A station with any NULL marker is dropped entirely, not stored in part.
  if (IsNullMarker(depth) || IsNullMarker(azimuth) || IsNullMarker(angle)) return;
  rows.push_back({depth, azimuth, angle});
}

TInclinPoint TrajectoryPoint(const TInclinPoint& collar, const TInclinData& rows, int32_t convention, double l,
                             bool* beyondLast) {
  if (beyondLast) *beyondLast = false;
  if (rows.empty() || l < 0 || IsNullMarker(collar.X) || IsNullMarker(collar.Y) || IsNullMarker(collar.Z))
    return kUndefinedPoint;
  // With one station, the whole depth runs in its direction and beyondLast stays false.
  if (rows.size() == 1) return Advance(collar, rows[0], convention, l);
  // The collar is depth 0: down to a first station below it, that station's direction.
  const double top = rows[0].Depth > 0 ? rows[0].Depth : 0;
  // When the first station is at or above 0, top is 0 and l = 0 answers the collar itself.
  if (l <= top) return Advance(collar, rows[0], convention, l);
  TInclinPoint p = Advance(collar, rows[0], convention, top);
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const double from = rows[i].Depth;
    const double to = rows[i + 1].Depth;
    // With stations at 10, 20 and 30 and l = 25, the path goes 10 along row 0 from the collar, 10
    // more along row 0, then 5 along row 1.
    if (from <= l && l <= to) return Advance(p, rows[i], convention, l - from);
    p = Advance(p, rows[i], convention, to - from);
  }
  // Past the last station: the last course's line continued.
  if (beyondLast) *beyondLast = true;
  // With the same stations and l = 40, the path goes on for 10 past the station at 30 in the
  // direction of the station at 20.
  return Advance(p, rows[rows.size() - 2], convention, l - rows.back().Depth);
}

void TCachedInclin::SetAngleMode(int32_t mode) {
  // An unchanged mode returns early. Others are clamped, so 5 becomes 2 and -3 becomes 0.
  if (mode == AngleMode) return;
  AngleMode = mode < 0 ? 0 : (mode > 2 ? 2 : mode);
}

double TCachedInclin::ConvertAngle(double angle) const {
  // -1 (the unset mode) passes the stored angle through.
  if (AngleMode < 0) return angle;
  // Mode 0 with 30 gives 60; mode 1 or 2 with -30 gives 30.
  if (AngleMode == 0) return std::fabs(angle - 90);
  return std::fabs(angle);
}

TInclinPoint TCachedInclin::GetInclinPointCoord(double l) const {
  ProcScope scope("TCachedInclin.GetInclinPointCoord");
  // Empty rows and a negative depth are checked here to log them separately. For the remaining
  // cases, the error log reads an undefined point as a NULL collar.
  if (Rows.empty()) {
    LogError("TCachedInclin.GetInclinPointCoord: empty inclinometry data.");
    return kUndefinedPoint;
  }
  if (l < 0) {
    if (Logging())
      LogDebug(Format("TCachedInclin.GetInclinPointCoord: l = %5.3f, out of range. Borehole length: %5.3f. Exit.",
                      {l, Length}));
    return kUndefinedPoint;
  }
  bool beyond = false;
  const TInclinPoint p = TrajectoryPoint({X, Y, Z}, Rows, StoredConvention, l, &beyond);
  if (IsUndefined(p)) {
    LogError(Format("TCachedInclin.GetInclinPointCoord: the collar of borehole %s is NULL.", {BoreholeName}));
  } else if (Rows.size() == 1) {
    LogPoint(
        "TCachedInclin.GetInclinPointCoord: one line in inclinometry; x = %5.3f, y = %5.3f, z = %5.3f, "
        "l = %5.3f. Exit",
        p, l);
  } else {
    // The two formats differ only in a blank, which marks a point past the last station in the
    // log.
    LogPoint(beyond ? "TCachedInclin.GetInclinPointCoord:  x = %5.3f, y = %5.3f, z= %5.3f, l = %5.3f. Exit"
                    : "TCachedInclin.GetInclinPointCoord: x = %5.3f, y = %5.3f, z = %5.3f, l = %5.3f. Exit",
             p, l);
  }
  return p;
}

HRESULT TCachedInclin::GetInclinAzimuthAngle(double l, double& azimuth, double& angle, bool convert) const {
  ProcScope scope("TCachedInclin.GetInclinAzimuthAngle");
  if (l < 0) {
    LogError(
        Format("TCachedInclin.GetInclinAzimuthAngle: l = %5.3f, out of range. Borehole length: %5.3f. Exit. S_FALSE",
               {l, Length}));
    return S_FALSE;
  }
  if (Rows.empty()) {
    LogError("TCachedInclin.GetInclinAzimuthAngle: empty inclinometry. Exit. S_FALSE");
    return S_FALSE;
  }
  // Above the first station the hole runs in row 0's direction, past the last in the last's.
  const TInclinRec* row = &Rows.back();
  // A depth at or above the first station takes row 0; with one row, every depth does.
  if (Rows.size() == 1 || l <= Rows[0].Depth) {
    row = &Rows[0];
  } else {
    // The first interval that holds l wins. With stations at 10, 20 and 30, l = 20 takes the
    // station at 10. A depth past the last station matches no interval and keeps Rows.back().
    for (size_t i = 0; i + 1 < Rows.size(); ++i)
      if (Rows[i].Depth <= l && l <= Rows[i + 1].Depth) {
        row = &Rows[i];
        break;
      }
  }
  azimuth = row->Azimuth;
  angle = convert ? ConvertAngle(row->Angle) : row->Angle;
  if (Logging())
    LogDebug(
        Format("TCachedInclin.GetInclinAzimuthAngle: azimuth = %5.3f, angle = %5.3f, l = %5.3f", {azimuth, angle, l}));
  return S_OK;
}

void TCachedInclin::Load(IBoreholeInclin* inclin, int32_t boreholeID) {
  if (!inclin) return;
  ComPtr<IGeoInterface> owner;
  if (inclin->GetOwner(owner.out()) != S_OK || !owner) {
    LogError("TCachedInclin.Load: unable to get owner");
    return;
  }
  const ComPtr<IBorehole> borehole = owner.As<IBorehole>();
  if (!borehole) {
    LogError("TCachedInclin.Load: unable to get IBorehole");
    return;
  }
  const auto boreholeEditor = borehole.As<ISystemTableEditor>();
  const auto inclinEditor = ComPtr<IBoreholeInclin>(inclin).As<ISystemTableEditor>();
  if (!boreholeEditor || !inclinEditor) return;

  ComPtr<IGeoFilter> filter;
  if (boreholeEditor->NewFilter(filter.out()) != S_OK || !filter) return;
  filter->SetFilterByInt(lode::BStr(u"ID").get(), boreholeID);
  // Exactly one borehole row is required. Any other count returns before a field changes, so the
  // object keeps its previous borehole.
  if (borehole->DBSetFilter(filter.get()) != S_OK || borehole->DBSelect() != S_OK || borehole->GetRowCount() != 1) {
    LogError("TCachedInclin.Load: something wrong with borehole table data");
    return;
  }
  lode::BStr name;
  borehole->ColBoreholeName(0, name.out());
  double x = kNullDouble, y = kNullDouble, z = kNullDouble;
  borehole->ColXYZ(0, &x, &y, &z);
  const int32_t id = borehole->GetRowID(0);
  const double length = borehole->ColLength(0);

  TInclinData rows;
  // If the station query cannot be set up or run, Rows ends up empty while the borehole fields are
  // still replaced.
  if (inclinEditor->NewFilter(filter.out()) == S_OK && filter) {
    filter->SetFilterByFK(id);
    // TrajectoryPoint walks stations in list order, so they must be ascending by depth.
    filter->SetSQLOrder(lode::BStr(u"depth ASC").get());
    if (inclin->DBSetFilter(filter.get()) == S_OK && inclin->DBSelect() == S_OK) {
      const int32_t n = inclin->GetRowCount();
      rows.reserve(n > 0 ? n : 0);
      for (int32_t i = 0; i < n; ++i)
        AppendInclinRec(rows, inclin->ColDepth(i), inclin->ColAzimuth(i), inclin->ColCorner(i));
    }
  }
  // Every field is assigned only after both reads, and AngleMode is left as the caller set it.
  BoreholeID = id;
  BoreholeName = name.view();
  X = x;
  Y = y;
  Z = z;
  Length = length;
  StoredConvention = InclinAngleConvention(inclin);
  Rows = std::move(rows);
}

namespace {

// The listed columns of every row (in order, when given) read into the table's value arrays
// and handed to read; afterwards the table holds no rows, and an empty filter (with the
// order) stays in place of the table's.
bool ReadEveryRow(IGeoTable* table, const char16_t* order, std::initializer_list<const char16_t*> columns,
                  const std::function<void(int32_t rows)>& read) {
  // The function works only when a TTableCore is behind the interface; otherwise it answers false
  // before touching the filter.
  auto* core = dynamic_cast<TTableCore*>(ComObject::FromInterface(table));
  const auto editor = ComPtr<IGeoTable>(table).As<ISystemTableEditor>();
  ComPtr<IGeoFilter> listed, plain;
  if (!core || !editor || editor->NewFilter(listed.out()) != S_OK || !listed ||
      editor->NewFilter(plain.out()) != S_OK || !plain)
    return false;
  for (const char16_t* column : columns) listed->AddSelectColumn(lode::BStr(column).get());
  if (order) {
    listed->SetSQLOrder(lode::BStr(order).get());
    plain->SetSQLOrder(lode::BStr(order).get());
  }
  bool read_ = false;
  // The callback sees the rows only if both the filter and the select succeed; the value arrays
  // hold just the listed columns.
  if (table->DBSetFilter(listed.get()) == S_OK && core->Select() == S_OK) {
    // A negative row count is passed on as 0.
    read(std::max(core->RowCountValue(), 0));
    read_ = true;
  }
  // This cleanup runs whether or not the select succeeded. It leaves the table without rows and
  // under the plain filter, which keeps the order.
  core->DropSelection();
  table->DBSetFilter(plain.get());
  return read_;
}

}  // namespace

bool TBoreholeTrajectories::Select(IBorehole* boreholes, IBoreholeInclin* inclin) {
  // The maps are cleared first. A failed station read can still leave the collars filled, but the
  // answer is false.
  collars_.clear();
  stations_.clear();
  if (!boreholes || !inclin) return false;
  const bool collars =
      ReadEveryRow(boreholes, nullptr, {u"id", u"borehole_name", u"x", u"y", u"z", u"col_length"}, [&](int32_t n) {
        collars_.reserve(static_cast<size_t>(n));
        for (int32_t r = 0; r < n; ++r) {
          lode::BStr name;
          boreholes->ColBoreholeName(r, name.out());
          Collar c{std::u16string(name.view()), kNullDouble, kNullDouble, kNullDouble, boreholes->ColLength(r)};
          boreholes->ColXYZ(r, &c.X, &c.Y, &c.Z);
          // With a duplicate row ID, the first row is kept.
          collars_.emplace(boreholes->GetRowID(r), std::move(c));
        }
      });
  if (!collars) return false;
  const bool stations =
      ReadEveryRow(inclin, u"pid ASC, depth ASC", {u"pid", u"depth", u"azimuth", u"corner"}, [&](int32_t m) {
        for (int32_t r = 0; r < m; ++r)
          AppendInclinRec(stations_[inclin->ColPID(r)], inclin->ColDepth(r), inclin->ColAzimuth(r),
                          inclin->ColCorner(r));
      });
  if (!stations) return false;
  // The convention is read once and applies to every borehole filled from this selection.
  convention_ = InclinAngleConvention(inclin);
  return true;
}

bool TBoreholeTrajectories::Fill(int32_t id, TCachedInclin& cache) const {
  const auto it = collars_.find(id);
  if (it == collars_.end()) return false;
  const auto rows = stations_.find(id);
  cache.BoreholeID = id;
  cache.BoreholeName = it->second.Name;
  cache.X = it->second.X;
  cache.Y = it->second.Y;
  cache.Z = it->second.Z;
  cache.Length = it->second.Length;
  cache.StoredConvention = convention_;
  // A borehole with no usable station gets empty Rows, so its points stay undefined; the rows are
  // copied, and AngleMode is not touched.
  cache.Rows = rows == stations_.end() ? TInclinData{} : rows->second;
  return true;
}

HRESULT InclinPointCoord(int32_t row, IBorehole* borehole, IBoreholeInclin* inclin, double length, double* x, double* y,
                         double* z) {
  try {
    ProcScope scope("GetInclinPointCoord");
    if (!borehole || !inclin || !x || !y || !z) {
      LogError("GetInclinPointCoord: borehole or inclin not assigned. Exit. S_FALSE");
      return S_FALSE;
    }
    // The references are the caller's for the call; these keep them for its length.
    const ComPtr<IBorehole> holdBorehole(borehole);
    const ComPtr<IBoreholeInclin> holdInclin(inclin);
    lode::BStr name;
    borehole->ColBoreholeName(row, name.out());
    TInclinPoint collar{kNullDouble, kNullDouble, kNullDouble};
    borehole->ColXYZ(row, &collar.X, &collar.Y, &collar.Z);
    if (Logging())
      LogDebug(Format("GetInclinPointCoord: boreholeName: %s, starting point: (%5.3f; %5.3f; %5.3f)",
                      {name.view(), collar.X, collar.Y, collar.Z}));
    // The inclinometry's current rows must all belong to this borehole; the first foreign pid ends
    // the call with S_FALSE.
    const int32_t boreholeID = borehole->GetRowID(row);
    if (length < 0) {
      if (Logging())
        LogDebug(Format("GetInclinPointCoord: l = %5.3f, out of range. Borehole length: %5.3f. Exit.",
                        {length, borehole->ColLength(row)}));
      return S_FALSE;
    }
    const int32_t n = inclin->GetRowCount();
    if (n <= 0) {
      LogError("GetInclinPointCoord: empty inclinometry. Exit. S_FALSE");
      return S_FALSE;
    }
    TInclinData rows;
    rows.reserve(n);
    for (int32_t i = 0; i < n; ++i) {
      const int32_t pid = inclin->ColPID(i);
      if (pid != boreholeID) {
        LogError(Format("GetInclinPointCoord: inclin.ColPID(%d) <> boreholeID(%d). S_FALSE", {pid, boreholeID}));
        return S_FALSE;
      }
      // Stations are taken in the order the inclinometry table currently holds them, which must be
      // ascending by depth.
      AppendInclinRec(rows, inclin->ColDepth(i), inclin->ColAzimuth(i), inclin->ColCorner(i));
    }
    // This triggers when every station carried a NULL marker.
    if (rows.empty()) {
      LogError("GetInclinPointCoord: empty inclinometry. Exit. S_FALSE");
      return S_FALSE;
    }
    bool beyond = false;
    // The convention is looked up again on every call, unlike TBoreholeTrajectories, which reads
    // it once.
    const TInclinPoint p = TrajectoryPoint(collar, rows, InclinAngleConvention(inclin), length, &beyond);
    if (IsUndefined(p)) {
      LogError(Format("GetInclinPointCoord: the collar of borehole %s is NULL. S_FALSE", {name.view()}));
      return S_FALSE;
    }
    if (rows.size() == 1)
      LogPoint("GetInclinPointCoord: one line in inclinometry; x = %5.3f, y = %5.3f, z = %5.3f, l = %5.3f. Exit", p,
               length);
    else
      LogPoint(beyond ? "GetInclinPointCoord:  x = %5.3f, y = %5.3f, z= %5.3f, l = %5.3f. Exit"
                      : "GetInclinPointCoord: x = %5.3f, y = %5.3f, z = %5.3f, l = %5.3f. Exit",
               p, length);
    *x = p.X;
    *y = p.Y;
    *z = p.Z;
    return S_OK;
  } catch (...) {
    return S_FALSE;
  }
}

}  // namespace lode::engine

#include "calculations/col_true_power.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "calculations/computed_update.h"
#include "calculations/refresh_guard.h"
#include "calculations/true_thickness.h"
#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/geoarray/geoarray.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/iface/system.h"
#include "core/object/factories.h"
#include "core/sql/connector_base.h"
#include "core/sql/identifier.h"
#include "core/sql/statement_scope.h"
#include "core/sql/write_run.h"
#include "lode/db/value_text.h"
#include "lode/guid.h"
#include "lodebase/columns.h"
#include "lodebase/ref.h"
#include "lodebase/session.h"
#include "tables/inclin.h"

namespace lode::engine {
namespace {

constexpr char kRefresh[] = "TGeoColTruePower.RefreshTruePowerCol";

// A line per sample costs a Format: only when someone listens.
bool Logging() { return TKernelLogger::Instance().Mode() != 0; }

// What the refresh reads of the samples: one narrow statement for the whole table, in
// place of the table's every column.
struct TSampleInputs {
  TGeoArray id, from, length, angle, azimuth, placement;
  std::vector<int32_t> boreholes;  // in ID order
  std::unordered_map<int32_t, std::vector<int32_t>> rows;  // of each borehole
  std::unordered_set<int32_t> incomplete;  // a sample lacks an orientation value
};

// The type of the table's column of that name; fallback without one.
TGeoTypeData KindOf(IGeoTable* table, const char16_t* name, TGeoTypeData fallback) {
  ComPtr<IGeoColumn> column;
  if (table->ColumnByName(lode::BStr(name).get(), column.out()) != S_OK || !column) return fallback;
  uint8_t type = 0;
  column->GetTypeData(&type);
  return static_cast<TGeoTypeData>(type);
}

// The values as the table's columns hold them after a select (TGeoColumnEditor::LoadValues).
void Load(TGeoArray& a, lode::db::Dataset& rows, int32_t field) {
  LoadGeoArray(a, rows, field);
  if (a.Kind == gtdDouble)
    for (double& v : a.Doubles) v = JsonDouble(v);
}

bool ReadSamples(IQueryBuilder* connector, const std::u16string& samplesTable, TSampleInputs& in) {
  StatementScope q = StatementScope::OnClone(connector);
  q->SetSelectFields(u"SELECT ID, PID, col_from, col_length, RTAngle, RTAzimuth, RTPlacement FROM " + samplesTable);
  q->PrepareFields();
  if (q->Open() != S_OK) return false;
  lode::db::Dataset& d = q->Fields();
  int32_t row = 0;
  for (d.First(); !d.Eof(); d.Next(), ++row) {
    if (d.Fields(1).IsNull()) continue;  // a sample of no borehole
    const int32_t pid = d.Fields(1).AsInteger();
    std::vector<int32_t>& rows = in.rows[pid];
    if (rows.empty()) in.boreholes.push_back(pid);
    rows.push_back(row);
    if (d.Fields(4).IsNull() || d.Fields(5).IsNull() || d.Fields(6).IsNull()) in.incomplete.insert(pid);
  }
  std::sort(in.boreholes.begin(), in.boreholes.end());
  in.id.Kind = gtdInteger;
  in.from.Kind = in.length.Kind = gtdDouble;
  Load(in.id, d, 0);
  Load(in.from, d, 2);
  Load(in.length, d, 3);
  Load(in.angle, d, 4);
  Load(in.azimuth, d, 5);
  Load(in.placement, d, 6);
  return row > 0;
}

// What a row that gets no value is written with.
constexpr char kNullText[] = "NULL";

// One borehole's values as the text each is written with.
struct TThicknessValues {
  int32_t pid;
  std::vector<int32_t> ids;
  std::vector<std::string> texts;
};

// Chunks of whole boreholes, one UPDATE each, from arrays bound as text; the values go
// through numeric as the literals of a borehole's own UPDATE would, so each row receives
// the same double (a "NULL" text clears its row). Chunks are counted in rows and few, since
// each one's join reads the whole table whatever its size: half the rows each (two passes
// over the table), but no fewer than kMinChunkRows, and no more than kMaxChunkRows, which
// keeps each array parameter to some tens of megabytes. The chunks belong to the caller's
// write run: the first that fails ends the writing (the run then rolls every chunk back).
constexpr size_t kMinChunkRows = 25000;
constexpr size_t kMaxChunkRows = 2000000;

HRESULT WriteThicknessChunks(IQueryBuilder* connector, const std::u16string& samplesTable, const std::u16string& column,
                             int32_t type, const std::vector<TThicknessValues>& values) {
  size_t allRows = 0;
  for (const TThicknessValues& v : values) allRows += v.ids.size();
  const size_t chunkRows = std::clamp((allRows + 1) / 2, kMinChunkRows, kMaxChunkRows);
  for (size_t first = 0, last = 0; first < values.size(); first = last) {
    size_t rows = 0;
    // A chunk closes once it holds chunkRows, so a table of up to twice that takes two.
    for (last = first; last < values.size() && rows < chunkRows; ++last) rows += values[last].ids.size();
    std::string ids = "{", texts = "{";
    for (size_t i = first; i < last; ++i)
      for (size_t k = 0; k < values[i].ids.size(); ++k) {
        if (ids.size() > 1) {
          ids += ',';
          texts += ',';
        }
        ids += IntToStr(values[i].ids[k]);
        texts += values[i].texts[k];
      }
    ids += '}';
    texts += '}';
    StatementScope q = StatementScope::OnClone(connector);
    q->SetTable(samplesTable + u" AS t");
    q->SetUpdateList(column + u" = u.v FROM unnest(CAST(:ids AS int4[]), CAST(:values AS numeric[])) AS u(id, v)");
    // Only the rows whose value changes are written.
    q->SetWhereW(u"t.ID = u.id AND " + ChangedRowsOnly(u"t." + column, u"u.v", type));
    q->PrepareUpdate();
    q->ParamByNameA("ids", ids);
    q->ParamByNameA("values", texts);
    LogSQL(Format("TGeoColTruePower.RefreshTruePowerCol: %s", {q->GetUpdateSQL()}));
    if (const HRESULT r = TConnectorBASE::Of(q.get()).CommitSingleStatement(); r != S_OK) return r;
  }
  return S_OK;
}

// Gives the rows of no borehole, which no chunk writes, the fill where they hold another.
HRESULT ClearRowsOfNoBorehole(IQueryBuilder* connector, const std::u16string& samplesTable,
                              const std::u16string& column, int32_t type, const std::string& fill) {
  StatementScope q = StatementScope::OnClone(connector);
  q->SetTable(samplesTable);
  q->SetUpdateList(column + u" = " + Utf16(fill));
  q->SetWhereW(u"PID IS NULL AND " +
               (fill == kNullText ? column + u" IS NOT NULL" : ChangedRowsOnly(column, Utf16(fill), type)));
  q->PrepareUpdate();
  LogSQL(Format("TGeoColTruePower.RefreshTruePowerCol: %s", {q->GetUpdateSQL()}));
  return TConnectorBASE::Of(q.get()).CommitSingleStatement();
}

// The column's default as the SQL text of a number of its type; none when it is no such
// number (ClearData then reports it).
std::optional<std::string> DefaultNumber(const TGeoColumnData& data) {
  const std::string text = Utf8(data.Default);
  if (data.TypeData == gtdDouble) {
    const auto n = lode::db::ParseFloatText(text);
    // The shortest text that reads back as the same double, whatever the locale.
    char buffer[32];
    if (n && std::isfinite(*n)) return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, *n).ptr);
  } else if (data.TypeData == gtdInteger) {
    const auto i = lode::db::ParseIntegerText(text);
    if (i && *i >= INT32_MIN && *i <= INT32_MAX) return IntToStr(static_cast<int32_t>(*i));
  }
  return std::nullopt;
}

}  // namespace

HRESULT TGeoColTruePower::RefreshColFormula() {
  return GuardedRefresh(this, "TGeoColTruePower.RefreshColFormula", [&] {
    // Every row is written where it changes, its value, or else NULL or the column's default.
    // Copies in other tables (a project column), or a default that is no number, are what
    // ClearData writes first.
    const TGeoColumnData& data = GetColumnData();
    if (data.IsProjectColumn) return Refresh(TWrite::kClearFirst);
    if (data.Default.empty()) return Refresh(TWrite::kEveryRow);
    const std::optional<std::string> fill = DefaultNumber(data);
    return fill ? Refresh(TWrite::kEveryRow, *fill) : Refresh(TWrite::kClearFirst);
  });
}

HRESULT TGeoColTruePower::RefreshTruePowerCol() { return Refresh(TWrite::kValuesOnly); }

HRESULT TGeoColTruePower::Fail(const std::string& text) {
  Report(E_SEQUENCE_OPERATIONS, text, lkError);
  LogProcEnd(kRefresh);
  return E_SEQUENCE_OPERATIONS;
}

HRESULT TGeoColTruePower::Refresh(TWrite write, const std::string& fill) {
  const bool everyRow = write == TWrite::kEveryRow;
  LogProcStart(kRefresh);
  ComPtr<IGeoTable> table;
  GetTable(table.out());
  const ComPtr<IBoreholeSample> samples = table ? table.As<IBoreholeSample>() : ComPtr<IBoreholeSample>();
  if (!samples) return Fail("TGeoColTruePower.RefreshTruePowerCol: Unable to get GeoOwnerTable. E_SEQUENCE_OPERATIONS");
  const ComPtr<ISystemTableEditor> system = samples.As<ISystemTableEditor>();
  lode::BStr samplesName;
  samples->GetDBName(samplesName.out());
  const std::u16string samplesTable(samplesName.view());
  // The orientation values as their columns hold them (checked below).
  TSampleInputs in;
  in.angle.Kind = KindOf(samples.get(), u"RTAngle", gtdDouble);
  in.azimuth.Kind = KindOf(samples.get(), u"RTAzimuth", gtdDouble);
  in.placement.Kind = KindOf(samples.get(), u"RTPlacement", gtdInteger);
  if (!system || !sql::IsSafeIdentifier(Utf8(samplesTable)) || !ReadSamples(Connector(), samplesTable, in))
    return Fail("TGeoColTruePower.RefreshTruePowerCol: no boreholes. E_SEQUENCE_OPERATIONS");
  if (!samples.As<IGeoTableEditor>())
    return Fail("TGeoColTruePower.RefreshTruePowerCol: Unable to get sampleEditor. E_SEQUENCE_OPERATIONS");
  ComPtr<IGeoColumn> placementCol, azimuthCol, angleCol;
  if (const HRESULT r = CheckTruePowerCols(samples.get(), placementCol.out(), azimuthCol.out(), angleCol.out());
      r != S_OK) {
    Report(r, "TGeoColTruePower.RefreshTruePowerCol: TruePower columns missing.", lkError);
    LogProcEnd(kRefresh);
    return r;
  }
  ComPtr<IGeoInterface> owner;
  samples->GetOwner(owner.out());
  const ComPtr<IBorehole> borehole = owner ? owner.As<IBorehole>() : ComPtr<IBorehole>();
  if (!borehole)
    return Fail("TGeoColTruePower.RefreshTruePowerCol: Unable to get borehole table. E_SEQUENCE_OPERATIONS");
  ComPtr<IGeoTable> inclinTable;
  borehole->ChildTableByGroup(ggTableBoreholeInclin, 0, inclinTable.out());
  const ComPtr<IBoreholeInclin> inclin = inclinTable ? inclinTable.As<IBoreholeInclin>() : ComPtr<IBoreholeInclin>();
  if (!inclin)
    return Fail("TGeoColTruePower.RefreshTruePowerCol: Unable to get boreholeInclin table. E_SEQUENCE_OPERATIONS");

  TCachedInclin cache;
  cache.SetAngleMode(GetProjectInclinAngle());
  ComPtr<IGeoFilter> filter;
  if (system->NewFilter(filter.out()) != S_OK || !filter)
    return Fail("TGeoColTruePower.RefreshTruePowerCol: Unable to get sampleEditor. E_SEQUENCE_OPERATIONS");
  samples->DBSetFilter(filter.get());
  const std::u16string& column = GetColumnData().DBName;
  std::string errors;
  bool progress = false;
  HRESULT state = S_OK;
  TBoreholeTrajectories trajectories;
  const bool withTrajectories = trajectories.Select(borehole.get(), inclin.get());

  std::vector<TThicknessValues> values;
  // A skipped borehole's rows are written NULL where every row is written.
  auto skip = [&](int32_t id) {
    if (!everyRow) return;
    TThicknessValues hole{id, {}, {}};
    for (const int32_t r : in.rows[id]) {
      hole.ids.push_back(GeoArrayAsInteger(in.id, r));
      hole.texts.push_back(fill);
    }
    if (!hole.ids.empty()) values.push_back(std::move(hole));
  };
  // Boreholes in ID order, so that the skipped ones are named in a stable order.
  for (const int32_t id : in.boreholes) {
    if (in.incomplete.count(id) != 0) {
      state = E_SEQUENCE_OPERATIONS;
      const std::string text = Format("TGeoColTruePower.RefreshTruePowerCol. Incorrect data. Borehole ID: %d", {id});
      errors += text + "\r\n";
      LogError(text);
      skip(id);
      continue;
    }
    cache.Rows.clear();
    if (withTrajectories) trajectories.Fill(id, cache);
    if (cache.Rows.empty() || cache.BoreholeID != id) {
      state = E_SEQUENCE_OPERATIONS;
      const std::string text =
          Format("TGeoColTruePower.RefreshTruePowerCol. Missing inclin data. Borehole ID: %d", {id});
      errors += text;
      LogError(text);
      skip(id);
      continue;
    }
    const std::vector<int32_t>& rows = in.rows[id];
    LogInfo(Format("TGeoColTruePower.RefreshTruePowerCol: sampleTable rowCount: %d", {static_cast<int>(rows.size())}));
    if (rows.empty()) {
      LogInfo("TGeoColTruePower.RefreshTruePowerCol: No data for update. S_EMPTY_LIST");
      errors += Format("TGeoColTruePower.RefreshTruePowerCol. No data for update. Borehole ID: %d", {id});
      state = S_EMPTY_LIST;
      progress = true;
    }
    TThicknessValues hole{id, {}, {}};
    for (const int32_t r : rows) {
      // A row without a value is skipped, or written NULL where every row is written.
      const int32_t sample = GeoArrayAsInteger(in.id, r);
      const double from = GeoArrayAsFloat(in.from, r), length = GeoArrayAsFloat(in.length, r);
      double holeAzimuth = 0, holeAngle = 0;
      const int32_t placement = GeoArrayAsInteger(in.placement, r);
      const double rtAzimuth = GeoArrayAsFloat(in.azimuth, r), rtAngle = GeoArrayAsFloat(in.angle, r);
      if (Logging())
        LogInfo(Format("AInd: %d, rt_placement: %d, rt_azimuth: %5.3f, rt_angle: %5.3f",
                       {r, placement, rtAzimuth, rtAngle}));
      const double t = cache.GetInclinAzimuthAngle(from, holeAzimuth, holeAngle, true) == S_OK
                           ? CalcTrueThickness(length, rtAngle, holeAngle, rtAzimuth, holeAzimuth, placement)
                           : std::nan("");
      if (std::isnan(t)) {
        if (everyRow) {
          hole.ids.push_back(sample);
          hole.texts.push_back(fill);
        }
        continue;
      }
      hole.ids.push_back(sample);
      hole.texts.push_back(Format("%5.3f", {t}));
      progress = true;
      state = S_OK;
    }
    if (!hole.ids.empty()) values.push_back(std::move(hole));  // else the borehole stays cleared
  }
  // Every write in one run: the column ends refreshed, or as it was before.
  HRESULT r = S_OK;
  std::string why;
  {
    WriteRun run(Connector());
    if (write == TWrite::kClearFirst && ClearData() != S_OK)
      r = E_SEQUENCE_OPERATIONS;  // what is skipped stays cleared
    if (r == S_OK) r = WriteThicknessChunks(Connector(), samplesTable, column, GetColumnData().TypeData, values);
    if (r == S_OK && everyRow)
      r = ClearRowsOfNoBorehole(Connector(), samplesTable, column, GetColumnData().TypeData, fill);
    why = run.Failure();
    r = run.Finish(r);
  }
  if (r != S_OK)
    return Fail(Format("%s: the values could not be written, nothing was changed: %s. E_SEQUENCE_OPERATIONS",
                       {kRefresh, why.empty() ? ResultCodeName(r) : why}));
  SetLastError(errors);
  LogProcEnd("RefreshTruePowerCol");
  if (!progress || state == S_EMPTY_LIST) return S_EMPTY_LIST;
  return S_OK;
}

HRESULT TGeoColTruePower::CheckTruePowerCols(IBoreholeSample* samples, IGeoColumn** placement, IGeoColumn** azimuth,
                                             IGeoColumn** angle) {
  ComPtr<IGeoColumn> name;
  struct Wanted {
    const char16_t* column;
    IGeoColumn** out;
    const char* text;
  };
  for (const Wanted& w : {
           Wanted{u"borehole_name", name.out(),
                  "TGeoColTruePower.CheckTruePowerCols: Unable to get borehole_name column. E_SEQUENCE_OPERATIONS"},
           Wanted{u"RTPlacement", placement,
                  "TGeoColTruePower.CheckTruePowerCols: Unable to get RTPlacement column. E_SEQUENCE_OPERATIONS"},
           Wanted{u"RTAngle", angle,
                  "TGeoColTruePower.CheckTruePowerCols: Unable to get RTAngle column. E_SEQUENCE_OPERATIONS"},
           Wanted{u"RTAzimuth", azimuth,
                  "TGeoColTruePower.CheckTruePowerCols: Unable to get RTAzimuth column.E_SEQUENCE_OPERATIONS"},
       }) {
    if (samples->ColumnByName(lode::BStr(w.column).get(), w.out) != S_OK || !*w.out) {
      Report(E_SEQUENCE_OPERATIONS, w.text, lkError);
      LogProcEnd("TGeoColTruePower.CheckTruePowerCols");
      return E_SEQUENCE_OPERATIONS;
    }
  }
  return S_OK;
}

bool TGeoColTruePower::CheckSamplesCorrectness(const std::u16string& samplesTable, int32_t boreholeID) {
  StatementScope q = StatementScope::OnClone(Connector());
  q->SetSelectFields(Utf16(Format("SELECT * FROM %s WHERE ((%s IS NULL) OR (%s IS NULL) OR (%s IS NULL)) AND (%s = %d)",
                                  {samplesTable, "RTAngle", "RTAzimuth", "RTPlacement", "PID", boreholeID})));
  q->PrepareFields();
  LogSQL(Format("TGeoColTruePower.CheckSamplesCorrectness: %s", {q->GetSelectFields()}));
  // A query that fails counts as incorrect data: the borehole is skipped, not written.
  return q->Open() == S_OK && q->RecordCount() == 0;
}

int32_t TGeoColTruePower::GetProjectInclinAngle() {
  const std::string project = GuidToString(ProjectID(), true);
  StatementScope q = StatementScope::OnClone(Connector());
  q->SetTable(u"GEOPARAMS");
  q->SetWhereA("GPR_ID=:GPR_ID");
  q->SetSelectFields(u"GPR_JSON");
  q->PrepareSelect();
  q->ParamByNameGuid("GPR_ID", ProjectID());
  if (q->Open() != S_OK || q->RecordCount() == 0) {
    LogError(Format("TGeoColTruePower.GetProjectInclinAngle. Missing params for project %s", {project}));
    return 0;
  }
  q->First();
  Json params;
  try {
    params = ParseJson(q->Fields().Fields(0).Text());
  } catch (const std::exception&) {
    params = Json();
  }
  if (!params.is_object()) {
    LogInfo(Format("TGeoColTruePower.GetProjectInclinAngle. Empty params for project %s", {project}));
    return 0;
  }
  const auto it = params.find("inclinangle");
  return it != params.end() && it->is_number() ? it->get<int32_t>() : 0;
}

HRESULT TGeoColTruePower::ReadSampleRecord(IBoreholeSample* samples, int32_t row, TBoreholeSampleRecord& rec) {
  if (!samples) return S_FALSE;
  rec.ID = samples->GetRowID(row);
  rec.PID = samples->ColPID(row);
  lode::BStr name, number;
  samples->ColBoreholeName(row, name.out());
  samples->ColSampleNumber(row, number.out());
  rec.BoreholeName = name.view();
  rec.SampleNumber = number.view();
  rec.ColFrom = samples->ColFrom(row);
  rec.ColBefore = samples->ColBefore(row);
  rec.ColLength = samples->ColLength(row);
  return S_OK;
}

HRESULT TGeoColTruePower::GetRTValues(IGeoColumn* placement, IGeoColumn* azimuth, IGeoColumn* angle, int32_t row,
                                      int32_t& placementValue, double& azimuthValue, double& angleValue) {
  struct Source {
    IGeoColumn* column;
    const char* missing;
  };
  ComPtr<ISystemColumnEditor> editors[3];
  const Source sources[3] = {
      {placement, "GetRTValues: Unable to get ISystemColumnEditor for RTPlacement colulmn."},
      {angle, "GetRTValues: Unable to get ISystemColumnEditor for RTAngle colulmn"},
      {azimuth, "GetRTValues: Unable to get ISystemColumnEditor for RTAzimuth colulmn"},
  };
  for (int i = 0; i < 3; ++i) {
    if (!sources[i].column || sources[i].column->GetDataCount() < row + 1) return S_FALSE;
    const HRESULT r =
        sources[i].column->QueryInterface(ISystemColumnEditor::kIid, reinterpret_cast<void**>(editors[i].out()));
    if (r != S_OK || !editors[i]) {
      LogError(sources[i].missing);
      return r != S_OK ? r : E_NOINTERFACE;
    }
  }
  placementValue = editors[0]->AsInteger(row);
  angleValue = editors[1]->AsFloat(row);
  azimuthValue = editors[2]->AsFloat(row);
  if (Logging())
    LogInfo(Format("AInd: %d, rt_placement: %d, rt_azimuth: %5.3f, rt_angle: %5.3f",
                   {row, placementValue, azimuthValue, angleValue}));
  return S_OK;
}

ComPtr<TGeoColumnEditor> NewTruePowerColumnEditor(IQueryBuilder* connector, IGeoInterface* owner,
                                                  TGeoColumnData& data) {
  return MakeObject<TGeoColTruePower>(connector, owner, data);
}

}  // namespace lode::engine

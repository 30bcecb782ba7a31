#include "calculations/col_true_power.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "calculations/true_thickness.h"
#include "core/base/json_reader.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/iface/system.h"
#include "core/object/factories.h"
#include "core/sql/connector_base.h"
#include "core/sql/statement_scope.h"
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

// The borehole ID a distinct PID text stands for; false for anything but an integer
// (the NULL text included).
bool BoreholeId(const std::u16string& text, int32_t& id) {
  const std::string s = Utf8(text);
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
    if (value > INT32_MAX) return false;
  }
  id = static_cast<int32_t>(s[0] == '-' ? -value : value);
  return true;
}

}  // namespace

HRESULT TGeoColTruePower::RefreshColFormula() {
  return GuardHr(this, "TGeoColTruePower.RefreshColFormula", [&] {
    ClearData();  // what is skipped below stays NULL
    return RefreshTruePowerCol();
  });
}

HRESULT TGeoColTruePower::Fail(const std::string& text) {
  Report(E_SEQUENCE_OPERATIONS, text, lkError);
  LogProcEnd(kRefresh);
  return E_SEQUENCE_OPERATIONS;
}

HRESULT TGeoColTruePower::RefreshTruePowerCol() {
  LogProcStart(kRefresh);
  ComPtr<IGeoTable> table;
  GetTable(table.out());
  const ComPtr<IBoreholeSample> samples = table ? table.As<IBoreholeSample>() : ComPtr<IBoreholeSample>();
  if (!samples) return Fail("TGeoColTruePower.RefreshTruePowerCol: Unable to get GeoOwnerTable. E_SEQUENCE_OPERATIONS");
  const ComPtr<ISystemTableEditor> system = samples.As<ISystemTableEditor>();
  TGeoArrayWidestring pids;
  if (system) system->GetDistinctValues(pids, u"PID");
  if (pids.empty()) return Fail("TGeoColTruePower.RefreshTruePowerCol: no boreholes. E_SEQUENCE_OPERATIONS");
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
  lode::BStr samplesName;
  samples->GetDBName(samplesName.out());
  const std::u16string samplesTable(samplesName.view());
  const std::u16string& column = GetColumnData().DBName;
  std::string errors;
  bool progress = false;
  HRESULT state = S_OK;

  // Boreholes in ID order, so that the skipped ones are named in a stable order.
  std::vector<int32_t> ids;
  for (const std::u16string& pid : pids)
    if (int32_t id = 0; BoreholeId(pid, id)) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const int32_t id : ids) {
    if (!CheckSamplesCorrectness(samplesTable, id)) {
      state = E_SEQUENCE_OPERATIONS;
      const std::string text = Format("TGeoColTruePower.RefreshTruePowerCol. Incorrect data. Borehole ID: %d", {id});
      errors += text + "\r\n";
      LogError(text);
      continue;
    }
    cache.Rows.clear();
    cache.Load(inclin.get(), id);
    if (cache.Rows.empty() || cache.BoreholeID != id) {
      state = E_SEQUENCE_OPERATIONS;
      const std::string text =
          Format("TGeoColTruePower.RefreshTruePowerCol. Missing inclin data. Borehole ID: %d", {id});
      errors += text;
      LogError(text);
      continue;
    }
    filter->SetFilterByFK(id);
    samples->DBSetFilter(filter.get());
    samples->DBSelect();
    const int32_t rows = samples->GetRowCount();
    LogInfo(Format("TGeoColTruePower.RefreshTruePowerCol: sampleTable rowCount: %d", {rows}));
    if (rows <= 0) {
      LogInfo("TGeoColTruePower.RefreshTruePowerCol: No data for update. S_EMPTY_LIST");
      errors += Format("TGeoColTruePower.RefreshTruePowerCol. No data for update. Borehole ID: %d", {id});
      state = S_EMPTY_LIST;
      progress = true;
    }
    std::string cases;
    for (int32_t r = 0; r < rows; ++r) {
      TBoreholeSampleRecord rec;
      if (ReadSampleRecord(samples.get(), r, rec) != S_OK) continue;
      double holeAzimuth = 0, holeAngle = 0;
      if (cache.GetInclinAzimuthAngle(rec.ColFrom, holeAzimuth, holeAngle, true) != S_OK) continue;
      int32_t placement = kNullInteger;
      double rtAzimuth = kNullDouble, rtAngle = kNullDouble;
      if (GetRTValues(placementCol.get(), azimuthCol.get(), angleCol.get(), r, placement, rtAzimuth, rtAngle) != S_OK)
        continue;
      const double t = CalcTrueThickness(rec.ColLength, rtAngle, holeAngle, rtAzimuth, holeAzimuth, placement);
      if (std::isnan(t)) continue;
      cases += Format("WHEN \"id\" = %d THEN %5.3f ", {rec.ID, t});
      progress = true;
      state = S_OK;
    }
    if (cases.empty()) continue;  // nothing to write: the borehole stays cleared
    StatementScope q = StatementScope::OnClone(Connector());
    q->SetTable(samplesTable);
    q->SetUpdateList(column + u" = CASE " + Utf16(cases) + u" END");
    q->SetWhereIntA("PID", id);
    q->PrepareUpdate();
    LogSQL(Format("TGeoColTruePower.RefreshTruePowerCol: %s", {q->GetUpdateSQL()}));
    TConnectorBASE::Of(q.get()).CommitSingleStatement();
  }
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
  q->SetWhereGUIDA("GPR_ID", ProjectID());
  q->SetSelectFields(u"GPR_JSON");
  q->PrepareSelect();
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

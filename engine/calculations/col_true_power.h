// The true-thickness column (kind 131) of a borehole-sample table: each sample's length
// across the ore body, from the dip recorded on the sample ("RTAngle", "RTAzimuth") and the
// hole's direction at the sample's start from the borehole's inclinometry. Computed here
// borehole by borehole and written by one UPDATE per chunk of boreholes, all of a refresh's
// writes in one transaction.
#pragma once

#include <cstdint>
#include <string>

#include "tables/column_editor.h"

namespace lode::engine {

struct TBoreholeSampleRecord {
  int32_t ID = 0;
  int32_t PID = 0;
  std::u16string BoreholeName;
  std::u16string SampleNumber;
  double ColFrom = 0;
  double ColBefore = 0;
  double ColLength = 0;
};

class TGeoColTruePower final : public TGeoColumnEditor {
 public:
  using TGeoColumnEditor::TGeoColumnEditor;

  HRESULT RefreshColFormula() override;

  HRESULT RefreshTruePowerCol();
  HRESULT CheckTruePowerCols(IBoreholeSample* samples, IGeoColumn** placement, IGeoColumn** azimuth,
                             IGeoColumn** angle);
  bool CheckSamplesCorrectness(const std::u16string& samplesTable, int32_t boreholeID);
  // The project's "inclinangle"; 0 (the engine's convention everywhere) when it has none.
  int32_t GetProjectInclinAngle();
  static HRESULT ReadSampleRecord(IBoreholeSample* samples, int32_t row, TBoreholeSampleRecord& rec);
  static HRESULT GetRTValues(IGeoColumn* placement, IGeoColumn* azimuth, IGeoColumn* angle, int32_t row,
                             int32_t& placementValue, double& azimuthValue, double& angleValue);

 private:
  // What a refresh writes: the values only; the column cleared first (ClearData), then the
  // values; every row of the table, its value or fill (the SQL text of NULL or of the
  // column's default), each where it changes.
  enum class TWrite { kValuesOnly, kClearFirst, kEveryRow };

  HRESULT Fail(const std::string& text);
  HRESULT Refresh(TWrite write, const std::string& fill = "NULL");
};

}  // namespace lode::engine

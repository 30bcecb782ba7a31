// What the interval calculations behind condition columns (kind 130) share: the parameter
// record of one run, the sample records, the status record every driver fills, the progress
// callback and the choice of the parents (boreholes or workings) to process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/iface/querybuilder.h"

namespace lode::engine {

// The parameter record of one run. Which condition parameter lands in which field depends
// on the measurement type (the condition column fills it); a missing parameter leaves 0.
struct TConditionParam {
  int32_t Kind = 0;  // 2 borehole samples, 1 working samples
  bool OnlyNew = false;  // only parents with samples that have no code yet (or no samples)
  std::u16string ColName;  // grade column of the sample table
  std::u16string CondName;  // the condition column; the derived columns are named after it
  std::u16string ThicknessName;  // true-thickness column, empty when none (rule-based only)
  int32_t OwnerID = 0;  // the parent being processed, written by the driver
  int32_t CalcType = 0;  // rule-based: 0 true thickness, 1 depths, 2 thickness else depths
  double Value1 = 0;  // "minb", "balans" or "cutoff"
  double Value2 = 0;  // "minz" or "zbalans"
  uint8_t Typmest = 0;
  uint8_t Mode = 0;  // reserve-standard mode 0, 1 or 2 (types 0, 4, 5)
  double Value3 = 0;  // "minmp" of the intersections (type 3)
  double Value4 = 0;  // "minm", "minsod" or "maxwaste"
  double Value5 = 0;  // "maxm" or "minore"
};

// One sample handed to a calculation; a loader fills what its calculation needs.
struct TInputSample {
  int32_t ID = 0;
  double From = 0;
  double To = 0;
  double Length = 0;
  double Value = 0;  // the grade, as held (the NULL marker for NULL)
};

// One sample's result: the code of the condition column and the three derived values.
struct TOutputSample {
  uint8_t Code = 0;
  bool HasCode = true;  // false: the plug-in's code was NaN or outside 0..255, stored as NULL
  double Length = 0;
  double Grade = 0;
  double MeterGrade = 0;
};

using TISampleArray = std::vector<TInputSample>;
using TOSampleArray = std::vector<TOutputSample>;

// The answer of a driver. Status: 3 while a run is prepared and when it stops before its
// parent loop, 0 when every parent went through, 1 when some parent failed.
struct TCalcStatus {
  int32_t Status = 3;
  int32_t Processed = 0;
  int32_t Succeeded = 0;
};

// Called after each parent with the number of parents handled so far.
using TProgressProc = std::function<void(int32_t processed)>;

// The parents to process, in the order the database returns them: with OnlyNew the parents
// that have a sample without a code or no sample at all, otherwise every parent. Empty when
// the query fails or a name is not a plain identifier.
void SelectOwnerIDs(IQueryBuilder* builder, std::u16string_view parentTable, std::u16string_view sampleTable,
                    const TConditionParam& params, std::vector<int32_t>& ids);

// The end-of-run hook every driver calls; the run's state lives in the driver's frame.
void myConditionFree();

}  // namespace lode::engine

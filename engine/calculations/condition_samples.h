// One parent's samples for the plug-in calculations of condition columns, and the writing
// of its results into the condition column and its three derived columns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "calculations/condition_params.h"
#include "lodebase/tables.h"
#include "tables/inclin.h"

namespace lode::engine {

// A plug-in's code as stored: rounded half to even; false when it is NaN or outside 0..255
// after rounding (the code column then gets NULL).
bool SampleCode(double value, uint8_t& code);

// Writes the results of the parent params.OwnerID in one write run (WriteResultChunks):
// rows of the parent not among samples get NULL, other parents are untouched, and only the
// rows whose results change are written. Non-finite
// values and codes with HasCode false are written as NULL. S_OK, or the failure with its
// text in failure (a refused name, a statement the database rejected).
HRESULT SaveIntervalsWorking(const TISampleArray& samples, const TOSampleArray& outputs, IGeoTableEditor* sampleTable,
                             const TConditionParam& params, std::string& failure);

// The samples of the parent params.OwnerID, in selection order (col_from within a parent).
// The reserve-standard loaders give ID, Length (the chord along the trajectory, or the
// working's length) and Value, and skip rows shorter than 0.01 or without a length; the
// intersection loaders give ID, From, To and Value. Values come as held (the NULL marker
// for NULL). Without a readable selection or a double grade column the list stays empty.
void LoadSamplesBorehole(IBoreholeSample* sampleTable, const TConditionParam& params, TISampleArray& samples);
void LoadSamplesWorking(IGeoTable* sampleTable, const TConditionParam& params, TISampleArray& samples);
namespace pimcuci {
void LoadSamplesBorehole(IGeoTable* sampleTable, const TConditionParam& params, TISampleArray& samples);
void LoadSamplesWorking(IGeoTable* sampleTable, const TConditionParam& params, TISampleArray& samples);
}  // namespace pimcuci

// The rows of a whole run's sample table read by one selection, grouped by parent: within a
// parent in the order of the table's own selection, as a parent's selection gives them.
class TParentRows {
 public:
  // Selects every row of table (its filter replaced by an empty one); false when that fails
  // or the table has no "pid" column.
  bool Select(IGeoTable* table);
  // The row indexes of parent pid in the selection; empty when it has none.
  const std::vector<int32_t>& Of(int32_t pid) const;

 private:
  std::unordered_map<int32_t, std::vector<int32_t>> rows_;
};

// The loaders above on rows of a selection made by TParentRows: the same samples for the
// parent params.OwnerID, read from the given rows. LoadSamplesBorehole takes the parent's
// trajectory (null: none found).
void LoadSamplesBoreholeRows(IBoreholeSample* sampleTable, const std::vector<int32_t>& rows,
                             const TCachedInclin* trajectory, const TConditionParam& params, TISampleArray& samples);
void LoadSamplesWorkingRows(IGeoTable* sampleTable, const std::vector<int32_t>& rows, const TConditionParam& params,
                            TISampleArray& samples);
void LoadFromToRows(IGeoTable* sampleTable, const std::vector<int32_t>& rows, const TConditionParam& params,
                    TISampleArray& samples);

// Engine-internal, not exported: called by every loader above (and the rule-based one) with
// the parameter record before it reads; a hook that throws stands for a loader that fails.
// Empty: none.
void SetSampleLoaderHookForTests(std::function<void(const TConditionParam&)> hook);
// What a loader calls first: the hook set for tests, when there is one.
void RunSampleLoaderHook(const TConditionParam& params);

}  // namespace lode::engine

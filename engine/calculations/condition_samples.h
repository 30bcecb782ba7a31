// One parent's samples for the plug-in calculations of condition columns, and the writing
// of its results into the condition column and its three derived columns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "calculations/condition_params.h"
#include "lodebase/tables.h"

namespace lode::engine {

// A plug-in's code as stored: rounded half to even; false when it is NaN or outside 0..255
// after rounding (the code column then gets NULL).
bool SampleCode(double value, uint8_t& code);

// Writes the results of the parent params.OwnerID in one write run (WriteParentResults):
// rows of the parent not among samples get NULL, other parents are untouched. Non-finite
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

// Engine-internal, not exported: called by every loader above (and the rule-based one) with
// the parameter record before it reads; a hook that throws stands for a loader that fails.
// Empty: none.
void SetSampleLoaderHookForTests(std::function<void(const TConditionParam&)> hook);
// What a loader calls first: the hook set for tests, when there is one.
void RunSampleLoaderHook(const TConditionParam& params);

}  // namespace lode::engine

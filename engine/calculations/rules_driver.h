// The rule-based driver's own routines (types 6, 7, 8): loading one parent's samples with
// their thickness by calc_type into a rules context, and writing the flags and interval
// values back. CalcCiBhWrSample itself is declared with the other drivers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "calculations/condition_params.h"
#include "calculations/condition_results.h"
#include "calculations/rules_intervals.h"
#include "lodebase/tables.h"

namespace lode::engine {

// Fills context.SampleList and context.Entries with the samples of params.OwnerID in the
// selection's order (col_from ascending), with the thickness that params.CalcType names:
// 0 the true thickness, 1 |COL_BEFORE - COL_FROM|, 2 the true thickness where it is not
// NULL, else the depths. Leaves both empty when the selection fails, a column is missing
// or not Double, or a value the chosen thickness needs is NULL.
void LoadSamples(IGeoTable* samples, const TConditionParam& params, TRulesContext& context);
// The same from the given rows of the table's selection (one parent's, made by TParentRows),
// without selecting.
void LoadSamplesRows(IGeoTable* samples, const std::vector<int32_t>& rows, const TConditionParam& params,
                     TRulesContext& context);

// Writes one parent atomically (WriteResultChunks): every sample row's flag, and on the last
// row of each entry the entry's flag, thickness, grade and metre-grade, NULL elsewhere; only
// the rows whose results change are written. S_OK, or the failure of the write with its
// text in failure.
HRESULT SaveIntervalResults(IQueryBuilder* connector, std::u16string_view table, const std::vector<recSample>& samples,
                            const std::vector<recSample>& entries, const TConditionParam& params,
                            const TResultNames& names, std::string& failure);

}  // namespace lode::engine

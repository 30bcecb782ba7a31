// The interval calculations of condition columns, one driver per calculation and owner kind.
// Each reads the samples of all the parents that SelectOwnerIDs gives by a few statements,
// calculates each parent in order, writes every parent in one write run (WriteResultChunks),
// then calls progress for each, and answers through status; the column's last-error text
// names what failed. A parent that cannot be read, or a write that fails, writes nothing.
#pragma once

#include "calculations/condition_params.h"
#include "lodebase/columns.h"

namespace lode::engine {

// Reserve-standard intervals (types 0, 4, 5) through the plug-in's "GetIntervals".
void CalcGKZciBoreholeSample(TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column,
                             TConditionParam& params, const TProgressProc& progress);
void CalcGKZciWorkingSample(TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column,
                            TConditionParam& params, const TProgressProc& progress);

// Conditioned intersections (type 3) through "GetIntersectionAlone" / "GetIntersection".
namespace pimcuci {
void CalcConditionedPimcuciBorehole(TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column,
                                    TConditionParam& params, const TProgressProc& progress);
void CalcConditionedPimcuciWorking(TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column,
                                   TConditionParam& params, const TProgressProc& progress);
}  // namespace pimcuci

// Rule-based intervals (types 6, 7, 8), computed in the engine; no plug-in, no process-wide lock.
void CalcCiBhWrSample(TCalcStatus& status, IQueryBuilder* connector, IGeoColumnEditor* column, TConditionParam& params,
                      const TProgressProc& progress);

}  // namespace lode::engine

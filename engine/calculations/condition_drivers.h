// The interval calculations of condition columns, one driver per calculation and owner kind.
// Each processes the parents that SelectOwnerIDs gives, one at a time (load, calculate, write
// atomically), calls progress after each, and answers through status; the column's last-error
// text names what failed.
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

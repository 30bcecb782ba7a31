// The nine check classes are made here by number; their classes live in
// sample_checks.cpp (checks 1 to 6 and 8) and borehole_checks.cpp (checks 7 and 9).
#pragma once

#include "exchange/table_check.h"

namespace lode::engine {

// The check of number (1 to 9) on table, or null for another number.
ComPtr<TGeoTableCheck> NewTableCheck(int32_t number, ISystemTableEditor* table, IQueryBuilder* connector);
// Checks 1 to 6 and 8; null for another number.
ComPtr<TGeoTableCheck> NewSampleCheck(int32_t number, ISystemTableEditor* table, IQueryBuilder* connector);
// Checks 7 and 9; null for another number.
ComPtr<TGeoTableCheck> NewBoreholeCheck(int32_t number, ISystemTableEditor* table, IQueryBuilder* connector);

// The statements of checks 2 and 3: the flagged samples of every parent, found by the
// database comparing each sample with its neighbours in the order of their start (ties by
// ID). Rows: pid, parent name, sample ID, sample number, then for check 3 the two flags
// "later" (overlaps its predecessor) and "earlier" (overlaps its successor). Ordered by
// parent and position. Names must be checked identifiers.
std::u16string GapStatement(std::u16string_view parent, std::u16string_view samples, std::u16string_view nameColumn);
std::u16string OverlapStatement(std::u16string_view parent, std::u16string_view samples,
                                std::u16string_view nameColumn);

}  // namespace lode::engine

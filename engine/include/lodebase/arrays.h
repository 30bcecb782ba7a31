// The engine's dynamic arrays (engine-internal C++ types; a few engine-internal slots of
// public interfaces hand them out by reference, and the host never calls those).
#pragma once

#include <string>
#include <vector>

#include "lodebase/types.h"

namespace lode::engine {

using TGeoArrayInteger = std::vector<int32_t>;
using TGeoArrayDouble = std::vector<double>;
// One byte per value, 0 or 1, so that the values lie in memory as an array of bool.
using TGeoArrayBoolean = std::vector<uint8_t>;
using TGeoArrayWidestring = std::vector<std::u16string>;
using TGeoArrayID = std::vector<GUID>;
using TGeoArrayGroup = std::vector<TGeoGroup>;
using TArrayString = std::vector<std::string>;  // UTF-8
using TArrayTypeData = std::vector<TGeoTypeData>;

}  // namespace lode::engine

namespace lode::engine {

// The values of one column: only the array of Kind is used, the other four stay empty.
// A NULL read from the database is stored as a marker value (kNullInteger and friends);
// Booleans have no marker (NULL reads as false).
struct TGeoArray {
  TGeoTypeData Kind = gtdInteger;
  TGeoArrayInteger Integers;
  TGeoArrayDouble Doubles;
  TGeoArrayBoolean Booleans;
  TGeoArrayWidestring Strings;
  TGeoArrayDouble DateTimes;  // OLE dates: days since 1899-12-30
};

inline constexpr int32_t kNullInteger = -9999999;
inline constexpr double kNullDouble = -9999999.9;
inline constexpr double kNullDateTime = -9999999.0;
inline constexpr char16_t kNullString[] = u"[NULL]";

}  // namespace lode::engine

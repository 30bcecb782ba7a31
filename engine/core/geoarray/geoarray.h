// Typed value arrays (module geoarray): the values of one column in the array of its
// value type, with the NULL markers, and small helpers over the plain arrays.
//
// Row and index arguments are checked: a row outside the array reads as the NULL marker
// of its kind (false for Booleans), never as memory beyond it.
#pragma once

#include <string>
#include <string_view>

#include "lodebase/arrays.h"
#include "core/base/json.h"

struct IQueryBuilder;
namespace lode::db {
class Dataset;
}

namespace lode::engine {

// Fills the array of a.Kind from field fieldIndex of every row of the open query; NULLs
// become markers. The cursor ends past the last row. A Kind outside 0..4 loads nothing.
void LoadGeoArray(TGeoArray& a, IQueryBuilder* query, int32_t fieldIndex);
void LoadGeoArray(TGeoArray& a, lode::db::Dataset& rows, int32_t fieldIndex);  // the same on a result
void ClearGeoArray(TGeoArray& a);  // Kind stays
int32_t GeoArrayLength(const TGeoArray& a);  // -1 for a Kind outside 0..4
// Address of the first value; null for a Kind outside 0..4 or an empty array.
void* GeoArrayRef(TGeoArray& a);
// Address of the array object of a.Kind itself; null for a Kind outside 0..4.
const void* GeoArrayConstRef(const TGeoArray& a);
// target := a JSON array of the values (markers as stored; never JSON null).
void GeoArrayToJSON(const TGeoArray& a, Json& target);

// No conversion between kinds: another kind answers -1, -1.0, false, "null", "null", 0.
int32_t GeoArrayAsInteger(const TGeoArray& a, int32_t row);
double GeoArrayAsFloat(const TGeoArray& a, int32_t row);
bool GeoArrayAsBoolean(const TGeoArray& a, int32_t row);
void GeoArrayAsString(std::u16string& s, const TGeoArray& a, int32_t row);
void GeoArrayAsUTF8String(std::string& s, const TGeoArray& a, int32_t row);
double GeoArrayAsDateTime(const TGeoArray& a, int32_t row);

bool IsEmptyStrings(const TGeoArrayWidestring& a);
void AddString(TGeoArrayWidestring& a, std::u16string_view s);
void AddAnsiString(TGeoArrayWidestring& a, std::string_view utf8);
std::u16string JoinStrings(const TGeoArrayWidestring& a, std::u16string_view separator);
// Exact match first; then, with ignoreCase, a match with only a..z folded.
int32_t IndexOfString(const TGeoArrayWidestring& a, std::u16string_view s, bool ignoreCase);

bool IsEmptyIDs(const TGeoArrayID& a);
void AddID(TGeoArrayID& a, const GUID& g);
int32_t IndexOfID(const TGeoArrayID& a, const GUID& g, int32_t startIndex);
void AddUniqueID(TGeoArrayID& a, const GUID& g);

bool IsEmptyGroups(const TGeoArrayGroup& a);
void AddGroup(TGeoArrayGroup& a, TGeoGroup g);
int32_t IndexOfGroup(const TGeoArrayGroup& a, TGeoGroup g, int32_t startIndex);

bool IsEmptyIntegers(const TGeoArrayInteger& a);
void AddInteger(TGeoArrayInteger& a, int32_t v);
int32_t IndexOfInteger(const TGeoArrayInteger& a, int32_t v);

bool IsEmptyDoubles(const TGeoArrayDouble& a);
void AddFloat(TGeoArrayDouble& a, double v);

bool IsEmptyBooleans(const TGeoArrayBoolean& a);
void AddBoolean(TGeoArrayBoolean& a, bool v);

bool IsEmptyArrayString(const TArrayString& a);
void AddArrayString(TArrayString& a, std::string_view s);

}  // namespace lode::engine

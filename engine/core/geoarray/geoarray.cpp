/*
 * Implements typed column arrays. TGeoArray holds one vector per value kind, and a.Kind chooses
 * which of them is live. LoadGeoArray fills that vector from a dataset and turns NULLs into the
 * kind's marker. Length, address, JSON and As* reads all dispatch on Kind the same way. Row reads
 * are bounds-checked: a missing row answers the marker, and a wrong kind answers a fixed value.
 * The remaining helpers add to, test or linearly search plain vectors.
 */
#include "core/geoarray/geoarray.h"

#include "core/base/text.h"
#include "lode/db/db.h"
#include "lode/ascii.h"
#include "core/iface/querybuilder.h"

namespace lode::engine {

namespace {

template <class V>
bool InRange(const V& v, int32_t row) {
  // A negative row is rejected before the unsigned cast, so -1 never becomes a huge index.
  return row >= 0 && static_cast<size_t>(row) < v.size();
}

template <class V>
int32_t FindFrom(const V& v, const typename V::value_type& x, int32_t start) {
  // A negative start is clamped to 0, so a start of -4 searches from the first element; a start
  // past the end returns -1.
  for (size_t i = static_cast<size_t>(std::max(start, 0)); i < v.size(); ++i)
    if (v[i] == x) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace

void LoadGeoArray(TGeoArray& a, IQueryBuilder* query, int32_t fieldIndex) {
  // A null query leaves the array unchanged.
  if (query) LoadGeoArray(a, query->Fields(), fieldIndex);
}

void LoadGeoArray(TGeoArray& a, lode::db::Dataset& rows, int32_t fieldIndex) {
  // A Kind past gtdDatetime returns here, before the cursor is moved.
  if (a.Kind > gtdDatetime) return;
  // The cursor is rewound so the whole result is read even after an earlier pass over it.
  rows.First();
  // A negative record count is treated as no rows.
  const auto count = static_cast<size_t>(std::max(rows.RecordCount(), 0));
  switch (a.Kind) {
    // assign sizes the live array to the row count and wipes its old contents; the other kinds'
    // arrays are not touched.
    case gtdInteger: a.Integers.assign(count, 0); break;
    case gtdDouble: a.Doubles.assign(count, 0); break;
    case gtdBool: a.Booleans.assign(count, 0); break;
    case gtdString: a.Strings.assign(count, std::u16string()); break;
    case gtdDatetime: a.DateTimes.assign(count, 0); break;
  }
  const lode::db::Field& f = rows.Fields(fieldIndex);
  // The loop stops at count or at Eof, whichever comes first; if fewer rows arrive than counted,
  // the tail keeps 0 or empty. The while below moves past any rows beyond count.
  for (size_t i = 0; i < count && !rows.Eof(); ++i, rows.Next()) {
    const bool null = f.IsNull();
    switch (a.Kind) {
      case gtdInteger: a.Integers[i] = null ? kNullInteger : f.AsInteger(); break;
      case gtdDouble: a.Doubles[i] = null ? kNullDouble : f.AsFloat(); break;
      // A NULL boolean becomes false; booleans have no separate marker.
      case gtdBool: a.Booleans[i] = !null && f.AsBoolean(); break;
      // A stored string equal to kNullString cannot be told apart from a NULL afterwards.
      case gtdString: a.Strings[i] = null ? std::u16string(kNullString) : f.AsWString(); break;
      case gtdDatetime: a.DateTimes[i] = null ? kNullDateTime : f.AsDateTime(); break;
    }
  }
  while (!rows.Eof()) rows.Next();
}

// All five arrays are emptied, and Kind is kept.
void ClearGeoArray(TGeoArray& a) {
  a.Integers.clear();
  a.Doubles.clear();
  a.Booleans.clear();
  a.Strings.clear();
  a.DateTimes.clear();
}

int32_t GeoArrayLength(const TGeoArray& a) {
  switch (a.Kind) {
    case gtdInteger: return static_cast<int32_t>(a.Integers.size());
    case gtdDouble: return static_cast<int32_t>(a.Doubles.size());
    case gtdBool: return static_cast<int32_t>(a.Booleans.size());
    case gtdString: return static_cast<int32_t>(a.Strings.size());
    case gtdDatetime: return static_cast<int32_t>(a.DateTimes.size());
  }
  // -1 for an unknown kind, which is distinct from 0 for an empty array.
  return -1;
}

void* GeoArrayRef(TGeoArray& a) {
  // Both an empty array and an unknown kind (length -1) give null rather than the data() of a
  // vector.
  if (GeoArrayLength(a) <= 0) return nullptr;
  switch (a.Kind) {
    case gtdInteger: return a.Integers.data();
    case gtdDouble: return a.Doubles.data();
    case gtdBool: return a.Booleans.data();
    case gtdString: return a.Strings.data();
    case gtdDatetime: return a.DateTimes.data();
  }
  return nullptr;
}

// Returns the vector object itself, not its elements, so it is non-null even when the array is
// empty.
const void* GeoArrayConstRef(const TGeoArray& a) {
  switch (a.Kind) {
    case gtdInteger: return &a.Integers;
    case gtdDouble: return &a.Doubles;
    case gtdBool: return &a.Booleans;
    case gtdString: return &a.Strings;
    case gtdDatetime: return &a.DateTimes;
  }
  return nullptr;
}

void GeoArrayToJSON(const TGeoArray& a, Json& target) {
  // The target is reset first, so an unknown kind yields [].
  target = Json::array();
  switch (a.Kind) {
    case gtdInteger:
      for (int32_t v : a.Integers) target.push_back(v);
      break;
    case gtdDouble:
      for (double v : a.Doubles) target.push_back(v);
      break;
    case gtdBool:
      // Stored bytes become JSON booleans; a NULL was already loaded as false.
      for (uint8_t v : a.Booleans) target.push_back(v != 0);
      break;
    case gtdString:
      for (const auto& v : a.Strings) target.push_back(Utf8(v));
      break;
    case gtdDatetime:
      // Datetimes are written as plain numbers, with the NULL marker as stored.
      for (double v : a.DateTimes) target.push_back(v);
      break;
  }
}

int32_t GeoArrayAsInteger(const TGeoArray& a, int32_t row) {
  // -1 for a wrong kind, which cannot be told apart from a stored -1.
  if (a.Kind != gtdInteger) return -1;
  return InRange(a.Integers, row) ? a.Integers[static_cast<size_t>(row)] : kNullInteger;
}

double GeoArrayAsFloat(const TGeoArray& a, int32_t row) {
  if (a.Kind != gtdDouble) return -1.0;
  return InRange(a.Doubles, row) ? a.Doubles[static_cast<size_t>(row)] : kNullDouble;
}

bool GeoArrayAsBoolean(const TGeoArray& a, int32_t row) {
  // False for a wrong kind, an out-of-range row or a stored 0.
  return a.Kind == gtdBool && InRange(a.Booleans, row) && a.Booleans[static_cast<size_t>(row)] != 0;
}

void GeoArrayAsString(std::u16string& s, const TGeoArray& a, int32_t row) {
  // A wrong kind gives the literal "null", not kNullString.
  if (a.Kind != gtdString)
    s = u"null";
  else
    s = InRange(a.Strings, row) ? a.Strings[static_cast<size_t>(row)] : std::u16string(kNullString);
}

void GeoArrayAsUTF8String(std::string& s, const TGeoArray& a, int32_t row) {
  std::u16string w;
  // This goes through the UTF-16 read, so it gives the same "null" or marker answers, converted to
  // UTF-8.
  GeoArrayAsString(w, a, row);
  s = Utf8(w);
}

double GeoArrayAsDateTime(const TGeoArray& a, int32_t row) {
  // 0 for a wrong kind.
  if (a.Kind != gtdDatetime) return 0;
  return InRange(a.DateTimes, row) ? a.DateTimes[static_cast<size_t>(row)] : kNullDateTime;
}

bool IsEmptyStrings(const TGeoArrayWidestring& a) { return a.empty(); }
void AddString(TGeoArrayWidestring& a, std::u16string_view s) { a.emplace_back(s); }
void AddAnsiString(TGeoArrayWidestring& a, std::string_view utf8) { a.push_back(Utf16(utf8)); }

std::u16string JoinStrings(const TGeoArrayWidestring& a, std::u16string_view separator) {
  std::u16string r;
  for (size_t i = 0; i < a.size(); ++i) {
    // The separator goes only between items: an empty array gives "", and one item gives that item
    // alone.
    if (i) r += separator;
    r += a[i];
  }
  return r;
}

int32_t IndexOfString(const TGeoArrayWidestring& a, std::u16string_view s, bool ignoreCase) {
  // The exact pass runs first, so for "id" in [ID, …, id] the exact match at 2 wins over the
  // folded match at 0.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] == s) return static_cast<int32_t>(i);
  if (!ignoreCase) return -1;
  // The second pass folds only ASCII letters.
  for (size_t i = 0; i < a.size(); ++i)
    if (lode::EqualsNoCaseAscii<char16_t>(a[i], s)) return static_cast<int32_t>(i);
  return -1;
}

bool IsEmptyIDs(const TGeoArrayID& a) { return a.empty(); }
void AddID(TGeoArrayID& a, const GUID& g) { a.push_back(g); }
int32_t IndexOfID(const TGeoArrayID& a, const GUID& g, int32_t startIndex) { return FindFrom(a, g, startIndex); }
void AddUniqueID(TGeoArrayID& a, const GUID& g) {
  // Scans from 0 and appends only when g is absent; AddID itself allows duplicates.
  if (IndexOfID(a, g, 0) < 0) a.push_back(g);
}

bool IsEmptyGroups(const TGeoArrayGroup& a) { return a.empty(); }
void AddGroup(TGeoArrayGroup& a, TGeoGroup g) { a.push_back(g); }
int32_t IndexOfGroup(const TGeoArrayGroup& a, TGeoGroup g, int32_t startIndex) { return FindFrom(a, g, startIndex); }

bool IsEmptyIntegers(const TGeoArrayInteger& a) { return a.empty(); }
void AddInteger(TGeoArrayInteger& a, int32_t v) { a.push_back(v); }
int32_t IndexOfInteger(const TGeoArrayInteger& a, int32_t v) { return FindFrom(a, v, 0); }

bool IsEmptyDoubles(const TGeoArrayDouble& a) { return a.empty(); }
void AddFloat(TGeoArrayDouble& a, double v) { a.push_back(v); }

bool IsEmptyBooleans(const TGeoArrayBoolean& a) { return a.empty(); }
// Stored as a byte, 1 or 0.
void AddBoolean(TGeoArrayBoolean& a, bool v) { a.push_back(v ? 1 : 0); }

bool IsEmptyArrayString(const TArrayString& a) { return a.empty(); }
void AddArrayString(TArrayString& a, std::string_view s) { a.emplace_back(s); }

}  // namespace lode::engine

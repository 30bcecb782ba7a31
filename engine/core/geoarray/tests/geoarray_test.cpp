/*
 * Tests the typed arrays through one-column datasets built from text cells, with std::nullopt
 * standing for NULL. The tests check NULL markers, JSON output, kind-checked accessors with bounds
 * checks, and the plain-array helpers. Load builds a Dataset over ColumnRows, sets Kind and loads
 * column 0. It also asserts that the cursor ended at Eof.
 */
#include "core/geoarray/geoarray.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/base/json_writer.h"
#include "lode/db/db.h"

namespace lode::engine {
namespace {

// One column of rows as a driver would give them; nullopt is NULL.
class ColumnRows final : public lode::db::ResultStore {
 public:
  explicit ColumnRows(std::vector<std::optional<std::string>> cells) : cells_(std::move(cells)) {}
  int Rows() const override { return static_cast<int>(cells_.size()); }
  // The column argument is ignored; there is only one column.
  bool IsNull(int row, int) const override { return !cells_[static_cast<size_t>(row)]; }
  std::string_view Text(int row, int) const override {
    const auto& c = cells_[static_cast<size_t>(row)];
    // A NULL cell reads as an empty view.
    return c ? std::string_view(*c) : std::string_view();
  }

 private:
  std::vector<std::optional<std::string>> cells_;
};

TGeoArray Load(TGeoTypeData kind, lode::db::FieldKind fieldKind, std::vector<std::optional<std::string>> cells) {
  // fieldKind decides how the dataset reads each text cell.
  lode::db::Dataset rows({{"value", fieldKind}}, std::make_unique<ColumnRows>(std::move(cells)));
  TGeoArray a;
  a.Kind = kind;
  LoadGeoArray(a, rows, 0);
  // LoadGeoArray must leave the cursor past the last row.
  EXPECT_TRUE(rows.Eof());
  return a;
}

std::string JsonOf(const TGeoArray& a) {
  Json j;
  GeoArrayToJSON(a, j);
  return WriteJson(j, JsonStyle::Compact);
}

TEST(GeoArray, NullsBecomeMarkersAndStayMarkersInJson) {
  using K = lode::db::FieldKind;
  const TGeoArray ints = Load(gtdInteger, K::Integer, {"5", std::nullopt, "7"});
  // The NULL middle row becomes the integer marker, -9999999.
  EXPECT_EQ(ints.Integers, (TGeoArrayInteger{5, -9999999, 7}));
  EXPECT_EQ(JsonOf(ints), "[5,-9999999,7]");

  const TGeoArray doubles = Load(gtdDouble, K::Float, {"1.5", std::nullopt, "2"});
  // The double marker prints as -9999999.9.
  EXPECT_EQ(JsonOf(doubles), "[1.5,-9999999.9,2.0]");

  const TGeoArray bools = Load(gtdBool, K::Boolean, {"t", std::nullopt, "f"});
  // A NULL boolean loads as false.
  EXPECT_EQ(JsonOf(bools), "[true,false,false]");

  const TGeoArray strings = Load(gtdString, K::String, {"[NULL]", std::nullopt, "Проба"});
  EXPECT_EQ(strings.Strings[0], strings.Strings[1]);  // a stored "[NULL]" reads like a NULL
  EXPECT_EQ(JsonOf(strings), "[\"[NULL]\",\"[NULL]\",\"Проба\"]");

  const TGeoArray dates = Load(gtdDatetime, K::DateTime, {"1899-12-31 12:00:00", std::nullopt});
  // Datetimes are stored as doubles: this cell loads as 1.5 and the NULL as -9999999.0.
  EXPECT_EQ(JsonOf(dates), "[1.5,-9999999.0]");

  TGeoArray other;
  // 7 lies outside the five kinds, so LoadGeoArray loads nothing.
  other.Kind = static_cast<TGeoTypeData>(7);
  lode::db::Dataset rows({{"value", K::Integer}},
                         std::make_unique<ColumnRows>(std::vector<std::optional<std::string>>{"1"}));
  LoadGeoArray(other, rows, 0);
  // An unknown kind gives length -1, null from both address calls and an empty JSON array.
  EXPECT_EQ(GeoArrayLength(other), -1);
  EXPECT_EQ(GeoArrayRef(other), nullptr);
  EXPECT_EQ(GeoArrayConstRef(other), nullptr);
  EXPECT_EQ(JsonOf(other), "[]");
}

TEST(GeoArray, AccessorsDoNotConvertAndCheckRows) {
  TGeoArray a;
  a.Kind = gtdInteger;
  EXPECT_EQ(GeoArrayLength(a), 0);  // kind set, never loaded
  EXPECT_EQ(GeoArrayRef(a), nullptr);
  a.Integers = {3, 4};
  EXPECT_EQ(GeoArrayAsInteger(a, 1), 4);
  // Rows 2 and -1 are both outside {3, 4} and read as the marker.
  EXPECT_EQ(GeoArrayAsInteger(a, 2), kNullInteger);
  EXPECT_EQ(GeoArrayAsInteger(a, -1), kNullInteger);
  // Each reader of another kind answers its fixed value and does not convert.
  EXPECT_EQ(GeoArrayAsFloat(a, 0), -1.0);
  EXPECT_FALSE(GeoArrayAsBoolean(a, 0));
  EXPECT_EQ(GeoArrayAsDateTime(a, 0), 0);
  std::u16string s;
  GeoArrayAsString(s, a, 0);
  // The wrong kind gives "null", not kNullString.
  EXPECT_EQ(s, u"null");
  std::string s8;
  GeoArrayAsUTF8String(s8, a, 0);
  EXPECT_EQ(s8, "null");
  EXPECT_EQ(GeoArrayRef(a), a.Integers.data());
  // ConstRef gives the vector object, Ref its first element.
  EXPECT_EQ(GeoArrayConstRef(a), &a.Integers);

  a.Kind = gtdString;
  a.Strings = {u"ж"};
  GeoArrayAsUTF8String(s8, a, 0);
  EXPECT_EQ(s8, "ж");
  GeoArrayAsString(s, a, 3);
  // Row 3 is past the single string and reads as kNullString.
  EXPECT_EQ(s, kNullString);
  a.Kind = gtdBool;
  a.Booleans = {1};
  EXPECT_TRUE(GeoArrayAsBoolean(a, 0));
  EXPECT_FALSE(GeoArrayAsBoolean(a, 1));
  EXPECT_EQ(*static_cast<bool*>(GeoArrayRef(a)), true);  // one byte per value, read as bool
  ClearGeoArray(a);
  // ClearGeoArray empties the array but keeps Kind.
  EXPECT_EQ(a.Kind, gtdBool);
  EXPECT_EQ(GeoArrayLength(a), 0);
}

TEST(GeoArray, PlainArrayHelpers) {
  TGeoArrayWidestring names;
  EXPECT_TRUE(IsEmptyStrings(names));
  EXPECT_EQ(JoinStrings(names, u", "), u"");
  AddString(names, u"ID");
  EXPECT_EQ(JoinStrings(names, u", "), u"ID");
  AddAnsiString(names, "Проба");
  AddString(names, u"id");
  EXPECT_EQ(JoinStrings(names, u","), u"ID,Проба,id");
  EXPECT_EQ(IndexOfString(names, u"id", false), 2);  // exact match first
  EXPECT_EQ(IndexOfString(names, u"Id", true), 0);
  EXPECT_EQ(IndexOfString(names, u"Id", false), -1);
  EXPECT_EQ(IndexOfString(names, u"ПРОБА", true), -1);  // Cyrillic case is not folded

  TGeoArrayID ids;
  const GUID a = lode::MakeGuid("00000000-0000-0000-0000-000000000001");
  const GUID b = lode::MakeGuid("00000000-0000-0000-0000-000000000002");
  AddID(ids, a);
  AddID(ids, b);
  AddID(ids, a);
  // b is already present, so AddUniqueID adds nothing; the duplicate a added by AddID stays,
  // giving 3 elements.
  AddUniqueID(ids, b);
  EXPECT_EQ(ids.size(), 3u);
  // Starting at 1 skips the first a and finds the second one at 2.
  EXPECT_EQ(IndexOfID(ids, a, 1), 2);
  // A negative start is clamped to 0.
  EXPECT_EQ(IndexOfID(ids, a, -4), 0);
  // The only b is at 1, before the start at 2.
  EXPECT_EQ(IndexOfID(ids, b, 2), -1);

  TGeoArrayGroup groups;
  AddGroup(groups, ggTable);
  AddGroup(groups, ggTableBorehole);
  EXPECT_EQ(IndexOfGroup(groups, ggTableBorehole, 0), 1);
  // Starting at 1 skips ggTable at 0.
  EXPECT_EQ(IndexOfGroup(groups, ggTable, 1), -1);
  TGeoArrayInteger ints;
  AddInteger(ints, 5);
  EXPECT_EQ(IndexOfInteger(ints, 5), 0);
  EXPECT_EQ(IndexOfInteger(ints, 6), -1);
}

}  // namespace
}  // namespace lode::engine

// Buffered datasets and typed field reads.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "lode/db/db.h"
#include "lode/db/detail.h"
#include "lode/utf.h"

namespace lode::db {

namespace {

// Quotes at most the first 64 bytes of the text so that a long value does not flood the message;
// it always throws and never returns.
[[noreturn]] void Unconvertible(const Field& f, const char* target) {
  std::string text(f.Text().substr(0, 64));
  throw Error("field \"" + f.Name() + "\": \"" + text + "\" is not " + target);
}

}  // namespace

bool Field::IsNull() const { return owner_->CellIsNull(index_); }

std::string_view Field::Text() const { return owner_->CellText(index_); }

// Tries three readings in turn and stops at the first that fits: integer text, then a finite
// number rounded to the nearest whole, then a Boolean word. The result must then fit 32 bits. NULL
// reads as 0.
int32_t Field::AsInteger() const {
  if (IsNull()) return 0;
  const std::string_view text = Text();
  int64_t value;
  if (auto i = detail::ParseInt(text)) {
    value = *i;
  } else if (auto d = detail::ParseDouble(text); d && std::isfinite(*d) && std::fabs(*d) < 9.3e18) {
    value = std::llround(*d);
  } else if (auto b = detail::ParseBool(text)) {
    value = *b ? 1 : 0;
  } else {
    Unconvertible(*this, "an integer");
  }
  // The range is checked whichever reading succeeded: "3000000000" parses as an integer but is
  // refused here.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    Unconvertible(*this, "within the 32-bit integer range");
  return static_cast<int32_t>(value);
}

// Reads a number first, so "1" gives 1 through ParseDouble and never reaches the Boolean reading.
// NULL reads as 0.
double Field::AsFloat() const {
  if (IsNull()) return 0;
  const std::string_view text = Text();
  if (auto d = detail::ParseDouble(text)) return *d;
  // Only a DateTime field's text that is not a plain number is read as a date; the result is the
  // OLE date as a double.
  if (kind_ == FieldKind::DateTime) return AsDateTime();
  if (auto b = detail::ParseBool(text)) return *b ? 1 : 0;
  Unconvertible(*this, "a number");
}

// Boolean words come first. After them any number counts, true when nonzero: "0.0" gives false and
// "2" gives true. NULL reads as false.
bool Field::AsBoolean() const {
  if (IsNull()) return false;
  const std::string_view text = Text();
  if (auto b = detail::ParseBool(text)) return *b;
  if (auto d = detail::ParseDouble(text)) return *d != 0;
  Unconvertible(*this, "a Boolean");
}

std::string Field::AsString() const { return std::string(Text()); }

std::u16string Field::AsWString() const {
  try {
    // The invalid_argument from the conversion becomes an Error that names the field.
    return Utf8ToUtf16(Text());
  } catch (const std::invalid_argument&) {
    throw Error("field \"" + name_ + "\" holds text that is not valid UTF-8");
  }
}

// Date text comes first. Only a Float or Integer field may give a plain number, which is taken as
// the OLE date itself; a String field holding "45000" is refused.
double Field::AsDateTime() const {
  if (IsNull()) return 0;
  const std::string_view text = Text();
  if (auto d = detail::ParseOleDate(text)) return *d;
  if (kind_ == FieldKind::Float || kind_ == FieldKind::Integer)
    if (auto d = detail::ParseDouble(text)) return *d;
  Unconvertible(*this, "a date-time");
}

// Unlike the other readers, text that is not a GUID gives an empty string instead of throwing;
// blanks around the value are trimmed first.
std::string Field::AsGuidText() const {
  if (IsNull()) return {};
  auto g = ParseGuid(TrimBlanks(Text()));
  return g ? GuidToString(*g) : std::string();
}

GUID Field::AsGuid() const {
  // NULL and unparsable text both give kNullGuid, so the two cannot be told apart here.
  if (IsNull()) return kNullGuid;
  auto g = ParseGuid(TrimBlanks(Text()));
  return g ? *g : kNullGuid;
}

Dataset::Dataset(std::vector<ColumnInfo> columns, std::unique_ptr<ResultStore> rows)
    : rows_(std::move(rows)), rowCount_(rows_ ? rows_->Rows() : 0) {
  fields_.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i)
    fields_.push_back(Field(this, static_cast<int>(i), std::move(columns[i].name), columns[i].kind));
}

Dataset::~Dataset() = default;

// A bad index throws with the field count in the message, e.g. "field index 5 out of range (3
// fields)".
Field& Dataset::Fields(int index) {
  if (index < 0 || index >= FieldCount())
    throw Error("field index " + detail::FormatInt(index) + " out of range (" + detail::FormatInt(FieldCount()) +
                " fields)");
  return fields_[index];
}

int Dataset::FieldIndex(std::string_view name) const {
  // Linear and ASCII case-insensitive; with duplicate names, the first column wins.
  for (const Field& f : fields_)
    if (EqualsNoCaseAscii(f.Name(), name)) return f.Index();
  return -1;
}

int Dataset::FieldIndex(std::u16string_view name) const {
  std::string utf8;
  // The UTF-16 name is converted lossily and then matched as UTF-8.
  AppendUtf8Lossy(utf8, name);
  return FieldIndex(std::string_view(utf8));
}

Field* Dataset::FindField(std::string_view name) {
  int i = FieldIndex(name);
  return i < 0 ? nullptr : &fields_[i];
}

Field* Dataset::FindField(std::u16string_view name) {
  int i = FieldIndex(name);
  return i < 0 ? nullptr : &fields_[i];
}

Field& Dataset::FieldByName(std::string_view name) {
  if (Field* f = FindField(name)) return *f;
  // FindField answers null; this throws instead.
  throw Error("field \"" + std::string(name) + "\" not found");
}

Field& Dataset::FieldByName(std::u16string_view name) {
  std::string utf8;
  AppendUtf8Lossy(utf8, name);
  return FieldByName(std::string_view(utf8));
}

}  // namespace lode::db

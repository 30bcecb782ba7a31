/*
 * Writes the rows of a table's data straight into a text buffer in one of five layouts, plus the
 * paging block. WriteDataLayout picks a writer by format. The column writer and the row writers
 * call AppendValue for each cell, which turns the cell's typed array entry into JSON text, and
 * NewLine to indent at two blanks per level. Each writer reserves room once, after its first
 * column or row, by scaling what that one took.
 */
#include "tables/data_json.h"

#include <charconv>
#include <cmath>

#include "core/base/json_writer.h"
#include "core/base/text.h"
#include "lode/utf.h"

namespace lode::engine {

namespace {

void NewLine(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void AppendInt(std::string& out, int64_t v) {
  // 24 bytes hold any int64_t in decimal, sign included, which needs at most 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class T>
bool Has(const std::vector<T>& v, int32_t row) {
  return row >= 0 && static_cast<size_t>(row) < v.size();
}

// One value of a column; unix: date-times as Unix seconds (layouts 1 to 4).
void AppendValue(std::string& out, const TGeoArray& a, int32_t row, bool unix) {
  switch (a.Kind) {
    case gtdInteger: AppendInt(out, Has(a.Integers, row) ? a.Integers[row] : kNullInteger); return;
    case gtdDouble: AppendJsonFloat(out, JsonDouble(Has(a.Doubles, row) ? a.Doubles[row] : kNullDouble)); return;
    // A missing boolean writes false; there is no boolean NULL marker.
    case gtdBool: out += Has(a.Booleans, row) && a.Booleans[row] != 0 ? "true" : "false"; return;
    case gtdString: {
      if (!Has(a.Strings, row)) {
        out += "\"[NULL]\"";
        return;
      }
      // The buffer is cleared on each use, so it only saves allocations and carries nothing
      // between cells.
      thread_local std::string utf8;  // one buffer for every text of the thread's writes
      utf8.clear();
      lode::AppendUtf8Lossy(utf8, a.Strings[row]);
      AppendJsonString(out, utf8);
      return;
    }
    case gtdDatetime: {
      const double d = Has(a.DateTimes, row) ? a.DateTimes[row] : kNullDateTime;
      // unix is true only when called from WriteRow, so layout 0 keeps the raw day count.
      if (unix)
        AppendInt(out, UnixSeconds(d));
      else
        AppendJsonFloat(out, JsonDouble(d));
      return;
    }
  }
  // This is reached only for a Kind outside the five handled above, and writes null.
  out += "null";
}

void AppendKey(std::string& out, std::string_view key) {
  AppendJsonString(out, key);
  out += ": ";
}

void WriteDataByColumn(std::string& out, const std::vector<TDataColumn>& columns, int32_t rows, int d) {
  out.push_back('{');
  const size_t start = out.size();
  for (size_t c = 0; c < columns.size(); ++c) {
    // The first column's size tells how much room the others need.
    if (c == 1) out.reserve(out.size() + (out.size() - start) * columns.size() * 12 / 10);
    if (c) out.push_back(',');
    NewLine(out, d + 1);
    AppendKey(out, columns[c].name);
    out.push_back('[');
    for (int32_t r = 0; r < rows; ++r) {
      if (r) out.push_back(',');
      NewLine(out, d + 2);
      AppendValue(out, *columns[c].values, r, false);
    }
    NewLine(out, d + 1);
    out.push_back(']');
  }
  NewLine(out, d);
  out.push_back('}');
}

// One row as an array (keys empty) or an object (each column's key written once before).
void WriteRow(std::string& out, const std::vector<TDataColumn>& columns, const std::vector<std::string>& keys,
              int32_t row, int d) {
  const bool named = !keys.empty();
  out.push_back(named ? '{' : '[');
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c) out.push_back(',');
    NewLine(out, d + 1);
    // keys[c] already holds the quoted name followed by ": ", built once in WriteRows rather than
    // once per row.
    if (named) out += keys[c];
    AppendValue(out, *columns[c].values, row, true);
  }
  NewLine(out, d);
  out.push_back(named ? '}' : ']');
}

// Layouts 1 and 2 (rows keyed by their number) or 3 and 4 (rows in an array).
void WriteRows(std::string& out, const std::vector<TDataColumn>& columns, int32_t rows, bool keyed, bool named, int d) {
  std::vector<std::string> keys;
  if (named)
    for (const TDataColumn& c : columns) AppendKey(keys.emplace_back(), c.name);
  out.push_back(keyed ? '{' : '[');
  const size_t start = out.size();
  for (int32_t r = 0; r < rows; ++r) {
    // The first row's size tells how much room the others need.
    if (r == 1) out.reserve(out.size() + (out.size() - start) * static_cast<size_t>(rows) * 11 / 10);
    if (r) out.push_back(',');
    NewLine(out, d + 1);
    if (keyed) {
      out.push_back('"');
      // Row numbers are written as quoted object keys ("0", "1", ...) because JSON keys are
      // strings.
      AppendInt(out, r);
      out += "\": ";
    }
    WriteRow(out, columns, keys, r, d + 1);
  }
  NewLine(out, d);
  out.push_back(keyed ? '}' : ']');
}

}  // namespace

int64_t UnixSeconds(double oleDate) {
  // Non-finite input and the NULL marker give 0 rather than an error.
  if (!std::isfinite(oleDate) || oleDate == kNullDateTime) return 0;
  // Milliseconds first, so that a time stored as a day fraction does not lose a second.
  const double ms = std::round((oleDate - 25569.0) * 86400000.0);
  if (ms < 0) return 0;
  // The division truncates and drops milliseconds, so 1500 ms gives 1 s.
  return static_cast<int64_t>(ms / 1000.0);
}

void WriteDataLayout(std::string& out, int32_t format, const std::vector<TDataColumn>& columns, int32_t rowCount,
                     int depth) {
  // Layouts 0 to 2 are objects and layouts 3 and 4 are arrays, which decides the empty form
  // written below.
  const bool object = format <= 2;
  if (columns.empty() || rowCount <= 0) {
    out += object ? "{}" : "[]";
    return;
  }
  switch (format) {
    case 0: WriteDataByColumn(out, columns, rowCount, depth); return;
    case 1: WriteRows(out, columns, rowCount, true, false, depth); return;
    case 2: WriteRows(out, columns, rowCount, true, true, depth); return;
    case 3: WriteRows(out, columns, rowCount, false, false, depth); return;
    case 4: WriteRows(out, columns, rowCount, false, true, depth); return;
  }
}

TPagination MakePagination(int32_t page, int32_t perPage, int32_t items) {
  TPagination p;
  p.page = std::max(page, 1);
  p.perpage = perPage;
  p.items = items;
  // Pages round up, so 25 items at 10 per page give 3 pages; a zero or negative perPage gives 0
  // pages.
  p.pages = perPage > 0 ? items / perPage + (items % perPage ? 1 : 0) : 0;
  return p;
}

void WritePagination(std::string& out, const TPagination& p) {
  // The text starts with a comma, so it must follow at least one member of the top object, and it
  // leaves the closing brace to the caller.
  out += ",\n  \"pagination\": {";
  const std::pair<const char*, int32_t> members[] = {
      {"page", p.page}, {"pages", p.pages}, {"items", p.items}, {"perpage", p.perpage}};
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    NewLine(out, 2);
    AppendKey(out, name);
    AppendInt(out, value);
  }
  out += "\n  }";
}

}  // namespace lode::engine

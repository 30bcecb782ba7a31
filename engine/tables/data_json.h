// The row layouts of a table's data JSON, written straight into the output text from the
// columns' value arrays (a document of every value would cost more than the rows
// themselves). The text is the one WriteJson writes indented: members and elements one
// per line, two blanks per level.
//
//   0 by column        {"id": [1, 2], "name": ["a", "[NULL]"]}   date-times as day counts
//   1 by row           {"0": [1, "a"], "1": [2, "[NULL]"]}       date-times as Unix seconds
//   2 by object        {"0": {"id": 1, "name": "a"}, ...}
//   3 by array         [[1, "a"], [2, "[NULL]"]]
//   4 array of objects [{"id": 1, "name": "a"}, ...]
//
// A row an array does not hold is written as its type's NULL marker (0 for a date-time in
// layouts 1 to 4), and a NaN or infinity as the double marker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lodebase/arrays.h"

namespace lode::engine {

struct TDataColumn {
  std::string name;  // the DB name, UTF-8
  const TGeoArray* values;
};

// Appends the "Data" value of layout format (0 to 4) for rowCount rows; depth is the
// nesting level of the member that holds it (1 in the table's data JSON).
void WriteDataLayout(std::string& out, int32_t format, const std::vector<TDataColumn>& columns, int32_t rowCount,
                     int depth);

// A date-time (OLE day count) as whole Unix seconds, milliseconds dropped; the NULL
// marker and anything before 1970 give 0.
int64_t UnixSeconds(double oleDate);

struct TPagination {
  int32_t page = 1, pages = 0, items = 0, perpage = 0;
};
// The paging block of a page filter: a page below 1 is the first (the page served), no
// rows per page give no pages.
TPagination MakePagination(int32_t page, int32_t perPage, int32_t items);
// ",\n  \"pagination\": {...}" as the last member of the top object.
void WritePagination(std::string& out, const TPagination& p);

}  // namespace lode::engine

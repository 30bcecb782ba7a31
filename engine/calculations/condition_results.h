// Writing the results of a condition column: the condition column (an integer code per
// sample row) and its three derived Double columns, a whole run's parents in one write run
// (a single parent's in one of its own), with number texts that can never read "nan". Also
// what the drivers share about a run's failures and the checks they make before their
// parent loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "calculations/condition_params.h"
#include "core/object/com_object.h"
#include "lodebase/columns.h"
#include "lodebase/tables.h"

namespace lode::engine {

// The four result columns named after the condition column: "%s", "%s_len", "%s_grade",
// "%s_metergrade".
struct TResultNames {
  std::u16string Code, Length, Grade, MeterGrade;

  // False (and nothing set) when the names would not be plain identifiers.
  bool Make(std::u16string_view condName);
};

// A value of a derived column as SQL text: two decimals with "." whatever the locale;
// NULL for NaN and ±Inf.
std::string ResultNumber(double value);

// The results of one parent kept as numbers until they are written. A code < 0 is NULL in
// the condition column, a non-finite value NULL in its column.
struct TParentResults {
  struct Row {
    int32_t ID;
    int32_t Code;  // < 0: NULL
    double Length, Grade, MeterGrade;
  };
  int32_t OwnerID = 0;
  std::vector<Row> Rows;

  void Add(int32_t id, int32_t code, double length, double grade, double meterGrade) {
    Rows.push_back(Row{id, code, length, grade, meterGrade});
  }
};

// How many parents one UPDATE of WriteResultChunks writes.
inline constexpr size_t kResultChunkParents = 500;

// Writes every parent's results in one write run on a clone of connector: chunks of
// kResultChunkParents parents, each by one UPDATE ... FROM unnest(...) that sets the four
// columns of every row of the chunk's parents, NULL where a row has no value, with the
// same number texts (ResultNumber), and only the rows whose results change. All or nothing: S_OK, or the first
// failure's text in failure ("write: ...") and nothing written.
HRESULT WriteResultChunks(IQueryBuilder* connector, std::u16string_view table, const TResultNames& names,
                          const std::vector<TParentResults>& parents, std::string& failure);

// The column's last error of a run that wrote nothing because a parent could not be read
// or the results could not be written: "<driver>: <why>; nothing was written. S_FALSE".
std::string NothingWrittenText(std::string_view driver, std::string_view why);

// The failures of one run, by parent, for the column's last error.
class TRunFailures {
 public:
  void Add(int32_t ownerID, std::string reason);
  int32_t Count() const { return count_; }
  // "<driver>: <n> of <parents> parents failed; first: parent <id>: <reason>. S_FALSE"
  std::string Text(std::string_view driver, int32_t parents) const;

 private:
  int32_t count_ = 0;
  int32_t firstOwner_ = 0;
  std::string firstReason_;
};

// The condition column's last error (when the column is an engine object), logged at
// error level.
void ReportToColumn(IGeoColumnEditor* column, const std::string& text);

// Whether the sample table has a column named name that holds Doubles.
bool HasDoubleColumn(IGeoTable* samples, std::u16string_view name);

// The tables of one run: the condition column's sample table and its parent table.
struct TRunTables {
  ComPtr<IGeoTable> Samples, Parent;
  std::u16string SamplesName, ParentName;
};

// Finds the run's tables of the expected kinds (borehole or working) and checks the grade
// column once: one that cannot give samples would make every parent look empty and the run
// succeed having computed nothing. The text that stops the run, or empty.
std::string FindRunTables(const char* driver, IGeoColumnEditor* column, bool boreholes, std::u16string_view gradeName,
                          TRunTables& tables);

}  // namespace lode::engine

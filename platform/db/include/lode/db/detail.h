// Internals shared by the backends: value texts, OLE dates and a row store for
// drivers whose results we copy (ODBC, SQLite). Not part of the layer's API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lode/db/db.h"
#include "lode/ascii.h"

namespace lode::db::detail {

std::string FormatInt(int64_t value);
std::string FormatDouble(double value);  // shortest round-trip form; NaN, Infinity, -Infinity
std::optional<int64_t> ParseInt(std::string_view text);
std::optional<double> ParseDouble(std::string_view text);
std::optional<bool> ParseBool(std::string_view text);  // t/f, true/false, 1/0, any case

// OLE date <-> "YYYY-MM-DD HH:MM:SS.mmm" (rounded to the millisecond). Throws Error for
// a value outside the years 1..9999.
std::string FormatOleDate(double oleDate);
// Accepts "YYYY-MM-DD", optionally followed by " " or "T" and "HH:MM[:SS[.f...]]", and a
// zone ("Z", "+HH", "+HH:MM", "-HHMM") that is dropped; also a bare "HH:MM[:SS[.f...]]".
std::optional<double> ParseOleDate(std::string_view text);

// Cells copied into one buffer, row by row.
class TextStore final : public ResultStore {
 public:
  explicit TextStore(int columns) : columns_(columns) {}
  void AddNull() { cells_.push_back({arena_.size(), -1}); }
  void Add(std::string_view text) {
    cells_.push_back({arena_.size(), static_cast<int64_t>(text.size())});
    arena_.append(text);
  }
  // For values written straight into the buffer: Begin, append to Buffer(), then End.
  std::string& Buffer() { return arena_; }
  void BeginCell() { cellStart_ = arena_.size(); }
  void EndCell() { cells_.push_back({cellStart_, static_cast<int64_t>(arena_.size() - cellStart_)}); }
  void EndRow() { ++rows_; }
  // Drops every row, keeping the buffers' capacity (a cursor's one-row store).
  void Clear() {
    rows_ = 0;
    arena_.clear();
    cells_.clear();
  }

  int Rows() const override { return rows_; }
  bool IsNull(int row, int col) const override { return cell(row, col).length < 0; }
  std::string_view Text(int row, int col) const override {
    const Cell& c = cell(row, col);
    return c.length < 0 ? std::string_view() : std::string_view(arena_).substr(c.offset, c.length);
  }

 private:
  struct Cell {
    size_t offset;
    int64_t length;  // -1: NULL
  };
  const Cell& cell(int row, int col) const { return cells_[static_cast<size_t>(row) * columns_ + col]; }

  int columns_;
  int rows_ = 0;
  size_t cellStart_ = 0;
  std::string arena_;
  std::vector<Cell> cells_;
};

}  // namespace lode::db::detail

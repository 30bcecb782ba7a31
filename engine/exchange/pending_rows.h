// What an import holds between reading its staged rows and writing them: the rows it will
// write and the keys it checks later rows against. Both stay in memory while they are small
// and move to a table of the importer's staging database (a file, behind SQLite's bounded
// page cache) once they pass a budget, so that an import takes about the same memory
// whatever its file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lode/db/sqlite_connection.h"

namespace lode::engine {

// The memory each holder takes at most before it moves to the staging database.
inline constexpr size_t kPendingBudgetBytes = size_t{16} << 20;

// Rows by slot (0, 1, ... in the order of Add), each an opaque text.
class PendingRows {
 public:
  // staging: the database to move to (null: the rows never move, whatever the budget);
  // table: a name of its own there.
  PendingRows(std::shared_ptr<db::SqliteConnection> staging, std::string table,
              size_t budgetBytes = kPendingBudgetBytes);
  PendingRows(const PendingRows&) = delete;
  PendingRows& operator=(const PendingRows&) = delete;
  // Drops its table from the staging database.
  ~PendingRows();

  size_t Add(std::string_view row);
  void Set(size_t slot, std::string_view row);
  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // The row at slot, valid until the next call; read in slot order, the moved rows are one
  // scan of their table.
  std::string_view Get(size_t slot);
  bool Moved() const { return insert_ != nullptr; }

 private:
  std::string_view Keep(std::string_view row);
  void Move();

  std::shared_ptr<db::SqliteConnection> staging_;
  std::string table_;
  size_t budget_;
  size_t count_ = 0;
  // In memory: the rows packed in large blocks, a view per slot.
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t capacity_ = 0, used_ = 0;  // of the last block
  size_t blockBytes_ = 0;  // of all blocks
  std::vector<std::string_view> at_;
  // Moved: the slot is the rowid less one.
  std::unique_ptr<db::SqliteStatement> insert_, update_, read_;
  size_t next_ = SIZE_MAX;  // the slot the read cursor gives next
  std::string last_;  // the last slot's row, read once its scan has ended
};

// Keys, each with a number (a pending row's slot, a stored row's ID).
class PendingKeys {
 public:
  PendingKeys(std::shared_ptr<db::SqliteConnection> staging, std::string table,
              size_t budgetBytes = kPendingBudgetBytes);
  PendingKeys(const PendingKeys&) = delete;
  PendingKeys& operator=(const PendingKeys&) = delete;
  // Drops its table from the staging database.
  ~PendingKeys();

  std::optional<int64_t> Find(std::string_view key);
  // Adds the key unless it is held.
  void Insert(std::string_view key, int64_t at);
  // Adds the key or gives it the number.
  void Assign(std::string_view key, int64_t at);
  // Drops the key while it holds at.
  void Erase(std::string_view key, int64_t at);
  // Room for this many keys at once, as far as the budget goes.
  void Reserve(size_t keys);
  bool Moved() const { return find_ != nullptr; }

 private:
  // What a key takes in the map: its node, its bucket, its text past the short-string room.
  static size_t Cost(std::string_view key) { return 72 + (key.size() > 15 ? key.size() + 17 : 0); }
  void Grow(std::string_view key);
  void Move();

  std::shared_ptr<db::SqliteConnection> staging_;
  std::string table_;
  size_t budget_;
  size_t bytes_ = 0;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> map_;
  std::unique_ptr<db::SqliteStatement> find_, insert_, assign_, erase_;
};

}  // namespace lode::engine

/*
 * Holds rows and keys for an import, first in memory and then in SQLite tables of the staging
 * database. Each holder switches once, in Move: it creates its table, prepares its statements,
 * copies what memory held, and frees that memory. From then on every call goes through the
 * statements, and the switch never reverses. With a null staging connection a holder never moves.
 * Destructors reset the statements before dropping the table, because a running statement keeps a
 * table from being dropped.
 */
#include "exchange/pending_rows.h"

#include <algorithm>
#include <stdexcept>

namespace lode::engine {

namespace {

// Rows are packed into 1 MiB blocks. A row longer than that gets a block of its own exact size.
constexpr size_t kBlock = size_t{1} << 20;

void Run(const std::shared_ptr<db::SqliteConnection>& staging, const std::string& sql) {
  db::SqliteConnection::Prepare(staging, sql)->Execute();
}

// Drops a holder's table once its statements are gone, so that the next import of the same
// importer reuses its pages instead of growing the file. Nothing to do about a failure here:
// the table goes with the staging database at the latest.
void Drop(const std::shared_ptr<db::SqliteConnection>& staging, const std::string& table) noexcept {
  try {
    Run(staging, "DROP TABLE IF EXISTS " + table);
  } catch (...) {}
}

}  // namespace

PendingRows::PendingRows(std::shared_ptr<db::SqliteConnection> staging, std::string table, size_t budgetBytes)
    : staging_(std::move(staging)), table_(std::move(table)), budget_(budgetBytes) {}

PendingRows::~PendingRows() {
  // Only a moved holder has a table. Its own statements are reset first so they do not hold the
  // DROP back.
  if (!Moved()) return;
  insert_.reset();
  update_.reset();
  read_.reset();
  Drop(staging_, table_);
}

std::string_view PendingRows::Keep(std::string_view row) {
  // A new block starts when the current one lacks room, and the unused tail of the old block stays
  // unused. With 10 bytes left, a 20-byte row opens a new block.
  if (blocks_.empty() || capacity_ - used_ < row.size()) {
    capacity_ = std::max(kBlock, row.size());  // a row larger than a block gets its own
    blocks_.emplace_back(new char[capacity_]);  // not zeroed
    blockBytes_ += capacity_;
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::copy(row.begin(), row.end(), at);
  used_ += row.size();
  return {at, row.size()};
}

size_t PendingRows::Add(std::string_view row) {
  // The budget counts allocated block bytes, the new row, and the view vector with one more entry.
  // On a 64-bit build with 16-byte views, 15 full blocks (15728640) plus 100001 views (1600016)
  // exceed 16 MiB, so the next Add moves the rows.
  if (!Moved() && staging_ && blockBytes_ + row.size() + (at_.size() + 1) * sizeof(std::string_view) > budget_) Move();
  // Any write makes the next Get restart its read statement instead of stepping it.
  next_ = SIZE_MAX;
  if (Moved()) {
    // The rowid is the slot plus one: count_ is the slot this row receives.
    insert_->BindInt64(0, static_cast<int64_t>(count_) + 1);
    insert_->BindBlob(1, row);
    insert_->Execute();
  } else {
    at_.push_back(Keep(row));
  }
  return count_++;
}

// Set checks no budget, so it never moves the rows.
void PendingRows::Set(size_t slot, std::string_view row) {
  if (slot >= count_) throw std::out_of_range("no pending row " + std::to_string(slot));
  next_ = SIZE_MAX;
  if (Moved()) {
    update_->BindBlob(0, row);
    update_->BindInt64(1, static_cast<int64_t>(slot) + 1);
    update_->Execute();
  } else {
    at_[slot] = Keep(row);  // the old text stays in its block until the end
  }
}

std::string_view PendingRows::Get(size_t slot) {
  if (slot >= count_) throw std::out_of_range("no pending row " + std::to_string(slot));
  if (!Moved()) return at_[slot];
  // When the slot is the one the cursor gives next, it only steps. Otherwise it rebinds to rowid
  // >= slot+1. For example, Get(0) binds 1 and leaves next_ at 1, so Get(1) just steps.
  if (slot != next_) {
    read_->Reset();
    read_->BindInt64(0, static_cast<int64_t>(slot) + 1);
  }
  if (!read_->Next()) throw std::runtime_error("pending row " + std::to_string(slot) + " is missing");
  next_ = slot + 1;
  // This view points into the statement's current row, which is why it lasts only until the next
  // call.
  if (next_ < count_) return read_->Text(0);
  // The last row ends the scan: a statement left running would keep every table of the
  // staging database from being dropped, another holder's too.
  last_.assign(read_->Text(0));
  read_->Reset();
  next_ = SIZE_MAX;
  return last_;
}

void PendingRows::Move() {
  // No key column is declared: the rowid carries slot+1.
  Run(staging_, "CREATE TABLE " + table_ + " (row BLOB NOT NULL)");
  insert_ = db::SqliteConnection::Prepare(staging_, "INSERT INTO " + table_ + " (rowid, row) VALUES (?, ?)");
  update_ = db::SqliteConnection::Prepare(staging_, "UPDATE " + table_ + " SET row = ? WHERE rowid = ?");
  read_ = db::SqliteConnection::Prepare(staging_, "SELECT row FROM " + table_ + " WHERE rowid >= ? ORDER BY rowid");
  for (size_t slot = 0; slot < at_.size(); ++slot) {
    insert_->BindInt64(0, static_cast<int64_t>(slot) + 1);
    insert_->BindBlob(1, at_[slot]);
    insert_->Execute();
  }
  // Swapping with empty vectors frees their capacity, which clear would keep.
  std::vector<std::string_view>().swap(at_);
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  capacity_ = used_ = blockBytes_ = 0;
}

PendingKeys::PendingKeys(std::shared_ptr<db::SqliteConnection> staging, std::string table, size_t budgetBytes)
    : staging_(std::move(staging)), table_(std::move(table)), budget_(budgetBytes) {}

PendingKeys::~PendingKeys() {
  if (!Moved()) return;
  find_.reset();
  insert_.reset();
  assign_.reset();
  erase_.reset();
  Drop(staging_, table_);
}

std::optional<int64_t> PendingKeys::Find(std::string_view key) {
  if (!Moved()) {
    // The transparent hash lets a string_view look up the map without building a std::string.
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  find_->BindBlob(0, key);
  std::optional<int64_t> at;
  if (find_->Next()) at = find_->Int64(0);
  // The key is the primary key, so there is at most one row. The reset keeps the statement from
  // staying open.
  find_->Reset();
  return at;
}

void PendingKeys::Grow(std::string_view key) {
  // Grow runs before each Insert and Assign, even for a key already held, so such a call can still
  // trigger the move.
  if (!Moved() && staging_ && bytes_ + Cost(key) > budget_) Move();
}

void PendingKeys::Insert(std::string_view key, int64_t at) {
  Grow(key);
  if (Moved()) {
    insert_->BindBlob(0, key);
    insert_->BindInt64(1, at);
    insert_->Execute();
  } else if (map_.emplace(std::string(key), at).second) {
    bytes_ += Cost(key);
  }
}

void PendingKeys::Assign(std::string_view key, int64_t at) {
  Grow(key);
  if (Moved()) {
    assign_->BindBlob(0, key);
    assign_->BindInt64(1, at);
    assign_->Execute();
  } else if (map_.insert_or_assign(std::string(key), at).second) {
    bytes_ += Cost(key);
  }
}

void PendingKeys::Erase(std::string_view key, int64_t at) {
  if (Moved()) {
    erase_->BindBlob(0, key);
    erase_->BindInt64(1, at);
    erase_->Execute();
  } else if (auto it = map_.find(key); it != map_.end() && it->second == at) {
    map_.erase(it);
    bytes_ -= Cost(key);
  }
}

void PendingKeys::Reserve(size_t keys) {
  // Cost({}) is 72, so a 16 MiB budget limits the reserve to 233016 keys. The reservation itself
  // is not counted in bytes_.
  if (!Moved()) map_.reserve(std::min(keys, budget_ / Cost({})));
}

void PendingKeys::Move() {
  Run(staging_, "CREATE TABLE " + table_ + " (key BLOB PRIMARY KEY, at INTEGER NOT NULL) WITHOUT ROWID");
  find_ = db::SqliteConnection::Prepare(staging_, "SELECT at FROM " + table_ + " WHERE key = ?");
  insert_ = db::SqliteConnection::Prepare(staging_, "INSERT OR IGNORE INTO " + table_ + " (key, at) VALUES (?, ?)");
  assign_ = db::SqliteConnection::Prepare(staging_, "INSERT OR REPLACE INTO " + table_ + " (key, at) VALUES (?, ?)");
  erase_ = db::SqliteConnection::Prepare(staging_, "DELETE FROM " + table_ + " WHERE key = ? AND at = ?");
  // The map's keys are unique, so every copied row is inserted.
  for (const auto& [key, at] : map_) {
    insert_->BindBlob(0, key);
    insert_->BindInt64(1, at);
    insert_->Execute();
  }
  // Swapping with an empty map frees its buckets.
  decltype(map_)().swap(map_);
  bytes_ = 0;
}

}  // namespace lode::engine

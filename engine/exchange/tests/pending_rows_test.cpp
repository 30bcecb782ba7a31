// What an import holds until its write, against a staging database as the importer opens it:
// the same rows and keys whether they stay in memory, move to the database midway or from
// the start.
#include "exchange/pending_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace lode::engine {
namespace {

std::shared_ptr<db::SqliteConnection> Staging() {
  auto staging = std::make_shared<db::SqliteConnection>("");
  staging->Open();
  staging->StartTransaction();
  return staging;
}

// The tables of the staging database: a holder's own while it has moved there.
int64_t Tables(const std::shared_ptr<db::SqliteConnection>& staging) {
  auto count = db::SqliteConnection::Prepare(staging, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  return count->Next() ? count->Int64(0) : -1;
}

// Midway: rows move at the row larger than a block (the budget counts the blocks), keys after
// about 900.
struct Budget {
  const char* what;
  size_t rowBytes, keyBytes;
  bool moves;
};
const Budget kBudgets[] = {{"in memory", SIZE_MAX, SIZE_MAX, false},
                           {"moved midway", 1536 * 1024, 64 * 1024, true},
                           {"moved at once", 0, 0, true}};

TEST(PendingRows, RowsReadBackAsTheyWereAddedAndSet) {
  for (const Budget& b : kBudgets) {
    SCOPED_TRACE(b.what);
    const auto staging = Staging();
    {
      PendingRows rows(staging, "rows", b.rowBytes);
      std::vector<std::string> expected;
      std::mt19937 random(7);
      for (int i = 0; i < 3000; ++i) {
        std::string row(random() % 64, static_cast<char>('a' + i % 26));
        if (i % 10 == 0) row += std::string("\0\xFF\x80", 3);  // any bytes
        if (i == 1500) row = std::string((size_t{2} << 20) + 5, 'w');  // larger than a block
        if (i == 1501) row.clear();
        EXPECT_EQ(rows.Add(row), expected.size());
        expected.push_back(row);
        // Replacements before and after the move, of a slot twice.
        for (size_t slot : i == 1000   ? std::vector<size_t>{0, 999, 0}
                           : i == 2999 ? std::vector<size_t>{1499, 2999, 0}
                                       : std::vector<size_t>{}) {
          expected[slot] = "replaced " + std::to_string(slot) + std::string(slot % 100, 'r');
          rows.Set(slot, expected[slot]);
        }
      }
      EXPECT_EQ(rows.Moved(), b.moves);
      ASSERT_EQ(rows.Size(), expected.size());
      for (size_t slot = 0; slot < expected.size(); ++slot) ASSERT_EQ(rows.Get(slot), expected[slot]) << slot;
      for (size_t slot : {size_t{5}, size_t{2}, size_t{3}, size_t{2999}, size_t{1500}})  // out of order
        EXPECT_EQ(rows.Get(slot), expected[slot]) << slot;
      EXPECT_THROW(rows.Get(expected.size()), std::out_of_range);
      EXPECT_THROW(rows.Set(expected.size(), "x"), std::out_of_range);
      EXPECT_EQ(Tables(staging), b.moves ? 1 : 0);
    }
    // Gone with its holder, so that the next import of the importer reuses its pages.
    EXPECT_EQ(Tables(staging), 0);
  }
  // Without a staging database the rows stay in memory, whatever the budget.
  PendingRows rows(nullptr, "rows", 0);
  rows.Add("x");
  EXPECT_FALSE(rows.Moved());
  EXPECT_EQ(rows.Get(0), "x");
}

// Rows read to their last leave no scan running, which would keep another holder's table
// from being dropped with it.
TEST(PendingRows, RowsReadToTheirEndLeaveEveryTableFreeToGo) {
  const auto staging = Staging();
  PendingRows read(staging, "read", 0);
  {
    PendingRows other(staging, "other", 0);
    for (const char* row : {"a", "b", "c"}) {
      read.Add(row);
      other.Add(row);
    }
    ASSERT_TRUE(read.Moved() && other.Moved());
    for (size_t slot = 0; slot < read.Size(); ++slot) EXPECT_EQ(read.Get(slot), std::string(1, 'a' + slot));
    EXPECT_EQ(Tables(staging), 2);
  }
  EXPECT_EQ(Tables(staging), 1);
  EXPECT_EQ(read.Get(2), "c");  // read again after the scan ended
}

TEST(PendingKeys, KeysAnswerAsAMapDoes) {
  for (const Budget& b : kBudgets) {
    SCOPED_TRACE(b.what);
    const auto staging = Staging();
    {
      PendingKeys keys(staging, "keys", b.keyBytes);
      keys.Reserve(1000);
      std::map<std::string, int64_t> expected;
      std::mt19937 random(11);
      for (int i = 0; i < 6000; ++i) {
        // Short keys and long ones, any bytes, the empty key.
        std::string key = std::to_string(random() % 1500);
        if (key.size() > 2) key += std::string(40, '\0') + "\xFE";
        if (key == "7") key.clear();
        const int64_t at = static_cast<int64_t>(random() % 100);
        switch (random() % 4) {
          case 0:
            keys.Insert(key, at);
            expected.emplace(key, at);
            break;
          case 1:
            keys.Assign(key, at);
            expected.insert_or_assign(key, at);
            break;
          case 2:
            // Held with another number, the key stays.
            if (auto it = expected.find(key); it != expected.end()) {
              const int64_t held = it->second + static_cast<int64_t>(random() % 2);
              keys.Erase(key, held);
              if (held == it->second) expected.erase(it);
            } else {
              keys.Erase(key, at);
            }
            break;
          default: break;
        }
        const auto found = keys.Find(key);
        const auto it = expected.find(key);
        ASSERT_EQ(found, it == expected.end() ? std::nullopt : std::optional<int64_t>(it->second)) << i;
      }
      for (const auto& [key, at] : expected) EXPECT_EQ(keys.Find(key), at);
      EXPECT_EQ(keys.Find("never added"), std::nullopt);
      EXPECT_EQ(keys.Moved(), b.moves);
      EXPECT_EQ(Tables(staging), b.moves ? 1 : 0);
    }
    EXPECT_EQ(Tables(staging), 0);
  }
}

}  // namespace
}  // namespace lode::engine

// The disk quota's bookkeeping on its own: the three bounds, reservations taken in parallel,
// room kept and given back, stores counted by a counter, and checks of different logins
// that never wait for one another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Components/Util/DiskQuota.h"

namespace {

using Util::DiskQuota;
using Util::QuotaExceeded;
using namespace std::chrono_literals;

// The text of the refusal of a reservation, or "" when it was taken (and is given back).
std::string Refusal(const DiskQuota& quota, const std::string& store, const std::string& user, uint64_t bytes) {
  try {
    quota.Reserve(store, user, bytes);
    return "";
  } catch (const QuotaExceeded& e) {
    return e.what();
  }
}

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// Each bound refuses exactly what would pass it, with its own text; what fits exactly is
// taken. Kept bytes, reserved room and other stores count where they belong.
TEST(DiskQuota, EachBoundRefusesWhatWouldPassItAndNothingLess) {
  const std::string login = "Disk quota exceeded: the login keeps ";
  const std::string full = "Disk quota exceeded: the server's uploads hold ";
  const struct {
    std::string what;
    uint64_t perLogin, limit;
    unsigned share;
    uint64_t fits;  // bytes more the login may take in "uploads"
    std::string refusal;
  } cases[] = {
      // The login keeps 300 in uploads and 200 in exports, another login 100 in uploads.
      {"the login's quota", 1000, 10000, 100, 500, login},
      {"the store's limit", 10000, 1000, 100, 600, full},
      {"the login's share", 10000, 2000, 40, 500, login + "300 bytes in the server's uploads"},
      {"a share of 100 is the limit", 10000, 600, 100, 200, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskQuota quota;
    quota.SetPerLogin(c.perLogin);
    quota.SetStoreShare(c.share);
    quota.SetStoreLimit("uploads", c.limit);
    quota.SetKept("uploads", {{"ann", 200}, {"bob", 100}});
    quota.SetKept("exports", {{"ann", 200}});
    DiskQuota::Reservation held = quota.Reserve("uploads", "ann", 100);
    EXPECT_EQ(Refusal(quota, "uploads", "ann", c.fits), "");
    const std::string refusal = Refusal(quota, "uploads", "ann", c.fits + 1);
    EXPECT_TRUE(StartsWith(refusal, c.refusal)) << refusal;
    // Given back, the room is there again; kept, it stays taken.
    held.Release();
    EXPECT_EQ(Refusal(quota, "uploads", "ann", c.fits + 100), "");
    quota.Reserve("uploads", "ann", 100).Commit();
    EXPECT_NE(Refusal(quota, "uploads", "ann", c.fits + 1), "");
    quota.Free("uploads", "ann", 100);
    EXPECT_EQ(Refusal(quota, "uploads", "ann", c.fits + 100), "");
  }
}

// A write that grows its room as it goes (a chunked upload) and is refused on the way is
// told what the login keeps besides it, and what the write would have taken in all: its own
// room is asked, not kept. Each bound says so alike.
TEST(DiskQuota, AGrowingWriteRefusedOnTheWayIsNotCountedAsKept) {
  const struct {
    std::string what;
    uint64_t perLogin, limit;
    unsigned share;
    std::map<std::string, uint64_t> kept;
    std::string refusal;
  } cases[] = {
      {"the login's quota, nothing kept",
       1000,
       100000,
       100,
       {},
       "Disk quota exceeded: the login keeps 0 bytes in uploads, exports, scenarios and saved filters, and 1100 more "
       "would pass its quota of "},
      {"the login's quota, some kept",
       1000,
       100000,
       100,
       {{"ann", 300}},
       "Disk quota exceeded: the login keeps 300 bytes in uploads, exports, scenarios and saved filters, and 800 more "
       "would pass its quota of "},
      {"the store's limit",
       100000,
       1000,
       100,
       {{"bob", 300}},
       "Disk quota exceeded: the server's uploads hold 300 bytes, and 800 more would pass their limit of "},
      {"the login's share",
       100000,
       4000,
       25,
       {{"ann", 200}},
       "Disk quota exceeded: the login keeps 200 bytes in the server's uploads, and 900 more would pass its share of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskQuota quota;
    quota.SetPerLogin(c.perLogin);
    quota.SetStoreShare(c.share);
    quota.SetStoreLimit("uploads", c.limit);
    quota.SetKept("uploads", c.kept);
    DiskQuota::Reservation upload = quota.Reserve("uploads", "ann", 0);
    std::string refusal;
    try {
      for (int i = 0; i < 100; ++i) upload.Grow(100);
    } catch (const QuotaExceeded& e) {
      refusal = e.what();
    }
    EXPECT_TRUE(StartsWith(refusal, c.refusal)) << refusal;
    upload.Release();
    EXPECT_EQ(quota.UsageOf("uploads", "ann").user, c.kept.count("ann") ? c.kept.at("ann") : 0);
  }
}

// Sixteen writers of one login take room in chunks at once, more than fits: what is
// reserved never passes the quota, every writer that got all its room got it whole, and
// once the room of the writers that failed is given back the rest fits exactly.
TEST(DiskQuota, ParallelReservationsNeverPassTheQuota) {
  constexpr uint64_t kQuota = 1000000, kWrite = 150000, kChunk = 1000;
  constexpr int kWriters = 16;
  DiskQuota quota;
  quota.SetPerLogin(kQuota);
  quota.SetStoreShare(100);
  quota.SetKept("uploads", {});
  std::atomic<bool> done{false};
  std::atomic<uint64_t> most{0};
  std::thread watcher([&] {
    while (!done) most = std::max<uint64_t>(most, quota.UsageOf("uploads", "ann").user);
  });
  std::vector<std::future<bool>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&] {
      DiskQuota::Reservation r = quota.Reserve("uploads", "ann", 0);
      try {
        for (uint64_t at = 0; at < kWrite; at += kChunk) r.Grow(kChunk);
      } catch (const QuotaExceeded&) {
        return false;  // given back as r ends
      }
      r.Commit();
      return true;
    }));
  }
  int whole = 0;
  for (auto& w : writers) whole += w.get();
  done = true;
  watcher.join();
  EXPECT_LE(most.load(), kQuota);
  EXPECT_GE(whole, 1);
  EXPECT_LE(static_cast<uint64_t>(whole), kQuota / kWrite);
  EXPECT_EQ(quota.UsageOf("uploads", "ann").user, whole * kWrite);
  EXPECT_EQ(Refusal(quota, "uploads", "ann", kQuota - whole * kWrite), "");
  EXPECT_NE(Refusal(quota, "uploads", "ann", kQuota - whole * kWrite + 1), "");

  // Writes that reserve all they need at once: exactly as many as fit.
  quota.SetKept("uploads", {});
  std::vector<std::future<bool>> whole_writes;
  for (int w = 0; w < kWriters; ++w) {
    whole_writes.push_back(std::async(std::launch::async, [&] {
      try {
        quota.Reserve("uploads", "ann", kWrite).Commit();
        return true;
      } catch (const QuotaExceeded&) {
        return false;
      }
    }));
  }
  int fitted = 0;
  for (auto& w : whole_writes) fitted += w.get();
  EXPECT_EQ(static_cast<uint64_t>(fitted), kQuota / kWrite);
}

// A store counted by its counter: a write checked under Hold() holds its room until the
// hold ends, and a check whose counter read the store before a write landed, but answers
// after that write's hold ended, still counts that write.
TEST(DiskQuota, ACountedStoresWriteIsNeverMissed) {
  DiskQuota quota;
  quota.SetPerLogin(1000);
  quota.SetStoreShare(100);
  quota.SetKept("uploads", {});
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t stored = 0;  // what the counted store holds for "ann"
  bool stallNext = false, stalled = false, released = false;
  quota.AddStore("scenarios", [&](const std::string& user) {
    std::unique_lock lock(mutex);
    const uint64_t seen = user == "ann" ? stored : 0;  // read first: after a stall it is old
    if (std::exchange(stallNext, false)) {
      stalled = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    return DiskQuota::Usage{seen, seen};
  });
  {
    const auto hold = quota.Hold();
    quota.Check("scenarios", "ann", 600);
    // While the write runs, its room counts.
    EXPECT_NE(Refusal(quota, "uploads", "ann", 401), "");
    std::lock_guard lock(mutex);
    stored = 600;
  }
  EXPECT_EQ(Refusal(quota, "uploads", "ann", 400), "");
  EXPECT_NE(Refusal(quota, "uploads", "ann", 401), "");

  {
    std::lock_guard lock(mutex);
    stallNext = true;
  }
  // Its counter reads 600 and stalls.
  std::future<std::string> late = std::async(std::launch::async, [&] { return Refusal(quota, "uploads", "ann", 300); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return stalled; }));
  }
  {
    // Meanwhile a write of 200 is checked, lands, and its hold ends.
    const auto hold = quota.Hold();
    quota.Check("scenarios", "ann", 200);
    std::lock_guard lock(mutex);
    stored = 800;
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // 600 read, 200 landed since, 300 more: past 1000.
  EXPECT_TRUE(StartsWith(late.get(), "Disk quota exceeded: the login keeps 800 bytes"));
  EXPECT_EQ(Refusal(quota, "uploads", "ann", 200), "");
  EXPECT_NE(Refusal(quota, "uploads", "ann", 201), "");
}

// A check that must not wait (an upload's body on an I/O thread) never asks a counter: it
// takes the counters' last answer for the login, with the writes checked since; without one
// it counts those stores as empty, and Confirm asks them before the write is kept. A check
// that may wait takes the last answer too, and asks only before it would refuse: a deletion
// the answer does not know refuses nothing.
TEST(DiskQuota, ChecksTakeTheCountersLastAnswerAndAskBeforeTheyRefuse) {
  constexpr auto kNoWait = DiskQuota::Counters::kNoWait;
  DiskQuota quota;
  quota.SetPerLogin(1000);
  quota.SetStoreShare(100);
  quota.SetKept("uploads", {});
  std::atomic<int> asked{0};
  std::atomic<uint64_t> stored{700};
  quota.AddStore("scenarios", [&](const std::string&) {
    ++asked;
    return DiskQuota::Usage{stored, stored};
  });
  // No answer yet: the scenarios count as empty, and Confirm finds them.
  DiskQuota::Reservation early = quota.Reserve("uploads", "ann", 500, kNoWait);
  EXPECT_EQ(asked, 0);
  EXPECT_THROW(early.Confirm(), QuotaExceeded);
  EXPECT_EQ(asked, 1);
  early.Release();
  // The answer is kept: checks that must not wait take it, growing as they go.
  DiskQuota::Reservation body = quota.Reserve("uploads", "ann", 100, kNoWait);
  for (int i = 0; i < 100; ++i) body.Grow(2, kNoWait);
  EXPECT_THROW(body.Grow(1, kNoWait), QuotaExceeded);
  EXPECT_EQ(asked, 1);
  body.Release();
  // A scenario save checked after the answer counts with it.
  {
    const auto hold = quota.Hold();
    quota.Check("scenarios", "ann", 100);  // a write of the counted store asks: 700
    stored = 800;
  }
  EXPECT_EQ(asked, 2);
  EXPECT_THROW(quota.Reserve("uploads", "ann", 201, kNoWait), QuotaExceeded);  // 700 answered, 100 since
  DiskQuota::Reservation last = quota.Reserve("uploads", "ann", 200, kNoWait);
  last.Confirm();  // 1000 by the answer: fits without asking
  EXPECT_EQ(asked, 2);
  // Scenarios deleted: by the answer 400 more would not fit; asked, they do.
  stored = 300;
  DiskQuota::Reservation more = quota.Reserve("uploads", "ann", 400, DiskQuota::Counters::kRecent);
  EXPECT_EQ(asked, 3);
  EXPECT_THROW(quota.Reserve("uploads", "ann", 101, kNoWait), QuotaExceeded);  // 300 + 600 reserved
}

// A check that must not wait asks the counters' forms that never wait (TryCounter) when every
// counted store has one: a deletion counts at once, also in the written store's own limit.
// When one of them would wait, it takes the last answer and asks no counter.
TEST(DiskQuota, ChecksThatMustNotWaitAskTheCountersThatAnswerAtOnce) {
  constexpr auto kNoWait = DiskQuota::Counters::kNoWait;
  DiskQuota quota;
  quota.SetPerLogin(1000);
  quota.SetStoreShare(100);
  quota.SetStoreLimit("uploads", 800);
  std::atomic<int> waited{0};
  std::atomic<bool> scenariosBusy{false};
  std::atomic<uint64_t> uploads{600}, scenarios{300};
  // A counter that counts how often it was asked, and its form that never waits.
  auto store = [&waited](const std::atomic<uint64_t>* bytes, const std::atomic<bool>* busy) {
    return std::pair<DiskQuota::Counter, DiskQuota::TryCounter>{
        [&waited, bytes](const std::string&) {
          ++waited;
          return DiskQuota::Usage{*bytes, *bytes};
        },
        [bytes, busy](const std::string&) -> std::optional<DiskQuota::Usage> {
          if (busy && *busy) return std::nullopt;
          return DiskQuota::Usage{*bytes, *bytes};
        }};
  };
  auto [uploadsCounter, uploadsTry] = store(&uploads, nullptr);
  auto [scenariosCounter, scenariosTry] = store(&scenarios, &scenariosBusy);
  quota.AddStore("uploads", uploadsCounter, uploadsTry);
  quota.AddStore("scenarios", scenariosCounter, scenariosTry);

  const struct {
    const char* what;
    uint64_t uploads, scenarios;
    bool scenariosBusy;
    uint64_t fits;  // the most an upload may take now
  } cases[] = {
      {"the store's limit", 600, 100, false, 200},
      {"the login's quota", 600, 300, false, 100},
      {"uploads deleted: seen at once", 100, 300, false, 600},
      {"scenarios deleted: seen at once", 100, 0, false, 700},
      {"scenarios busy: the last answer stands", 100, 500, true, 700},
      {"answering again", 100, 500, false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uploads = c.uploads;
    scenarios = c.scenarios;
    scenariosBusy = c.scenariosBusy;
    EXPECT_THROW(quota.Reserve("uploads", "ann", c.fits + 1, kNoWait), QuotaExceeded);
    DiskQuota::Reservation r = quota.Reserve("uploads", "ann", c.fits, kNoWait);
    EXPECT_EQ(r.Bytes(), c.fits);
  }
  EXPECT_EQ(waited, 0);
}

// A reservation of one login never waits for another login's write: a hold held across a
// write (a save that takes long) leaves other logins' checks and reservations free.
TEST(DiskQuota, ChecksOfOneLoginNeverWaitForAnotherLoginsWrite) {
  DiskQuota quota;
  quota.SetPerLogin(1000);
  quota.SetKept("uploads", {});
  std::promise<void> written, checked;
  std::thread slowSave([&] {
    const auto hold = quota.Hold();
    quota.Check("uploads", "ann", 100);
    checked.set_value();
    written.get_future().wait();  // the write goes on until the other login is done
  });
  checked.get_future().wait();
  std::future<std::string> other = std::async(std::launch::async, [&] {
    const auto hold = quota.Hold();
    quota.Check("uploads", "bob", 900);
    return Refusal(quota, "uploads", "bob", 100);
  });
  const bool answered = other.wait_for(30s) == std::future_status::ready;
  written.set_value();
  slowSave.join();
  ASSERT_TRUE(answered) << "another login's check waited for a write";
  EXPECT_EQ(other.get(), "");
}

}  // namespace

// Disk use of the server's stores (uploads, exports, scenarios, saved filters): a quota
// that each login (user name) may keep in all of them together, a limit for each store in
// all, and a share of that limit that one login may keep in the store. A write that would
// pass any of them is refused before anything is written.
//
// A write takes its room first (Reserve), writes, and then keeps it (Commit); a failed
// write gives it back (Release, or the reservation's end). Reserved room counts as used,
// so parallel writes never pass a bound together, and no lock is held across a write.
//
// What a store holds is known in one of two ways:
//   - kept here (SetKept): read once when the store is opened, then changed by each write
//     (Commit, Keep) and each removal (Free), so a check costs the same however much is
//     stored;
//   - counted by the store (AddStore): its counter is asked outside every lock of the quota,
//     at each check of a write of that store; other checks may take the counters' last
//     answer for the login (Counters), so that they do not wait for a counted store's lock.
#pragma once

#include <web/http_types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Util {

// The answer to a refused write.
inline constexpr auto k507InsufficientStorage = static_cast<web::HttpStatusCode>(507);

// A refused write; what() is the text for the client.
class QuotaExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DiskQuota {
 public:
  // Bytes a store holds: for one user and in all.
  struct Usage {
    uint64_t user = 0;
    uint64_t total = 0;
  };
  using Counter = std::function<Usage(const std::string& user)>;
  // A counter's form that never waits: none when it would (its store busy).
  using TryCounter = std::function<std::optional<Usage>(const std::string& user)>;

  static constexpr uint64_t kDefaultPerLogin = 1024ull * 1024 * 1024;
  static constexpr uint64_t kDefaultStoreLimit = 10ull * 1024 * 1024 * 1024;
  // The percentage of a store's limit that one login may keep in it.
  static constexpr unsigned kDefaultStoreShare = 25;

  // How a check learns what the counted stores hold for its login (a write of a counted
  // store asks unless it must not wait):
  //   kAsk     asks their counters;
  //   kRecent  takes their last answer for the login, at most kRecentAge old, with the writes
  //            checked since (deletions since are still counted: it can only count more);
  //            asks when there is none, or when it would refuse;
  //   kNoWait  for a check that must not wait (on an I/O thread), also of a counted store's
  //            write: asks their TryCounters when every counted store has one; when one of
  //            them would wait, takes the last answer; without one it counts those stores as
  //            empty until a later check asks (Reservation::Confirm).
  enum class Counters { kAsk, kRecent, kNoWait };
  static constexpr std::chrono::seconds kRecentAge{5};

  // Room taken for one write of one user in one store; given back when it ends unless kept.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Release(); }

    // Takes bytes more, checked as Reserve checks them; throws QuotaExceeded and keeps what
    // it held when they do not fit.
    void Grow(uint64_t bytes, Counters counters = Counters::kAsk);
    // Holds exactly bytes: more is checked as Grow checks it, less is given back.
    void Resize(uint64_t bytes);
    // Checks what it holds with Counters::kRecent, after room taken with Counters::kNoWait;
    // throws QuotaExceeded, keeping it, when it does not fit.
    void Confirm() { Grow(0, Counters::kRecent); }
    // The write is made. In a store kept here its bytes become what the user keeps there;
    // a counted store counts them itself from now on.
    void Commit();
    // Gives the room back: nothing was written, or what was is gone again.
    void Release();

    uint64_t Bytes() const { return bytes_; }
    const std::string& User() const { return user_; }
    const std::string& Store() const { return store_; }
    explicit operator bool() const { return quota_ != nullptr; }

   private:
    friend class DiskQuota;
    Reservation(const DiskQuota* quota, std::string store, std::string user)
        : quota_(quota), store_(std::move(store)), user_(std::move(user)) {}
    const DiskQuota* quota_ = nullptr;
    std::string store_, user_;
    uint64_t bytes_ = 0;
  };

  // What Hold() answers: the reservations of the checks made under it on its thread, given
  // back when it ends (by then the write has been made or has failed).
  class Held {
   public:
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    friend class DiskQuota;
    explicit Held(const DiskQuota* quota);
    const DiskQuota* quota_;
    Held* outer_;
    std::vector<Reservation> taken_;
  };

  // The one quota of the server.
  static DiskQuota& Server();

  void SetPerLogin(uint64_t bytes);
  // The percentage (1 to 100) of each store's limit that one login may keep in that store.
  void SetStoreShare(unsigned percent);
  // A store by name ("uploads"), with how to count what it holds; its limit stays as set.
  void AddStore(const std::string& store, Counter counter);
  // The same, with the counter's form for checks that must not wait.
  void AddStore(const std::string& store, Counter counter, TryCounter tryCounter);
  void SetStoreLimit(const std::string& store, uint64_t bytes);

  // A store whose bytes are kept here, from what it holds now (bytes by user; "" for what
  // has no owner). Replaces what was kept for it, and any counter.
  void SetKept(const std::string& store, const std::map<std::string, uint64_t>& bytesByUser);
  // A write or removal of a kept store that took no reservation (bytes saturate at 0).
  void Keep(const std::string& store, const std::string& user, uint64_t bytes);
  void Free(const std::string& store, const std::string& user, uint64_t bytes);

  // Takes room for bytes of user in store; throws QuotaExceeded when they would pass the
  // user's quota over all stores, the store's limit or the user's share of it.
  Reservation Reserve(const std::string& store, const std::string& user, uint64_t bytes,
                      Counters counters = Counters::kAsk) const;
  // Asks the counters for user, so that later checks find their answer.
  void Recount(const std::string& user) const;
  // What user keeps in store and what the store holds, reserved room included.
  Usage UsageOf(const std::string& store, const std::string& user) const;

  // The earlier form, for stores counted by a counter: Check takes its room under the
  // thread's Hold() until that ends, so two writes do not both pass on the same room; no
  // lock is held meanwhile. Without a Hold() on the thread Check only checks.
  Held Hold() const;
  // Throws QuotaExceeded as Reserve does.
  void Check(const std::string& store, const std::string& user, uint64_t bytes) const;

 private:
  struct Amounts {
    uint64_t total = 0;
    std::map<std::string, uint64_t> byUser;
    uint64_t of(const std::string& user) const;
    void add(const std::string& user, uint64_t bytes);
    void remove(const std::string& user, uint64_t bytes);
  };
  // Room a counted store's counter may not show yet: given back at step, after its write.
  struct Landed {
    std::string store, user;
    uint64_t bytes;
    uint64_t step;
  };

  // The counters' last answer for one user, for checks with Counters::kRecent.
  struct Counted {
    uint64_t user = 0;  // in all counted stores
    std::map<std::string, Usage> stores;  // each counted store's answer, by store
    uint64_t began = 0;  // the step at which they were asked
    std::chrono::steady_clock::time_point at;
  };

  // Adds bytes to r's room once they fit.
  void take(Reservation& r, uint64_t bytes, Counters counters) const;
  // Ends bytes of r's room: kept in a kept store (keep), or given back.
  void end(Reservation& r, uint64_t bytes, bool keep) const;
  bool countedLocked(const std::string& store) const { return counters_.count(store) != 0; }
  void forgetCountedLocked() const;
  void pruneLocked(std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mutex_;  // everything below
  uint64_t perLogin_ = kDefaultPerLogin;
  unsigned share_ = kDefaultStoreShare;
  std::map<std::string, Counter> counters_;
  std::map<std::string, TryCounter> tryCounters_;
  std::map<std::string, uint64_t> limits_;
  mutable std::map<std::string, Amounts> kept_;  // by store
  mutable std::map<std::string, Amounts> reserved_;  // by store
  // Each take and each end of a counted store's room is a step; a counter asked after a
  // step shows the writes made before it.
  mutable uint64_t step_ = 0;
  // The steps at which the counters being asked, or the answers kept in counted_, began.
  mutable std::multiset<uint64_t> asking_;
  mutable std::vector<Landed> landed_;
  mutable std::map<std::string, Counted> counted_;  // by user
};

}  // namespace Util

#include "Components/Util/DiskQuota.h"

#include <web/log.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace Util {

namespace {

using Clock = std::chrono::steady_clock;

std::string Mebibytes(uint64_t bytes) {
  const uint64_t mib = 1024 * 1024;
  return bytes % mib == 0 ? std::to_string(bytes / mib) + " MiB" : std::to_string(bytes) + " bytes";
}

// Whether bytes more on top of used pass bound, without overflow.
bool Passes(uint64_t used, uint64_t bytes, uint64_t bound) { return used > bound || bytes > bound - used; }

// The percentage of limit, rounded down, without overflow.
uint64_t Share(uint64_t limit, unsigned percent) { return limit / 100 * percent + limit % 100 * percent / 100; }

// The checks under Hold() of the thread, innermost first.
thread_local DiskQuota::Held* tHeld = nullptr;

}  // namespace

// ---------------------------------------------------------------- amounts

uint64_t DiskQuota::Amounts::of(const std::string& user) const {
  const auto it = byUser.find(user);
  return it == byUser.end() ? 0 : it->second;
}

void DiskQuota::Amounts::add(const std::string& user, uint64_t bytes) {
  if (bytes == 0) return;  // no entry for a user who keeps nothing
  total += bytes;
  byUser[user] += bytes;
}

void DiskQuota::Amounts::remove(const std::string& user, uint64_t bytes) {
  total -= std::min(total, bytes);
  const auto it = byUser.find(user);
  if (it == byUser.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) byUser.erase(it);
}

// ---------------------------------------------------------------- reservations

DiskQuota::Reservation::Reservation(Reservation&& other) noexcept
    : quota_(std::exchange(other.quota_, nullptr)),
      store_(std::move(other.store_)),
      user_(std::move(other.user_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

DiskQuota::Reservation& DiskQuota::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    quota_ = std::exchange(other.quota_, nullptr);
    store_ = std::move(other.store_);
    user_ = std::move(other.user_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void DiskQuota::Reservation::Grow(uint64_t bytes, Counters counters) {
  if (!quota_) throw std::logic_error("Disk quota: growing a reservation that has ended");
  quota_->take(*this, bytes, counters);
}

void DiskQuota::Reservation::Resize(uint64_t bytes) {
  if (bytes > bytes_) return Grow(bytes - bytes_);
  if (quota_ && bytes < bytes_) quota_->end(*this, bytes_ - bytes, false);
}

void DiskQuota::Reservation::Commit() {
  if (!quota_) return;
  quota_->end(*this, bytes_, true);
  quota_ = nullptr;
}

void DiskQuota::Reservation::Release() {
  if (!quota_) return;
  quota_->end(*this, bytes_, false);
  quota_ = nullptr;
}

DiskQuota::Held::Held(const DiskQuota* quota) : quota_(quota), outer_(tHeld) { tHeld = this; }

DiskQuota::Held::~Held() {
  tHeld = outer_;
  for (Reservation& r : taken_) {
    bool counted;
    {
      std::lock_guard lock(quota_->mutex_);
      counted = quota_->countedLocked(r.Store());
    }
    // A counted store's write has landed by now (or failed, which counts for a moment more);
    // a kept store tells its own writes.
    if (counted)
      r.Commit();
    else
      r.Release();
  }
}

// ---------------------------------------------------------------- settings

DiskQuota& DiskQuota::Server() {
  static DiskQuota quota;
  return quota;
}

void DiskQuota::SetPerLogin(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  perLogin_ = bytes;
}

void DiskQuota::SetStoreShare(unsigned percent) {
  std::lock_guard lock(mutex_);
  share_ = std::clamp(percent, 1u, 100u);
}

void DiskQuota::AddStore(const std::string& store, Counter counter) { AddStore(store, std::move(counter), {}); }

void DiskQuota::AddStore(const std::string& store, Counter counter, TryCounter tryCounter) {
  std::lock_guard lock(mutex_);
  counters_[store] = std::move(counter);
  if (tryCounter)
    tryCounters_[store] = std::move(tryCounter);
  else
    tryCounters_.erase(store);
  kept_.erase(store);
  forgetCountedLocked();
  limits_.try_emplace(store, kDefaultStoreLimit);
}

void DiskQuota::SetStoreLimit(const std::string& store, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  limits_[store] = bytes;
}

void DiskQuota::SetKept(const std::string& store, const std::map<std::string, uint64_t>& bytesByUser) {
  Amounts amounts;
  for (const auto& [user, bytes] : bytesByUser)
    if (bytes > 0) amounts.add(user, bytes);
  std::lock_guard lock(mutex_);
  tryCounters_.erase(store);
  if (counters_.erase(store)) forgetCountedLocked();
  kept_[store] = std::move(amounts);
  limits_.try_emplace(store, kDefaultStoreLimit);
}

void DiskQuota::Keep(const std::string& store, const std::string& user, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (!countedLocked(store)) kept_[store].add(user, bytes);
}

void DiskQuota::Free(const std::string& store, const std::string& user, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (auto it = kept_.find(store); it != kept_.end()) it->second.remove(user, bytes);
}

// ---------------------------------------------------------------- checks

DiskQuota::Reservation DiskQuota::Reserve(const std::string& store, const std::string& user, uint64_t bytes,
                                          Counters counters) const {
  Reservation r(this, store, user);
  take(r, bytes, counters);
  return r;
}

void DiskQuota::Recount(const std::string& user) const {
  Reservation r(this, "", user);
  try {
    take(r, 0, Counters::kAsk);
  } catch (const QuotaExceeded&) {  // asked all the same: the answer is kept
  }
}

DiskQuota::Held DiskQuota::Hold() const { return Held(this); }

void DiskQuota::Check(const std::string& store, const std::string& user, uint64_t bytes) const {
  Reservation r = Reserve(store, user, bytes);
  for (Held* held = tHeld; held; held = held->outer_) {
    if (held->quota_ != this) continue;
    held->taken_.push_back(std::move(r));
    return;
  }
}

DiskQuota::Usage DiskQuota::UsageOf(const std::string& store, const std::string& user) const {
  Counter counter;
  Usage usage;
  {
    std::lock_guard lock(mutex_);
    if (auto it = counters_.find(store); it != counters_.end()) {
      counter = it->second;
    } else if (auto kept = kept_.find(store); kept != kept_.end()) {
      usage = {kept->second.of(user), kept->second.total};
    }
    if (auto it = reserved_.find(store); it != reserved_.end()) {
      usage.user += it->second.of(user);
      usage.total += it->second.total;
    }
  }
  if (counter) {
    const Usage counted = counter(user);
    usage.user += counted.user;
    usage.total += counted.total;
  }
  return usage;
}

void DiskQuota::take(Reservation& r, uint64_t bytes, Counters counters) const {
  const std::string& store = r.store_;
  const std::string& user = r.user_;
  const Clock::time_point now = Clock::now();
  // A check that must not wait first asks the counters that answer at once; when one would
  // wait, it takes the last answer.
  std::map<std::string, Usage> answers;
  uint64_t triedStep = 0;
  if (counters == Counters::kNoWait) {
    std::vector<std::pair<std::string, TryCounter>> tries;
    {
      std::lock_guard lock(mutex_);
      if (!counters_.empty() && tryCounters_.size() == counters_.size()) {
        tries.assign(tryCounters_.begin(), tryCounters_.end());
        triedStep = ++step_;
        asking_.insert(triedStep);
      }
    }
    for (const auto& [name, tryCounter] : tries) {
      std::optional<Usage> usage;
      try {
        usage = tryCounter(user);
      } catch (const std::exception& e) {
        LOG_WARN << "Disk quota: the " << name << " store cannot be counted: " << e.what();
      }
      if (!usage) {
        std::lock_guard lock(mutex_);
        asking_.erase(asking_.find(triedStep));
        triedStep = 0;
        answers.clear();
        break;
      }
      answers[name] = *usage;
    }
  }
  std::vector<std::pair<std::string, Counter>> asked;
  uint64_t began = 0;
  uint64_t countedUser = 0;
  std::optional<Usage> countedStore;  // what the written store holds, when it is counted
  bool answered = false;  // the last answer stands in for asking
  {
    std::lock_guard lock(mutex_);
    // A write of a counted store asks it, unless it must not wait.
    if (countedLocked(store) && counters != Counters::kNoWait) counters = Counters::kAsk;
    auto last = counters == Counters::kAsk ? counted_.end() : counted_.find(user);
    if (triedStep != 0) {
      began = triedStep;
    } else if (last != counted_.end() && now - last->second.at < kRecentAge) {
      answered = true;
      countedUser = last->second.user;
      began = last->second.began;
      if (auto it = last->second.stores.find(store); it != last->second.stores.end()) countedStore = it->second;
    } else if (counters == Counters::kNoWait) {
      began = step_;  // no answer: the counted stores count as empty until one is asked
    } else {
      asked.assign(counters_.begin(), counters_.end());
      began = ++step_;
      if (!asked.empty()) asking_.insert(began);
    }
  }
  // Asked outside the lock: a counter may take its store's lock, which a write of that
  // store holds.
  for (const auto& [name, counter] : asked) {
    // A store that cannot be read (its folder gone or replaced) holds nothing to count; the
    // write that asked goes on and meets that store's own fault if it is the one written.
    Usage usage{};
    try {
      usage = counter(user);
    } catch (const std::exception& e) {
      LOG_WARN << "Disk quota: the " << name << " store cannot be counted: " << e.what();
    }
    answers[name] = usage;
  }
  for (const auto& [name, usage] : answers) {
    countedUser += usage.user;
    if (name == store) countedStore = usage;
  }

  std::string refusal, logLine;
  {
    std::lock_guard lock(mutex_);
    if (!answers.empty()) {
      // Kept for the checks that must not wait; its step stays asked while it is kept.
      if (auto old = counted_.find(user); old != counted_.end()) asking_.erase(asking_.find(old->second.began));
      counted_[user] = {countedUser, std::move(answers), began, now};
    }
    // A counted store's writes whose room ended after the counters were asked may not show.
    uint64_t userBytes = countedUser, storeBytes = 0, storeUserBytes = 0;
    for (const Landed& l : landed_) {
      if (l.step <= began) continue;
      if (l.user == user) userBytes += l.bytes;
      if (l.store == store && countedStore) {
        storeBytes += l.bytes;
        if (l.user == user) storeUserBytes += l.bytes;
      }
    }
    for (const auto& [name, amounts] : kept_) userBytes += amounts.of(user);
    for (const auto& [name, amounts] : reserved_) userBytes += amounts.of(user);
    if (countedStore) {
      storeBytes += countedStore->total;
      storeUserBytes += countedStore->user;
    } else if (auto it = kept_.find(store); it != kept_.end()) {
      storeBytes += it->second.total;
      storeUserBytes += it->second.of(user);
    }
    if (auto it = reserved_.find(store); it != reserved_.end()) {
      storeBytes += it->second.total;
      storeUserBytes += it->second.of(user);
    }
    const auto limitIt = limits_.find(store);
    const uint64_t limit = limitIt != limits_.end() ? limitIt->second : kDefaultStoreLimit;
    const uint64_t share = Share(limit, share_);
    // The write's own room counts as asked, not as kept: a growing upload refused at its
    // end keeps nothing of it.
    const uint64_t own = r.bytes_, asked = own + bytes;
    auto kept = [own](uint64_t counted) { return std::to_string(counted - std::min(counted, own)); };
    if (Passes(userBytes, bytes, perLogin_)) {
      logLine = "Disk quota of " + user + " exceeded: " + kept(userBytes) + " bytes kept, " + std::to_string(asked) +
                " more asked";
      refusal = "Disk quota exceeded: the login keeps " + kept(userBytes) +
                " bytes in uploads, exports, scenarios and saved filters, and " + std::to_string(asked) +
                " more would pass its quota of " + Mebibytes(perLogin_) +
                ". Delete uploads or scenarios, or wait for old ones to expire.";
    } else if (Passes(storeBytes, bytes, limit)) {
      logLine = "The " + store + " store is full: " + kept(storeBytes) + " bytes kept, " + std::to_string(asked) +
                " more asked";
      refusal = "Disk quota exceeded: the server's " + store + " hold " + kept(storeBytes) + " bytes, and " +
                std::to_string(asked) + " more would pass their limit of " + Mebibytes(limit) +
                ". Try again once old ones have expired.";
    } else if (Passes(storeUserBytes, bytes, share)) {
      logLine = "The share of " + user + " in the " + store + " store is used: " + kept(storeUserBytes) +
                " bytes kept, " + std::to_string(asked) + " more asked";
      refusal = "Disk quota exceeded: the login keeps " + kept(storeUserBytes) + " bytes in the server's " + store +
                ", and " + std::to_string(asked) + " more would pass its share of " + Mebibytes(share) + " (" +
                std::to_string(share_) + "% of their limit). Delete some of them, or wait for old ones to expire.";
    } else {
      reserved_[store].add(user, bytes);
      r.bytes_ += bytes;
    }
    pruneLocked(now);
  }
  // The last answer may count a deletion made since: it refuses only once asked.
  if (!refusal.empty() && answered && counters == Counters::kRecent) return take(r, bytes, Counters::kAsk);
  if (!refusal.empty()) {
    LOG_ERROR << logLine;
    throw QuotaExceeded(refusal);
  }
}

void DiskQuota::end(Reservation& r, uint64_t bytes, bool keep) const {
  std::lock_guard lock(mutex_);
  if (auto it = reserved_.find(r.store_); it != reserved_.end()) it->second.remove(r.user_, bytes);
  r.bytes_ -= std::min(r.bytes_, bytes);
  if (!keep || bytes == 0) return;
  if (countedLocked(r.store_))
    landed_.push_back({r.store_, r.user_, bytes, ++step_});
  else
    kept_[r.store_].add(r.user_, bytes);
}

void DiskQuota::forgetCountedLocked() const {
  for (const auto& [user, counted] : counted_) asking_.erase(asking_.find(counted.began));
  counted_.clear();
}

void DiskQuota::pruneLocked(Clock::time_point now) const {
  for (auto it = counted_.begin(); it != counted_.end();) {
    if (now - it->second.at < kRecentAge) {
      ++it;
      continue;
    }
    asking_.erase(asking_.find(it->second.began));
    it = counted_.erase(it);
  }
  // No counter asked before a landed write's step is still in use: the write shows.
  const uint64_t oldest = asking_.empty() ? UINT64_MAX : *asking_.begin();
  std::erase_if(landed_, [oldest](const Landed& l) { return l.step < oldest; });
}

}  // namespace Util

#include "Models/SessionList.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <web/log.h>

#include "Models/SessionFile.h"

namespace Models {

namespace {

std::mutex gListMutex;
std::vector<SessionPtr> gList;  // oldest first

std::atomic<int64_t> gLimit{500};
std::atomic<int64_t> gLifetime{864000};

// A negative limit reads as a huge unsigned one: no limit.
uint64_t Limit() {
  const int64_t limit = gLimit;
  return limit < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(limit);
}

// Takes the entries of session's id out of the list and appends session; they are
// answered, to be retired outside the lock. gListMutex held.
std::vector<SessionPtr> ReplaceLocked(const SessionPtr& session) {
  auto same = std::stable_partition(gList.begin(), gList.end(),
                                    [&](const SessionPtr& s) { return s->getId() != session->getId(); });
  std::vector<SessionPtr> replaced(same, gList.end());
  gList.erase(same, gList.end());
  gList.push_back(session);
  return replaced;
}

// The replaced sessions end when their last request does; the new one is written once
// listed, so that an older session of its id that expires or logs out now finds it in the
// list and leaves the file alone (Session::remove).
void Listed(const SessionPtr& session, const std::vector<SessionPtr>& replaced) {
  for (const auto& old : replaced) old->retire();
  if (session->isConnected()) session->save();
}

}  // namespace

void SetSessionLimit(int64_t limit) { gLimit = limit; }

bool SessionLimitReached() {
  std::lock_guard lock(gListMutex);
  return static_cast<uint64_t>(std::count_if(gList.begin(), gList.end(),
                                             [](const SessionPtr& s) { return !s->reconnectionFailed(); })) > Limit();
}

void SetSessionLifetime(int64_t seconds) {
  gLifetime = std::clamp<int64_t>(seconds, 0, std::numeric_limits<int64_t>::max() / 2);
}
int64_t SessionLifetime() { return gLifetime; }

bool IsOld(int64_t loginTime, int64_t now) {
  return loginTime < now - gLifetime.load();  // the lifetime is clamped: no overflow
}

namespace SessionList {

void Add(const SessionPtr& session) {
  std::vector<SessionPtr> replaced;
  {
    std::lock_guard lock(gListMutex);
    replaced = ReplaceLocked(session);
  }
  Listed(session, replaced);
}

Listing AddWithinLimit(const SessionPtr& session, bool idChosenByClient) {
  std::vector<SessionPtr> replaced, evicted;
  {
    std::lock_guard lock(gListMutex);
    // A session whose reconnection failed is no live login: its id may go to anyone.
    if (idChosenByClient && std::any_of(gList.begin(), gList.end(), [&](const SessionPtr& s) {
          return s->getId() == session->getId() && !s->reconnectionFailed() && !s->sameLoginAs(*session);
        }))
      return Listing::kIdTaken;
    // As the login's first check: refused while the list holds more live sessions than the
    // limit. Entries this session replaces do not count, nor do failed reconnections.
    const auto other = [&](const SessionPtr& s) { return s->getId() != session->getId(); };
    const auto live = std::count_if(gList.begin(), gList.end(),
                                    [&](const SessionPtr& s) { return other(s) && !s->reconnectionFailed(); });
    if (static_cast<uint64_t>(live) > Limit()) return Listing::kLimitReached;
    // The list keeps at most limit + 1 others: failed reconnections make room, oldest first.
    auto others = static_cast<uint64_t>(std::count_if(gList.begin(), gList.end(), other));
    for (auto it = gList.begin(); it != gList.end() && others > Limit();) {
      if (other(*it) && (*it)->reconnectionFailed()) {
        evicted.push_back(std::move(*it));
        it = gList.erase(it);
        --others;
      } else {
        ++it;
      }
    }
    replaced = ReplaceLocked(session);
  }
  for (const auto& s : evicted) {
    s->retire();
    LOG_DEBUG << "Session " << ShortId(s->getId()) << " did not reconnect; its place goes to a new login.";
  }
  Listed(session, replaced);
  return Listing::kListed;
}

SessionPtr Find(const std::string& id) {
  std::lock_guard lock(gListMutex);
  for (const auto& s : gList)
    if (s->getId() == id) return s;
  return nullptr;
}

std::vector<SessionPtr> Remove(const std::string& id) {
  std::vector<SessionPtr> removed;
  {
    std::lock_guard lock(gListMutex);
    auto same =
        std::stable_partition(gList.begin(), gList.end(), [&](const SessionPtr& s) { return s->getId() != id; });
    removed.assign(same, gList.end());
    gList.erase(same, gList.end());
  }
  for (const auto& s : removed) s->retire();
  return removed;
}

bool Drop(const SessionPtr& session) {
  {
    std::lock_guard lock(gListMutex);
    auto it = std::find(gList.begin(), gList.end(), session);
    if (it == gList.end()) return false;
    gList.erase(it);
  }
  session->retire();
  return true;
}

std::vector<SessionPtr> RemoveOld(int64_t now) {
  std::vector<SessionPtr> removed;
  {
    std::lock_guard lock(gListMutex);
    auto young = std::stable_partition(gList.begin(), gList.end(),
                                       [&](const SessionPtr& s) { return !IsOld(s->getTimestamp(), now); });
    removed.assign(young, gList.end());
    gList.erase(young, gList.end());
  }
  for (const auto& s : removed) s->retire();
  return removed;
}

void Save(const Session& session) {
  std::lock_guard lock(gListMutex);
  if (std::any_of(gList.begin(), gList.end(), [&](const SessionPtr& s) { return s.get() == &session; })) session.save();
}

size_t Size() {
  std::lock_guard lock(gListMutex);
  return gList.size();
}

void Clear() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lock(gListMutex);
    all.swap(gList);
  }
  for (const auto& s : all) s->retire();
  // Sessions no request holds are disconnected here, outside the lock.
}

}  // namespace SessionList

void Session::remove() const {
  // The file of an id belongs to the listed session of that id. Checked and removed under
  // the list lock, so a new login of the same id (listed, then written) never loses its file.
  std::lock_guard lock(gListMutex);
  for (const auto& s : gList)
    if (s.get() != this && s->getId() == id_) return;
  SessionFile::Remove(id_);
}

void RemoveOldSessions() {
  const int64_t now = Now();
  for (const SessionPtr& session : SessionList::RemoveOld(now)) {
    LOG_DEBUG << "Delete old session. ID:" << ShortId(session->getId()) << "(age: " << now - session->getTimestamp()
              << ")";
    session->remove();
  }
}

}  // namespace Models

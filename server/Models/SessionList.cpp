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
std::atomic<size_t> gPerLogin{kDefaultSessionsPerUser};

// A negative limit reads as a huge unsigned one: no limit.
uint64_t Limit() {
  const int64_t limit = gLimit;
  return limit < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(limit);
}

// Takes the entries of session's id out of the list and appends session; they are
// answered, to be retired outside the lock. gListMutex held.
std::vector<SessionPtr> ReplaceLocked(const SessionPtr& session) {
  auto same = std::stable_partition(gList.begin(), gList.end(),
                                    [&](const SessionPtr& s) { return !SameSessionId(s->getId(), session->getId()); });
  std::vector<SessionPtr> replaced(same, gList.end());
  gList.erase(same, gList.end());
  gList.push_back(session);
  return replaced;
}

// The sessions of session's login (Session::sameLoginAs) past the bound of one login once it
// is listed, least recently used first: to be ended. Entries of its own id (replaced) and
// stored sessions whose reconnection failed do not count; session itself is among them only
// when it counts as well (a reloaded one may be older than those listed). gListMutex held.
std::vector<SessionPtr> BeyondLoginBoundLocked(const SessionPtr& session, bool itselfCounts) {
  const size_t bound = gPerLogin;
  if (bound == 0) return {};
  std::vector<SessionPtr> same;
  for (const auto& s : gList)
    if (!SameSessionId(s->getId(), session->getId()) && !s->reconnectionFailed() && s->sameLoginAs(*session))
      same.push_back(s);
  if (same.size() < bound) return {};
  if (itselfCounts) same.push_back(session);
  std::stable_sort(same.begin(), same.end(),
                   [](const SessionPtr& a, const SessionPtr& b) { return a->lastUse() < b->lastUse(); });
  same.resize(same.size() + (itselfCounts ? 0 : 1) - bound);
  return same;
}

// Takes these sessions out of the list. gListMutex held.
void EraseLocked(const std::vector<SessionPtr>& sessions) {
  std::erase_if(gList,
                [&](const SessionPtr& s) { return std::find(sessions.begin(), sessions.end(), s) != sessions.end(); });
}

// Ends sessions past the bound of their login as a logout does: their files go, and their
// engine sessions end with their last request.
void EndBeyondBound(const std::vector<SessionPtr>& ended) {
  for (const auto& s : ended) {
    s->retire();
    s->remove();
    LOG_INFO << "Session " << ShortId(s->getId()) << " ended: its login holds " << gPerLogin.load()
             << " newer sessions (app.sessions_per_user)";
  }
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
void SetSessionsPerUser(size_t bound) { gPerLogin = bound; }
size_t SessionsPerUser() { return gPerLogin; }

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
  std::vector<SessionPtr> replaced, ended;
  bool listed = true;
  {
    std::lock_guard lock(gListMutex);
    ended = BeyondLoginBoundLocked(session, true);
    listed = std::find(ended.begin(), ended.end(), session) == ended.end();
    EraseLocked(ended);
    if (listed) replaced = ReplaceLocked(session);
  }
  EndBeyondBound(ended);
  if (listed) Listed(session, replaced);
}

Listing AddWithinLimit(const SessionPtr& session, bool idChosenByClient) {
  std::vector<SessionPtr> replaced, evicted, ended;
  {
    std::lock_guard lock(gListMutex);
    // A session whose reconnection failed is no live login: its id may go to anyone.
    if (idChosenByClient && std::any_of(gList.begin(), gList.end(), [&](const SessionPtr& s) {
          return SameSessionId(s->getId(), session->getId()) && !s->reconnectionFailed() && !s->sameLoginAs(*session);
        }))
      return Listing::kIdTaken;
    // The login's least recently used sessions past its bound make room for this one.
    ended = BeyondLoginBoundLocked(session, false);
    // As the login's first check: refused while the list holds more live sessions than the
    // limit. Entries this session replaces or ends do not count, nor do failed reconnections.
    const auto other = [&](const SessionPtr& s) {
      return !SameSessionId(s->getId(), session->getId()) && std::find(ended.begin(), ended.end(), s) == ended.end();
    };
    const auto live = std::count_if(gList.begin(), gList.end(),
                                    [&](const SessionPtr& s) { return other(s) && !s->reconnectionFailed(); });
    if (static_cast<uint64_t>(live) > Limit()) return Listing::kLimitReached;
    EraseLocked(ended);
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
  EndBeyondBound(ended);
  Listed(session, replaced);
  return Listing::kListed;
}

SessionPtr Find(const std::string& id) {
  std::lock_guard lock(gListMutex);
  for (const auto& s : gList)
    if (SameSessionId(s->getId(), id)) return s;
  return nullptr;
}

std::vector<SessionPtr> Remove(const std::string& id) {
  std::vector<SessionPtr> removed;
  {
    std::lock_guard lock(gListMutex);
    auto same = std::stable_partition(gList.begin(), gList.end(),
                                      [&](const SessionPtr& s) { return !SameSessionId(s->getId(), id); });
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
    if (s.get() != this && SameSessionId(s->getId(), id_)) return;
  std::lock_guard file(fileMutex_);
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

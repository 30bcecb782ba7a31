// The process-wide session list and the lookup of a request's login session.
#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include <web/log.h>

#include "Components/Util/Util.h"
#include "Models/Session.h"
#include "Models/SessionFile.h"

namespace Models {

namespace {

// Framework session entry: a weak reference, so it never keeps a session that left the list.
const std::string kGeoSessionKey = "GeoSession";
// Request attribute: the session the request holds from the login check to its reply.
const std::string kHeldSessionKey = "GeoSession.held";

std::mutex gListMutex;
std::vector<SessionPtr> gList;  // oldest first

std::atomic<int64_t> gLimit{500};
std::atomic<int64_t> gLifetime{864000};

// A request's hold on its session: a reference and the session's request gate.
struct HeldSession {
  explicit HeldSession(SessionPtr s) : session(std::move(s)) { session->enterRequest(); }
  ~HeldSession() { session->leaveRequest(); }
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;
  SessionPtr session;
};
using HeldSessionPtr = std::shared_ptr<HeldSession>;

// Drops a session that outlived its lifetime; false when it is still young.
bool ExpireIfOld(const SessionPtr& session) {
  if (!IsOld(session->getTimestamp(), Now())) return false;
  if (SessionList::Drop(session)) {
    LOG_DEBUG << "Session " << ShortId(session->getId()) << " expired.";
    session->remove();
  }
  return true;
}

// A session that left the list or expired is no session.
bool Usable(const SessionPtr& session) { return session && !session->isRetired() && !ExpireIfOld(session); }

}  // namespace

std::string ShortId(const std::string& id) { return id.size() <= 8 ? id : id.substr(0, 8) + "..."; }

std::string RedactedId(const std::string& header) {
  return "<not a UUID, " + std::to_string(header.size()) + " bytes>";
}

int64_t Now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void SetSessionLimit(int64_t limit) { gLimit = limit; }

bool SessionLimitReached() {
  const int64_t limit = gLimit;
  // A negative limit reads as a huge unsigned one: no limit.
  const uint64_t max = limit < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(limit);
  return SessionList::Size() > max;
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
    auto same = std::stable_partition(gList.begin(), gList.end(),
                                      [&](const SessionPtr& s) { return s->getId() != session->getId(); });
    replaced.assign(same, gList.end());
    gList.erase(same, gList.end());
    gList.push_back(session);
  }
  // The old ones end when their last request does.
  for (const auto& old : replaced) old->retire();
  // Written only once listed: an older session of this id that expires or logs out now
  // finds this one in the list and leaves the file alone (Session::remove).
  if (session->isConnected()) session->save();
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

SessionPtr GeoSession(const web::HttpRequestPtr& req) {
  // The session the request already holds (login check passed).
  if (auto held = req->attributes()->getOptional<HeldSessionPtr>(kHeldSessionKey)) return (*held)->session;

  // The client's framework session wins over the header.
  if (const auto& client = req->session()) {
    if (auto entry = client->getOptional<std::weak_ptr<Session>>(kGeoSessionKey)) {
      if (SessionPtr session = entry->lock(); Usable(session)) return session;
    }
  }

  const std::string& id = req->getHeader("Authorization");
  if (id.empty()) {
    LOG_ERROR << "session_id is EMPTY";
    return nullptr;
  }
  if (!Util::IsUUID(id)) {
    LOG_ERROR << "session_id does not match UUID format: " << RedactedId(id);
    return nullptr;
  }
  SessionPtr session = SessionList::Find(id);
  if (!Usable(session)) return nullptr;
  LOG_DEBUG << "Session " << ShortId(id) << " found.";
  return session;
}

bool IsLoggedIn(const web::HttpRequestPtr& req) {
  const SessionPtr session = GeoSession(req);
  return session && session->isConnected();
}

LoginCheck AcquireLoginSession(const web::HttpRequestPtr& req) {
  if (req->attributes()->find(kHeldSessionKey)) return LoginCheck::kLoggedIn;
  // A session replaced by a new login with its id while this request waited: look again,
  // the id now names the new one. Logged out or expired: nothing is found.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SessionPtr session = GeoSession(req);
    if (!session) return LoginCheck::kNotLoggedIn;
    if (!session->getConnector()) return LoginCheck::kNoConnector;
    if (!session->isConnected()) return LoginCheck::kNotLoggedIn;
    auto held = std::make_shared<HeldSession>(session);  // waits for a running request of this login
    if (session->isRetired() || IsOld(session->getTimestamp(), Now())) continue;
    req->attributes()->insert(kHeldSessionKey, std::move(held));
    return LoginCheck::kLoggedIn;
  }
  return LoginCheck::kNotLoggedIn;
}

void ReleaseLoginSession(const web::HttpRequestPtr& req) { req->attributes()->erase(kHeldSessionKey); }

}  // namespace Models

#include "Models/LoginGate.h"

#include <web/app.h>
#include <web/log.h>

#include <lodebase/ref.h>
#include <lodebase/session.h>

#include "Components/Util/Util.h"
#include "Models/LoginShare.h"
#include "Models/SessionList.h"

namespace Models {

namespace {

// A request's hold on its session: a reference and the session's request gate, left when
// it is destroyed. Made as the request asks for the gate and kept by the step the gate is
// handed to, so that the gate is left also when that step is dropped unrun.
struct HeldSession {
  explicit HeldSession(SessionPtr s) : session(std::move(s)) {}
  ~HeldSession() { session->leaveRequest(); }
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;
  SessionPtr session;
  SharePlace share;  // a long-running request's place in its login's share, left with the gate
};
using HeldSessionPtr = std::shared_ptr<HeldSession>;

// Request attribute: the session the request holds from the login check to its reply.
const web::AttributeKey<HeldSessionPtr> kHeldSessionKey("GeoSession.held");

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

SessionPtr GeoSession(const web::HttpRequestPtr& req) {
  // The session the request already holds (login check passed).
  if (auto held = req->attributes()->getOptional(kHeldSessionKey)) return (*held)->session;

  // The client's framework session wins over the header.
  if (const auto& client = req->session()) {
    if (auto entry = client->getOptional(kGeoSessionKey)) {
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

namespace {

void AcquireLoginSession(const web::HttpRequestPtr& req, std::function<void(LoginCheck)> done, int attempt) {
  if (req->attributes()->find(kHeldSessionKey)) return done(LoginCheck::kLoggedIn);
  SessionPtr session = GeoSession(req);
  if (!session) return done(LoginCheck::kNotLoggedIn);
  // Behind the gate: a reloaded session is connected (or not) only once it has let its
  // waiting requests go.
  // A request that waits goes on where its route runs: a long one on its lane, never
  // among the short steps of the worker pool. There a step whose client has gone is
  // dropped unrun; the gate it was handed is left again as the step's hold goes.
  auto resume = [req](std::function<void()> step) { web::app().runOnLaneOf(req, std::move(step)); };
  session->enterRequest(
      [req, held = std::make_shared<HeldSession>(session), done = std::move(done), attempt]() mutable {
        // Refused by the stop while it waited (and answered): it leaves the gate unrun.
        if (web::app().stopRefuses(req)) {
          held.reset();
          return;
        }
        const SessionPtr session = held->session;
        if (session->isRetired() || IsOld(session->getTimestamp(), Now())) {
          // Replaced by a new login with its id while this request waited: look again, the id
          // now names the new one. Logged out or expired: nothing is found.
          held.reset();
          if (attempt < 2) return AcquireLoginSession(req, std::move(done), attempt + 1);
          return done(LoginCheck::kNotLoggedIn);
        }
        if (!session->getConnector() || !session->isConnected()) {
          const bool noConnector = !session->getConnector();
          held.reset();
          return done(noConnector ? LoginCheck::kNoConnector : LoginCheck::kNotLoggedIn);
        }
        session->markUsed();  // the least recently used sessions of a login end first
        if (req->lane() != static_cast<int>(web::RouteFlag::LongRunning)) {
          req->attributes()->insert(kHeldSessionKey, std::move(held));
          return done(LoginCheck::kLoggedIn);
        }
        // The session's gate stays taken while the request waits for its login's place.
        auto shared = std::make_shared<std::function<void(LoginCheck)>>(std::move(done));
        ShareRequest request;
        request.go = [req, held = std::move(held), shared](SharePlace place) mutable {
          if (web::app().stopRefuses(req)) {  // answered by the stop: unrun
            held.reset();
            return;
          }
          if (!place) {  // its client has gone while it waited
            held.reset();
            return (*shared)(LoginCheck::kClientGone);
          }
          held->share = std::move(place);
          req->attributes()->insert(kHeldSessionKey, std::move(held));
          (*shared)(LoginCheck::kLoggedIn);
        };
        request.resume = [req](std::function<void()> step) { web::app().runOnLaneOf(req, std::move(step)); };
        request.gone = [req] { return web::app().stopRefuses(req) || web::app().clientGone(req); };
        // Refused: the request, and the gate with it, is let go before the answer.
        if (!EnterLoginShare(*session, std::move(request))) (*shared)(LoginCheck::kLoginBusy);
      },
      std::move(resume));
}

}  // namespace

void AcquireLoginSession(const web::HttpRequestPtr& req, std::function<void(LoginCheck)> done) {
  AcquireLoginSession(req, std::move(done), 0);
}

void ReleaseLoginSession(const web::HttpRequestPtr& req) { req->attributes()->erase(kHeldSessionKey); }

}  // namespace Models

namespace Models {

std::optional<std::string> LoginUserName(const web::HttpRequestPtr& req) {
  const SessionPtr session = GeoSession(req);
  IGeoConnectDB* connector = session ? session->getConnector() : nullptr;
  lode::Ref<IGeoUserInfo> user;
  if (!connector || connector->GetUserInfo(user.out()) != S_OK || !user) return std::nullopt;
  lode::BStr name;
  user->GetUserName(name.out());
  return Util::BstrToString(name.get());
}

}  // namespace Models

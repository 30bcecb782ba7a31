#include "Components/DB/Authentification.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <lode/server_address.h>

#include <web/app.h>
#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Util/Config.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/ActiveDirectory.h"
#include "Models/EngineConnects.h"
#include "Models/LoginDelay.h"
#include "Models/LoginGate.h"
#include "Models/Reconnection.h"
#include "Models/ServerGate.h"
#include "Models/ServerKey.h"
#include "Models/Session.h"
#include "Models/SessionFile.h"
#include "Models/SessionList.h"

namespace Components::DB {

namespace {

const std::string kAuthorization = "Authorization";
constexpr int64_t kSecondsPerDay = 86400;
const std::string kMalformedBody = "The request body does not match schema, check wiki.";
const std::string kRefused = "неверный логин или пароль";

// Bounds on what a login hands to the engine: PostgreSQL's identifier limit for user and
// database; a password longer than any real one costs the password exchange seconds of CPU.
constexpr size_t kMaxIdentifierBytes = 63;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr uint16_t kPostgreSQLPort = 5432;
// What a login refused for its server's full queue or too long a wait is told to wait.
using web::kRetryAfterSeconds;
// Set on a login that has taken its address's turn (Models/LoginDelay.h); the second, on one
// refused a turn: the seconds it is told to wait before it tries again.
const web::AttributeKey<bool> kDelayed("Auth.delayed");
const web::AttributeKey<int64_t> kRefusedTurn("Auth.refusedTurn");
// Until when a login waits for the lookup of its server's name (Models::KnownServerTarget),
// and its place among those waiting: given up with the request's attributes once the login
// has been answered (or its client has gone), so that nothing of its wait outlives it.
const web::AttributeKey<std::chrono::steady_clock::time_point> kLookupUntil("Auth.lookupUntil");
// When the login's whole wait before its connect ends (its turn, the lookup, its server's
// queue together), counted from its first run: it is answered within that and one connect.
const web::AttributeKey<std::chrono::steady_clock::time_point> kWaitUntil("Auth.waitUntil");
const web::AttributeKey<Models::ServerNameWait> kLookupPlace("Auth.lookupPlace");

// Why a login is refused before the engine is called (for the log only), or nothing.
std::optional<std::string> RefusalBeforeConnecting(const std::string& user, const std::string& passwd,
                                                   const std::string& server, const std::string& database) {
  if (user.size() > kMaxIdentifierBytes) return "the user name is longer than 63 bytes";
  if (database.size() > kMaxIdentifierBytes) return "the database name is longer than 63 bytes";
  if (passwd.size() > kMaxPasswordBytes) return "the password is longer than 1024 bytes";
  // libpq takes a socket folder, a list of hosts or connection-string words in its host
  // as well: only a TCP host and port are let through.
  const auto address = lode::ParseServerAddress(server, kPostgreSQLPort);
  if (!address && lode::NamesUnspecifiedAddress(server))
    return "the server " + web::ClientText(server) +
           " is the unspecified address, a host's \"any\" address and no server to connect to";
  if (!address) return "the server " + web::ClientText(server) + " is not a host name or address with an optional port";
  if (!Models::DatabaseServerAllowed(*address))
    return "the server " + web::ClientText(server) + " is not among the configured database servers";
  return std::nullopt;
}

// A member of the body as sent, not trimmed; "" when it is no string.
std::string SentString(const std::shared_ptr<Json::Value>& body, const std::string& key) {
  if (!body || !body->isObject()) return {};
  const Json::Value* v = body->find(key.data(), key.data() + key.size());
  return v && v->isString() ? v->asString() : std::string();
}

// A login that has passed its checks, from its turn to connect to its reply.
struct PendingLogin {
  web::HttpRequestPtr req;
  web::ResponseCallback callback;
  std::string id;
  bool chosenByClient = false;
  std::string user, passwd, server, database;
  Models::ServerTarget target;  // of server, worked out once
  bool directory = false;
  PendingLogin() = default;
  PendingLogin(const PendingLogin&) = delete;
  PendingLogin& operator=(const PendingLogin&) = delete;
  ~PendingLogin() { Models::SessionFile::Wipe(passwd); }
};

// Connects the login's session and answers it.
void Connect(PendingLogin& login, Models::ServerPlacePtr place) {
  Util::Reply reply(login.callback);
  reply.jsonResponses();
  auto session = std::make_shared<Models::Session>(login.id, login.user, login.passwd, login.server, login.database,
                                                   login.directory, login.target);
  // Neither is the client's failure: its next login is not slowed for it.
  if (session->connectStopped() || session->connectBusy()) {
    place.reset();
    Models::SessionFile::Wipe(login.passwd);
    reply.header("Retry-After", std::to_string(kRetryAfterSeconds));
    if (session->connectStopped())
      return reply.error(web::k503ServiceUnavailable,
                         "The server is stopping: the login was cancelled. Log in again once the server is back.",
                         "The login was cancelled: the server stops");
    if (session->connectServerBusy())
      return reply.error(web::k503ServiceUnavailable,
                         "The login cannot be connected now: the database server has no connection or resources "
                         "free, or is starting or stopping, or this server has none free to connect it. Try again "
                         "later.",
                         "The login to the server " + web::ClientText(login.server) +
                             " could not be connected now (see the engine's line above)");
    return reply.error(web::k503ServiceUnavailable,
                       "The database did not answer the login within " +
                           std::to_string(Models::kEngineConnectTimeout.count()) +
                           " s: the server may be busy, or another session may hold a lock the login waits for. "
                           "Try again later.",
                       "The database of the server " + web::ClientText(login.server) + " kept the login waiting past " +
                           std::to_string(Models::kEngineConnectTimeout.count()) + " s");
  }
  if (session->isConnected()) {
    place->loggedIn();
    Models::LoginSucceeded(login.req->peerAddress(), login.user, login.target.key);
  } else {
    Models::LoginFailed(login.req->peerAddress(), login.user);
  }
  place.reset();  // before the reply: a client that saw it may connect again at once
  Models::SessionFile::Wipe(login.passwd);
  if (!session->getConnector())
    return reply.error({web::k500InternalServerError, Constants::Tag::k500KernelUnknownError},
                       "Cannot connect to DB. Connector null pointer", "Cannot connect to DB.");

  // A refused login is not kept: it must not shadow a later login with the same id nor
  // count towards the limit. Its engine session ends with it.
  Json::Value answer(Json::objectValue);
  answer[Constants::Key::kMessage] = kRefused;
  if (!session->isConnected()) return reply.json(web::k401Unauthorized, answer);

  // The limit again, decided as the session is listed: logins that passed the first check
  // together cannot all be listed.
  Models::SessionList::Listing listed = Models::SessionList::AddWithinLimit(session, login.chosenByClient);
  if (listed == Models::SessionList::Listing::kIdTaken) {
    // The id is live for another login, whose session it must not take over.
    LOG_INFO << "Login with the session id of another login; a fresh one is given";
    session->renewId(Models::NewSessionId());
    listed = Models::SessionList::AddWithinLimit(session, false);
  }
  if (listed != Models::SessionList::Listing::kListed)
    return reply.logAs("Too many connections. ").error(web::k429TooManyRequests, "Too many connections");
  const std::string& id = session->getId();
  // A later login of the same client replaces the reference of an earlier one.
  login.req->session()->erase(Models::kGeoSessionKey);
  login.req->session()->insert(Models::kGeoSessionKey, session);
  LOG_DEBUG << "Session " << Models::ShortId(id) << " added.";

  answer[Constants::Key::kMessage] = "успешная авторизация";
  answer["session_id"] = id;
  reply.header(kAuthorization, id).json(web::k200OK, answer);
}

// A login that got no turn to connect: 503, to be tried again.
void RefuseTurn(PendingLogin& login, Models::ServerRefusal why) {
  const Models::ConnectLimits limits = Models::GetConnectLimits();
  const std::string server = web::ClientText(login.server);
  std::string detail;
  switch (why) {
    case Models::ServerRefusal::kQueueFull:
      detail =
          std::to_string(limits.queuePerServer) + " logins wait for a connect to the server " + server + " already";
      break;
    case Models::ServerRefusal::kWaitedTooLong:  // its turn, the lookup and the queue together
      detail = "a login waited " + std::to_string(limits.wait.count()) + " ms for a connect to the server " + server;
      break;
    case Models::ServerRefusal::kStopping:
      detail = "the server stops: a login waiting for a connect to the server " + server + " is answered";
      break;
  }
  Util::Reply(login.callback)
      .jsonResponses()
      .header("Retry-After", std::to_string(kRetryAfterSeconds))
      .empty(web::k503ServiceUnavailable, detail);
}

void AuthHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---AUTH REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonResponses();
  // Guessing passwords from one address gets slower with each failure (Models/LoginDelay.h);
  // the wait holds no thread, and a login takes one turn.
  if (const auto retry = req->attributes()->getOptional(kRefusedTurn))
    return reply
        .logAs("Login refused: its address's turn after failed logins is " + std::to_string(*retry) + " s away. ")
        .header("Retry-After", std::to_string(*retry))
        .error(web::k429TooManyRequests, "Too many failed logins from this address");
  if (!req->attributes()->find(kDelayed)) {
    req->attributes()->insert(kDelayed, true);
    req->attributes()->insert(kWaitUntil, std::chrono::steady_clock::now() + Models::GetConnectLimits().wait);
    // A turn later than the login's wait is refused (kMaxLoginWait is that wait). A client known
    // at the server the login names takes no turn of its network's: its key, when known without
    // a lookup (a name looked up for an earlier login).
    const std::string server = SentString(req->getJsonObject(), Constants::Key::kServer);
    const Models::LoginTurn turn =
        Models::TakeLoginTurn(req->peerAddress(), Models::KnownServerKey(server).value_or(std::string()));
    if (turn.refused) {  // answered once it has waited: a client that tries again at once is slowed too
      req->attributes()->insert(kRefusedTurn, std::chrono::ceil<std::chrono::seconds>(turn.retryAfter).count());
      return web::app().runAgainLater(req, turn.wait);
    }
    if (turn.wait.count() > 0) {
      LOG_INFO << "A login from " << req->peerAddress() << " waits " << turn.wait.count()
               << " ms after failed logins from that address";
      return web::app().runAgainLater(req, turn.wait);
    }
  }
  Models::RemoveOldSessions();
  if (Models::SessionLimitReached())
    return reply.logAs("Too many connections. ").error(web::k429TooManyRequests, "Too many connections");

  auto login = std::make_shared<PendingLogin>();
  // With directory login the directory account logs in, whatever the body says.
  login->directory = Models::IsActiveDirectory();
  const auto& body = req->getJsonObject();
  bool ok = true;
  if (login->directory) {
    login->user = Models::GetDomainUser();
    login->passwd = Models::GetDomainPassword();
  } else {
    login->user = Util::GetJsonString(body, Constants::Key::kUser, ok);
    login->passwd = Util::GetJsonString(body, Constants::Key::kPasswd, ok);
  }
  login->server = Util::GetJsonString(body, Constants::Key::kServer, ok);
  // Checked as sent: a blank or tab around the host is refused as one inside it is.
  if (ok) login->server = SentString(body, Constants::Key::kServer);
  login->database = Util::GetJsonString(body, Constants::Key::kDatabase, ok);
  // A member the engine could not take whole is malformed, not a wrong password.
  ok = ok && Util::IsWholeText(login->server) && Util::IsWholeText(login->database) &&
       (login->directory || (Util::IsWholeText(login->user) && Util::IsWholeText(login->passwd)));
  if (!ok) return reply.error(web::k422UnprocessableEntity, kMalformedBody);

  std::string id = req->getHeader(kAuthorization);
  login->chosenByClient = !id.empty();
  if (!login->chosenByClient) id = req->session()->sessionId();
  if (!Util::IsUUID(id))
    return reply.error(web::k422UnprocessableEntity,
                       "session_id does not match UUID format: " + Models::RedactedId(id));
  if (login->chosenByClient) {
    // Ids compare without letter case; the server writes them in lower case.
    id = Models::LowerCaseId(id);
    // An id the client did not draw at random others could guess or copy, and then use
    // without a password: a fresh one instead.
    if (!Models::IsRandomSessionId(id)) {
      LOG_INFO << "Login with a session id that is not a random UUID; a fresh one is given";
      id = Models::NewSessionId();
    }
  }
  login->id = std::move(id);

  if (const auto refusal = RefusalBeforeConnecting(login->user, login->passwd, login->server, login->database)) {
    LOG_ERROR << "Login refused before connecting: " << *refusal;
    Json::Value answer(Json::objectValue);
    answer[Constants::Key::kMessage] = kRefused;
    return reply.json(web::k401Unauthorized, answer);
  }

  // The server's name is looked up on threads of its own, bounded in time: the login waits
  // for it without a thread, and runs again once it has ended.
  const auto now = std::chrono::steady_clock::now();
  const auto waitUntil = req->attributes()->get(kWaitUntil);
  if (!req->attributes()->find(kLookupUntil))
    req->attributes()->insert(kLookupUntil, std::min(now + Models::kServerNameLookup, waitUntil));
  const auto until = req->attributes()->get(kLookupUntil);
  std::optional<Models::ServerTarget> target;
  bool waits = false;  // for the lookup
  if (now < until) {
    Models::ServerNameWait place;
    target = Models::KnownServerTarget(
        login->server, [req] { web::app().runAgainNow(req); },
        [&] { web::app().runAgainLater(req, std::chrono::ceil<std::chrono::milliseconds>(until - now)); }, &place);
    waits = place != nullptr;
    if (place) req->attributes()->insert(kLookupPlace, std::move(place));
  } else
    target = Models::KnownServerTarget(login->server);
  if (!target && waits) return;  // runs again once the lookup has ended
  // A lookup the resolver could not answer ended no better than one that did not end, and is
  // no failure of the client's.
  if (!target)
    return reply.header("Retry-After", std::to_string(kRetryAfterSeconds))
        .empty(web::k503ServiceUnavailable,
               "the name of the server " + web::ClientText(login->server) +
                   (now < until ? " could not be looked up: the resolver did not answer"
                    : until < waitUntil
                        ? " did not resolve within " + std::to_string(Models::kServerNameLookup.count()) + " s"
                        : " did not resolve before the login's wait ended"));

  // A server that never answers holds each connect for the engine's whole timeout: logins
  // take turns to connect (Models/ServerGate.h), waiting without a thread. The connect goes
  // only to the server whose turn it takes.
  login->req = req;
  login->callback = std::move(callback);
  login->target = std::move(*target);
  Models::EnterServer(
      login->target.key, req->peerAddress(),
      [login](Models::ServerPlacePtr place) {
        try {
          Connect(*login, std::move(place));
        } catch (const std::exception& e) {  // on a later turn no filter chain is there to answer it
          LOG_ERROR << "Unhandled exception in " << web::ClientText(login->req->path()) << ", what(): " << e.what();
          login->callback(web::HttpResponse::newHttpResponse(web::k500InternalServerError, web::CT_TEXT_HTML));
        }
      },
      [req](std::function<void()> turn) { web::app().runOnLaneOf(req, std::move(turn)); },
      [login](Models::ServerRefusal why) { RefuseTurn(*login, why); }, waitUntil);
}

void ExitHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---EXIT REQUEST RECEIVED---";
  if (Models::SessionPtr session = Models::GeoSession(req)) {
    for (const auto& removed : Models::SessionList::Remove(session->getId()))
      LOG_DEBUG << "Session " << Models::ShortId(removed->getId()) << " deleted.";
    session->remove();
    req->session()->erase(Models::kGeoSessionKey);
    // The engine session ends with the last reference: now, or when a request of this
    // login that is still running has replied.
    LOG_INFO << "disconnect";
  }
  Json::Value answer(Json::objectValue);
  answer[Constants::Key::kStatus] = "OK";
  answer[Constants::Key::kMessage] = "exit";
  Util::Reply(callback).json(web::k200OK, answer);
}

// Only regular files named "<uuid>.json": temporary files, the key, backups, folders and
// links are no sessions.
bool IsSessionFileName(const std::filesystem::directory_entry& entry, std::string& id) {
  std::error_code ec;
  if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return false;
  const std::filesystem::path name = entry.path().filename();
  if (name.extension() != ".json") return false;
  id = name.stem().string();
  return Util::IsUUID(id);
}

// Lists the stored sessions, not connected yet; a file that cannot be read is skipped.
std::vector<Models::SessionPtr> ReloadSessions() {
  std::vector<Models::SessionPtr> reloaded;
  const std::string folder = Models::GetSessionDir();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return reloaded;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    LOG_ERROR << "Cannot list the session folder " << folder << ": " << ec.message();
    return reloaded;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string id;
    if (!IsSessionFileName(*it, id)) continue;
    try {
      if (auto session = Models::Session::load(id)) {
        Models::SessionList::Add(session);
        reloaded.push_back(session);
      }
    } catch (const std::exception& e) {  // one file never stops the start
      LOG_ERROR << "Session file of " << Models::ShortId(id) << " cannot be read: " << e.what() << "; skipped";
    }
    if (Models::SessionLimitReached()) break;
  }
  if (ec) LOG_ERROR << "Cannot list the session folder " << folder << ": " << ec.message();
  return reloaded;
}

}  // namespace

void InitAuthentification() {
  auto& app = web::app();
  // A login connects to a database, which may take the whole connect timeout: on the login
  // lane, so that neither other clients nor long-running work wait for it.
  app.registerHandler(Constants::Route::kAuth, &AuthHandler,
                      {web::Post, web::Options, Constants::Filter::kDebug, web::kLogin});
  app.registerHandler(Constants::Route::kAuth, &ExitHandler, {web::Delete, web::Options, Constants::Filter::kDebug});

  const Json::Value& config = app.getConfig();
  int64_t days = Util::Config::IntSetting(config, "custom_config", "session_ttl", 10);
  days = std::clamp<int64_t>(days, 1, std::numeric_limits<int64_t>::max() / kSecondsPerDay);
  Models::SetSessionLifetime(days * kSecondsPerDay);
  const int64_t limit = Util::Config::IntSetting(config, "app", "max_connections", 0);
  Models::SetSessionLimit(limit);
  if (limit < 0)
    LOG_INFO << "Login sessions: no limit, lifetime " << days << " days";
  else
    LOG_INFO << "Login sessions: at most " << limit + 1 << " (app.max_connections " << limit << "), lifetime " << days
             << " days";

  // A stop answers the logins waiting for their turn to connect and ends the connects under
  // way, before the lanes are waited for: a freed place starts no connect, and a connect kept
  // waiting by the database holds no stop.
  Models::OpenEngineConnects();
  static std::once_flag stopAdvice;
  std::call_once(stopAdvice, [&app] {
    app.registerStopAdvice([] {
      Models::CloseServerGate();
      Models::StopEngineConnects();
    });
  });

  Models::SessionList::Clear();
  Models::ForgetFailedLogins();
  const std::vector<Models::SessionPtr> reloaded = ReloadSessions();
  Models::RemoveOldSessions();
  Models::ReconnectInBackground(reloaded);
}

}  // namespace Components::DB

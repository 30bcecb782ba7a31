#include "Models/Session.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>

#include <lodebase/session.h>
#include <openssl/crypto.h>
#include <web/app.h>
#include <web/log.h>

#include "lode/guid.h"

#include "Components/Constants.h"
#include "Components/DB/Connector.h"
#include "Components/Util/Util.h"
#include "Models/ActiveDirectory.h"
#include "Models/EngineConnects.h"
#include "Models/SessionFile.h"
#include "Models/ServerKey.h"
#include "Models/SessionList.h"

namespace Models {

namespace {

std::mutex gSettingsMutex;
std::string gSessionDir = "sessions/";
std::atomic<uint8_t> gGeoConnector{kDBTypePostgreSQL};

// Room for the engine's text around the longest user, server and database names.
constexpr size_t kEngineMessageLimit = 1024;

void Wipe(const lode::BStr& text) {
  if (text.get()) OPENSSL_cleanse(text.get(), LbStringLen(text.get()) * sizeof(char16_t));
}

}  // namespace

std::string NewSessionId() { return LowerCaseId(lode::GuidToString(lode::NewGuid())); }

bool IsRandomSessionId(const std::string& id) {
  if (id.size() != 36 || id[14] != '4') return false;  // version 4: random
  const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(id[19])));
  if (variant != '8' && variant != '9' && variant != 'a' && variant != 'b') return false;  // RFC 4122
  // Ids of that form printed as examples in encyclopaedias and interface descriptions.
  static constexpr const char* kExamples[] = {
      "550e8400-e29b-41d4-a716-446655440000",
      "f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "3fa85f64-5717-4562-b3fc-2c963f66afa6",
      "123e4567-e89b-42d3-a456-556642440000",
  };
  for (const char* example : kExamples)
    if (SameSessionId(id, example)) return false;
  // A random id has some 15 distinct digits of its 32; fewer than 8 comes by chance about
  // once in 10^17 ids.
  constexpr size_t kFewestDigits = 8;
  std::bitset<16> digits;
  for (const char c : id)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      digits.set(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                             : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  return digits.count() >= kFewestDigits;
}

bool SameSessionId(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string LowerCaseId(std::string id) {
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

std::string ShortId(const std::string& id) { return id.size() <= 8 ? id : id.substr(0, 8) + "..."; }

std::string RedactedId(const std::string& header) {
  return "<not a UUID, " + std::to_string(header.size()) + " bytes>";
}

int64_t Now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
int64_t NowMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

void SetSessionDir(const std::string& dir) {
  if (dir.empty()) return;
  std::lock_guard lock(gSettingsMutex);
  gSessionDir = dir;
}

std::string GetSessionDir() {
  std::lock_guard lock(gSettingsMutex);
  return gSessionDir;
}

void SetGeoConnector(int kind) {
  if (kind == kDBTypePostgreSQL) gGeoConnector = kDBTypePostgreSQL;
}

uint8_t GetGeoConnector() { return gGeoConnector; }

Session::Session(std::string id, std::string user, std::string passwd, std::string server, std::string database,
                 bool directoryLogin, ServerTarget target)
    : Session(Stored{}, std::move(id), std::move(user), std::move(passwd), std::move(server), std::move(database),
              directoryLogin, std::move(target)) {
  if (serverKey_.empty()) {
    ServerTarget looked = LookUpServer(server_);
    serverKey_ = std::move(looked.key);
    connectServer_ = std::move(looked.connect);
  }
  timestamp_ = connectedAt_ = Now();
  markUsed();
  connect();
}

Session::Session(Stored, std::string id, std::string user, std::string passwd, std::string server, std::string database,
                 bool directoryLogin, ServerTarget target)
    : id_(std::move(id)),
      user_(std::move(user)),
      passwd_(std::move(passwd)),
      server_(std::move(server)),
      database_(std::move(database)),
      serverKey_(std::move(target.key)),
      connectServer_(std::move(target.connect)),
      directoryLogin_(directoryLogin) {}

void Session::markUsed() { lastUse_.store(NowMicroseconds(), std::memory_order_relaxed); }

void Session::connect(bool endedByStop) {
  // Credentials are UTF-8; invalid UTF-8 throws here, before an engine session exists.
  lode::BStr engineUser, enginePasswd, engineServer, engineDatabase;
  try {
    engineUser = lode::BStr::Adopt(Util::StringToBstr(user_));
    enginePasswd = lode::BStr::Adopt(Util::StringToBstr(passwd_));
    engineServer = lode::BStr::Adopt(Util::StringToBstr(connectServer_));
    engineDatabase = lode::BStr::Adopt(Util::StringToBstr(database_));
  } catch (...) {
    SessionFile::Wipe(passwd_);
    throw;
  }

  connector_ = Components::DB::GetEngineConnector();
  if (connector_) {
    lode::BStr message;
    std::optional<EngineConnect> running;
    if (endedByStop) running.emplace(connector_.get());
    const HRESULT r = !running || running->mayRun()
                          ? connector_->ConnectDB(GetGeoConnector(), engineUser.get(), enginePasswd.get(),
                                                  engineServer.get(), engineDatabase.get(), message.out())
                          : S_FALSE;
    connectStopped_ = running && running->finish();
    connectBusy_ = r == E_BUSY && !connectStopped_;
    const bool connected = r == S_OK && !connectStopped_;
    connected_.store(connected, std::memory_order_release);
    // The engine's message names the client's user, server and database.
    const std::string text =
        connected || connectStopped_ ? "" : web::ClientText(Util::BstrToString(message.get()), kEngineMessageLimit);
    connectServerBusy_ = connectBusy_ && text.find(Constants::File::kServerBusyMarker) != std::string::npos;
    const bool notAnswered = connectBusy_ && text.find(Constants::File::kServerSilentMarker) != std::string::npos;
    if (connectStopped_) {
      LOG_INFO << "Session " << ShortId(id_) << ": the stop of the server ended its connect";
    } else if (!connected) {
      // Where the name resolved to may be where its database was: the logins after this one
      // connect to where the name resolves now (a database that answered busy was reached; one
      // that did not answer the login may be a host the name has left).
      if (!connectBusy_ || notAnswered) ServerConnectFailed(server_);
      if (text.find("Version") != std::string::npos ||
          text.find(Constants::File::kConnectExceptMarker) != std::string::npos)
        LOG_WARN << text;
      else
        LOG_ERROR << text;
    }
  }
  Wipe(enginePasswd);
}

void Session::enterRequest(std::function<void()> entered, Resume resume) {
  {
    std::lock_guard lock(gateMutex_);
    if (gateTaken_) {
      gateWaiters_.emplace_back(std::move(entered), std::move(resume));
      LOG_DEBUG << "Session " << ShortId(id_) << ": a request waits for the one before it";
      return;
    }
    gateTaken_ = true;
  }
  entered();
}

void Session::leaveRequest() {
  std::pair<std::function<void()>, Resume> next;
  {
    std::lock_guard lock(gateMutex_);
    if (gateWaiters_.empty()) {
      gateTaken_ = false;
      return;
    }
    next = std::move(gateWaiters_.front());  // the gate passes to it, taken all along
    gateWaiters_.pop_front();
  }
  // Not on this thread: it may be an I/O thread, and the next request may be long.
  if (next.second)
    next.second(std::move(next.first));
  else
    web::app().runOnWorkers(std::move(next.first));
}

Session::~Session() {
  if (connector_) connector_->Disconnect();
  SessionFile::Wipe(passwd_);
}

void Session::save() const {
  std::lock_guard file(fileMutex_);
  if (isRetired()) return;
  SessionFile::Content content;
  content.user = user_;
  content.server = server_;
  content.database = database_;
  content.timestamp = connectedAt_;
  content.directoryLogin = directoryLogin_;
  if (!directoryLogin_) content.passwd = passwd_;
  SessionFile::Write(id_, content);
  SessionFile::Wipe(content.passwd);
}

std::shared_ptr<Session> Session::load(const std::string& id) {
  auto content = SessionFile::Read(id);
  if (!content) return nullptr;
  if (content->directoryLogin) {
    if (!IsActiveDirectory()) {
      LOG_ERROR << "Session " << ShortId(id) << " is a directory login, but directory login is off; skipped";
      return nullptr;
    }
    content->user = GetDomainUser();
    content->passwd = GetDomainPassword();
  }
  // Keyed without a lookup for now: the start waits for no resolver (see reconnect()).
  std::shared_ptr<Session> session(new Session(Stored{}, id, content->user, content->passwd, content->server,
                                               content->database, content->directoryLogin,
                                               LookUpServer(content->server, std::chrono::milliseconds(0))));
  SessionFile::Wipe(content->passwd);
  // Memory keeps the login time of the file; the file (rewritten on success) the reload time.
  session->timestamp_ = content->timestamp;
  constexpr int64_t kMicroseconds = 1000000;
  session->lastUse_ =
      std::clamp<int64_t>(content->timestamp, INT64_MIN / kMicroseconds, INT64_MAX / kMicroseconds) * kMicroseconds;
  session->clearPasswd_ = content->clearPasswd;
  session->gateTaken_ = true;  // until reconnect()
  return session;
}

void Session::reconnect() {
  ServerTarget target = LookUpServer(server_);
  connectServer_ = std::move(target.connect);
  {
    std::lock_guard lock(keyMutex_);
    serverKey_ = std::move(target.key);
  }
  connectedAt_ = Now();
  bool tried = true;
  // A name whose lookup has not ended within its bound goes no further, as a login's does:
  // the engine's connection library would look it up again itself, for as long as the
  // resolver takes, and a stop waits for the reconnections.
  if (!KnownServerKey(server_)) {
    LOG_ERROR << "Session " << ShortId(id_) << " cannot reconnect: the name of its server did not resolve within "
              << kServerNameLookup.count() << " s";
  } else {
    try {
      connect(/*endedByStop=*/false);
    } catch (const std::exception& e) {
      tried = false;  // the credentials were wiped: nothing to write back
      LOG_ERROR << "Session " << ShortId(id_) << " cannot reconnect: " << e.what();
    }
  }
  // One that did not reconnect keeps the file's login time, so rewriting its clear password
  // encrypted does not extend its life.
  if (!isConnected()) connectedAt_ = timestamp_;
  if (tried && (isConnected() || clearPasswd_)) SessionList::Save(*this);
  if (!isConnected()) reconnectionFailed_.store(true, std::memory_order_release);
  leaveRequest();
}

}  // namespace Models

// A login session: one engine session logged into one database with one user's
// credentials, with the time of the login, persisted in its session file.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <lodebase/ref.h>

#include "Models/ServerKey.h"

struct IGeoConnectDB;

namespace Models {

class Session {
 public:
  // Takes a new engine connector and logs it in (ConnectDB with the configured database
  // kind). A refused login leaves the session not connected; when no connector could be
  // had, getConnector() is null. A successful login writes the session file.
  // directoryLogin marks credentials of the directory account: its password is never
  // written to the session file, and a reload takes the directory credentials again.
  // target: LookUpServer(server) when the caller has it already (else it is worked out here,
  // waiting for the lookup of a name); the engine connects by its connect text.
  Session(std::string id, std::string user, std::string passwd, std::string server, std::string database,
          bool directoryLogin = false, ServerTarget target = {});
  // Disconnects and releases the connector, and wipes the password from memory.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes the session file (with the time this process connected the session): folder
  // created 0700 when missing, file 0600 written through a temporary file and renamed,
  // password encrypted with the server's key. Failures are logged; the session then does
  // not survive a restart.
  // A retired session is never written: a session ended (and its file removed) between its
  // listing and its first write would otherwise come back at the next start.
  void save() const;
  // Re-creates a session from its file, not connected yet: its request gate stays taken
  // until reconnect() has run, so requests for it wait (holding no thread). The session
  // keeps the login time of the file. Null when the file is missing or is not a session
  // file of this server.
  static std::shared_ptr<Session> load(const std::string& id);
  // Logs a loaded session in again (any thread, once), then lets the requests waiting for
  // it go on. Its server is keyed first (LookUpServer, which may wait for the lookup of a name:
  // a loaded session is keyed without one until then). A reconnected session's file is
  // rewritten with the reload time while it is listed; a password found in clear is written
  // again encrypted, in any case.
  void reconnect();
  // Deletes the session file (call it once the session is retired); errors are ignored. A
  // write under way ends first.
  void remove() const;

  // Gives a session that is not listed yet another id (the login's id was taken).
  void renewId(std::string id) { id_ = std::move(id); }
  // The same user on the same server (any spelling of it, see ServerKey) and database:
  // a login that may take this session's id, and whose sessions count together. Each
  // session of a directory login is a login of its own.
  bool sameLoginAs(const Session& other) const {
    return !directoryLogin_ && !other.directoryLogin_ && user_ == other.user_ && database_ == other.database_ &&
           serverKey() == other.serverKey();
  }

  // When a request last used the session (microseconds of the system clock); a reloaded
  // session counts as used at the login time of its file.
  int64_t lastUse() const { return lastUse_.load(std::memory_order_relaxed); }
  void markUsed();

  // Read these once the request holds the session (its gate): a reloaded session gets
  // them as it reconnects.
  IGeoConnectDB* getConnector() const { return connector_.get(); }
  bool isConnected() const { return connected_.load(std::memory_order_acquire); }
  // Why a login's connect did not log in when the database did not refuse it: the stop of the
  // server ended it (EngineConnects.h), or the engine answered E_BUSY: the database kept it
  // waiting past the engine's bound (the server took the connection and did not log it in, or
  // another session held what the connect reads), or the connection could not be made now
  // (connectServerBusy: the database server had no connection or resources free, or was
  // starting or stopping, or this process had no resources free).
  bool connectStopped() const { return connectStopped_; }
  bool connectBusy() const { return connectBusy_; }
  bool connectServerBusy() const { return connectServerBusy_; }
  const std::string& getId() const { return id_; }
  const std::string& getUser() const { return user_; }
  const std::string& getPasswd() const { return passwd_; }
  const std::string& getServer() const { return server_; }
  // ServerKey(getServer()), as of the login or the reconnection.
  std::string serverKey() const {
    std::lock_guard lock(keyMutex_);
    return serverKey_;
  }
  const std::string& getDatabase() const { return database_; }
  int64_t getTimestamp() const { return timestamp_; }
  bool isDirectoryLogin() const { return directoryLogin_; }

  // A stored session whose reconnection has run and failed: it is no live login and holds
  // no place in the login limit (see SessionList). One still reconnecting is not failed.
  bool reconnectionFailed() const { return reconnectionFailed_.load(std::memory_order_acquire); }

  // Set once the session has left the list (logout, expiry, replacement): requests that
  // still hold it finish, new requests no longer find it.
  bool isRetired() const { return retired_.load(std::memory_order_acquire); }
  void retire() { retired_.store(true, std::memory_order_release); }

  // The request gate: one request of this login at a time uses the engine session.
  // entered runs once the gate is the caller's: at once, on this thread, when it is free;
  // otherwise when the request before it leaves, handed to resume (the framework's worker
  // pool when null), so that a waiting request holds no thread. leaveRequest is called by
  // whichever thread ends the request.
  using Resume = std::function<void(std::function<void()>)>;
  void enterRequest(std::function<void()> entered, Resume resume = {});
  void leaveRequest();

  // The condition text of the last valid "filter" a data read of this login sent, per
  // table (its ID in upper case); "" when none. It goes with the login.
  void keepFilterText(const std::string& tableId, std::string text) {
    std::lock_guard lock(filterMutex_);
    filterTexts_[tableId] = std::move(text);
  }
  std::string keptFilterText(const std::string& tableId) const {
    std::lock_guard lock(filterMutex_);
    const auto found = filterTexts_.find(tableId);
    return found == filterTexts_.end() ? std::string() : found->second;
  }

 private:
  struct Stored {};
  Session(Stored, std::string id, std::string user, std::string passwd, std::string server, std::string database,
          bool directoryLogin, ServerTarget target = {});
  // Takes a new engine connector and logs it in with the session's credentials; a login's
  // connect is ended by a stop (EngineConnects.h), a reconnection's runs to its end.
  void connect(bool endedByStop = true);

  lode::Ref<IGeoConnectDB> connector_;
  std::atomic<bool> connected_{false};
  bool connectStopped_ = false, connectBusy_ = false, connectServerBusy_ = false;  // of the last connect
  bool clearPasswd_ = false;  // its file held the password in clear
  std::string id_, user_, passwd_, server_, database_;
  mutable std::mutex keyMutex_;  // a loaded session's key is set as it reconnects
  std::string serverKey_;  // server_ as servers compare
  std::string connectServer_;  // what the engine connects by (ServerTarget::connect)
  std::atomic<int64_t> lastUse_{0};
  int64_t timestamp_ = 0;  // login time; a reloaded session keeps the one of its file
  int64_t connectedAt_ = 0;  // what the file records: this process's connection time, else the file's own
  bool directoryLogin_ = false;
  std::atomic<bool> retired_{false};
  mutable std::mutex fileMutex_;  // a write and the removal of the file, one after the other
  std::atomic<bool> reconnectionFailed_{false};
  std::mutex gateMutex_;
  bool gateTaken_ = false;
  std::deque<std::pair<std::function<void()>, Resume>> gateWaiters_;
  mutable std::mutex filterMutex_;
  std::map<std::string, std::string> filterTexts_;
};

using SessionPtr = std::shared_ptr<Session>;

// Settings of start-up. A non-empty text replaces the session folder ("sessions/"); it is
// a prefix of the file names, so "data/" gives "data/<id>.json".
void SetSessionDir(const std::string& dir);
std::string GetSessionDir();
// Only 2 (PostgreSQL) is taken; other values leave the kind unchanged.
void SetGeoConnector(int kind);
uint8_t GetGeoConnector();

// Whole seconds since 1970 (system clock): the time of logins and of their expiry.
int64_t Now();

// A new random session id (a version 4 UUID in lower case, as the framework's own).
std::string NewSessionId();
// Whether a client's id (a UUID) may be taken as drawn at random: a version 4 UUID of the
// RFC 4122 variant, of at least 8 distinct hexadecimal digits, and none of the examples
// that documentation prints. Any other (a time-based id, a pattern, a copied example) could
// be guessed or copied by others.
bool IsRandomSessionId(const std::string& id);
// Session ids compare without letter case (UUIDs do).
bool SameSessionId(const std::string& a, const std::string& b);
// The id in lower case, as the server writes ids.
std::string LowerCaseId(std::string id);

// A session id as log lines show it: the first 8 characters only (ids are bearer tokens).
std::string ShortId(const std::string& id);
// An "Authorization" value that is not a session id, as logs and replies show it: only its
// size (it may be a credential of some other scheme).
std::string RedactedId(const std::string& header);

}  // namespace Models

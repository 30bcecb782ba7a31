// The database connector, password encoding and message sinks of the directory library.
#include "wardlock/connector.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include <lode/sealing.h>
#include <lode/server_address.h>

#include "lode/db/db.h"
#include "lode/db/pg_connection.h"
#include "journal_impl.h"
#include "sinks.h"
#include "users_impl.h"

namespace {

// Used as the port when the server text names none, so "db1" resolves to db1 on 5432, the standard
// PostgreSQL port.
constexpr uint16_t kDefaultPort = 5432;
// Encode writes this before the Base64 text, and Decode refuses any stored text that does not
// start with it. A plain "secret" therefore answers 1 without the key file being read.
constexpr std::string_view kSealedPrefix = "v1:";
// What the stored password is bound to: a sealed text of another kind never decodes here.
constexpr std::string_view kPasswordPurpose = "Wardlock password";

// ---- sinks: one registry for every thread ----

struct Sinks {
  // Guards only the four slots below, and only while a pointer is copied or replaced; no sink runs
  // under it.
  std::mutex mutex;
  // An empty slot means no sink: Except, Info, SqlExcept and Sql then drop their text.
  std::shared_ptr<wardlock::IVKEventExcept> except;
  std::shared_ptr<wardlock::IVKEventInfo> info;
  std::shared_ptr<wardlock::IVKEventSQLExcept> sqlExcept;
  std::shared_ptr<wardlock::IVKEventSQL> sql;
};

// A function-local static, built on first use with C++'s thread-safe initialisation. It is shared
// by every connector and every thread of the process.
Sinks& TheSinks() {
  static Sinks sinks;
  return sinks;
}

// The slot is a pointer to one of the four members. A null sink pointer clears that slot;
// otherwise the registry takes a shared copy of the caller's pointer.
template <class Sink>
void Register(std::shared_ptr<Sink> Sinks::*slot, const std::shared_ptr<Sink>* sink) {
  Sinks& s = TheSinks();
  std::lock_guard lock(s.mutex);
  s.*slot = sink ? *sink : nullptr;
}

// The sink is called outside the lock, so that it may register sinks itself.
template <class Sink>
std::shared_ptr<Sink> SinkOf(std::shared_ptr<Sink> Sinks::*slot) {
  // Returns a copy taken under the lock, so the sink stays alive for the call even if another
  // thread replaces or clears the slot meanwhile.
  Sinks& s = TheSinks();
  std::lock_guard lock(s.mutex);
  return s.*slot;
}

}  // namespace

namespace wardlock::detail {
namespace {
// A sink that throws must not take the caller down with it.
template <class Fn>
void Quietly(Fn&& fn) {
  // Catches every exception, std or not, so a sink's failure never reaches the connector call that
  // reported.
  try {
    fn();
  } catch (...) {}
}
}  // namespace

// Each of these four reporters does nothing when its slot is empty, and never lets the sink's
// exception escape.
void Except(const std::string& text) {
  if (auto sink = SinkOf(&Sinks::except)) Quietly([&] { sink->OnExcept(text); });
}
void Info(const std::string& text) {
  if (auto sink = SinkOf(&Sinks::info)) Quietly([&] { sink->OnInfo(text); });
}
void SqlExcept(const std::string& text) {
  if (auto sink = SinkOf(&Sinks::sqlExcept)) Quietly([&] { sink->OnSQLExcept(text); });
}
void Sql(const std::string& text) {
  if (auto sink = SinkOf(&Sinks::sql)) Quietly([&] { sink->OnSQL(text); });
}

}  // namespace wardlock::detail

namespace {

using namespace wardlock::detail;

// ---- the connector ----

constexpr const char* kVersionSql = "SELECT max(vers) AS mv FROM public.versioninfo";

// Holds at most one database connection. mutex_ serialises every call that touches connection_,
// domainData_ or server_. stateMutex_ guards live_ and currentUser_, so Interrupt and
// GetCurrentUserInfo answer while another call still holds mutex_.
class TVKConnectDB final : public wardlock::IVKConnectDB {
 public:
  int32_t Connect(uint8_t kind, const std::string& user, const std::string& password, const std::string& server,
                  const std::string& database, std::string& error) override {
    // A result of 0 always comes with an empty error.
    error.clear();
    std::shared_ptr<lode::db::PgConnection> made;
    try {
      std::lock_guard lock(mutex_);
      // The old connection and rights are dropped before the new attempt, so a failed Connect
      // leaves the connector disconnected rather than on the previous server.
      connection_.reset();
      SetState(nullptr, nullptr);
      if (kind != wardlock::kPostgreSQL) {
        error = "unsupported database kind";
        Except(error);
        return 1;
      }
      // One TCP server only: a socket folder, a host list or connection-string words would
      // send the login somewhere other than the server named.
      const auto address = lode::ParseServerAddress(server, kDefaultPort);
      // Anything but one host with an optional port is refused here, before any network use.
      if (!address) {
        error = "invalid server address \"" + server + "\"";
        Except(error);
        return 1;
      }
      lode::db::PgConnectParams params;
      params.host = address->host;
      params.port = address->port;
      params.dbname = database;
      params.user = user;
      params.password = password;
      // Sent to the server as the session's application name, where server-side session listings
      // show it.
      params.applicationName = "VKAdmin";
      auto connection = std::make_shared<lode::db::PgConnection>(std::move(params));
      // Reachable by Interrupt from here on: the connect fails once it returns.
      SetState(connection, nullptr);
      // Kept apart from connection, which is moved into connection_ below, so the catch handlers
      // can still ask whether this attempt was interrupted.
      made = connection;
      // Throws on failure; connection_ is then still empty and the handler below answers 1.
      connection->Open();
      // Set only after Open succeeded, so a connection_ that is not null has been opened.
      connection_ = std::move(connection);
      server_ = server;
      Info("Подключено к " + server + "/" + database + " под логином " + user);
      // The rights are read once here; a failure leaves them to LoadCurrentUserInfo.
      try {
        // A failure here still answers 0; currentUser_ then stays empty and GetCurrentUserInfo
        // answers 1 until LoadCurrentUserInfo succeeds.
        SetUser(ReadCurrentUser(connection_, false));
      } catch (const std::exception& e) {
        if (!Interrupted(made)) SqlExcept(e.what());
      }
      return 0;
    } catch (const std::exception& e) {
      // Clears live_ too, so a later Interrupt no longer reaches the failed connection.
      SetState(nullptr, nullptr);
      // Trailing spaces and newlines are cut and any copy of the password masked before the text
      // leaves the connector.
      error = WithoutSecret(e.what(), password);
      if (!Interrupted(made)) Except(error);
      return 1;
    } catch (...) {
      SetState(nullptr, nullptr);
      error = "connection failed";
      return 1;
    }
  }

  int32_t Disconnect() override {
    try {
      // A busy mutex_ means another call runs a query. Interrupting it makes that call fail and
      // release the lock; without the interrupt, lock() would wait for the query to finish.
      std::unique_lock lock(mutex_, std::try_to_lock);
      if (!lock.owns_lock()) {
        // A call runs: stopped, so that the connection is closed now.
        Interrupt();
        lock.lock();
      }
      // Close, then drop the pointer; SetState clears live_ and the rights, so GetCurrentUserInfo
      // answers 1 afterwards.
      if (connection_) connection_->Close();
      connection_.reset();
      SetState(nullptr, nullptr);
      return 0;
    } catch (...) {
      return 1;
    }
  }

  // Takes only stateMutex_, never mutex_, so it can run from another thread while a query holds
  // mutex_. The pointer is copied under the lock and interrupted outside it.
  void Interrupt() override {
    std::shared_ptr<lode::db::PgConnection> live;
    {
      std::lock_guard state(stateMutex_);
      live = live_;
    }
    if (live) live->Interrupt();
  }

  int32_t GetDBVersion(int32_t& version) override {
    // Stays -1 on every failure, including no connection.
    version = -1;
    std::shared_ptr<lode::db::PgConnection> used;
    try {
      std::lock_guard lock(mutex_);
      if (!connection_) return 1;
      used = connection_;
      // The SQL sink sees the text before it runs.
      Sql(kVersionSql);
      lode::db::Query q(connection_);
      q.SetSQL(kVersionSql);
      q.Open();
      // "mv" is the alias given in kVersionSql; max over an empty table yields null, answered as 1
      // with version -1.
      lode::db::Field& mv = q.Data().FieldByName("mv");
      if (mv.IsNull()) return 1;
      version = mv.AsInteger();
      return 0;
    } catch (const std::exception& e) {
      if (!Interrupted(used)) SqlExcept(e.what());
      return 1;
    } catch (...) {
      return 1;
    }
  }

  // The mode is not used: every call reads the same list.
  int32_t GetUsers(int32_t /*mode*/, std::shared_ptr<wardlock::IVKUserList>& users) override {
    users.reset();
    // The lambda reads connection_ inside Guarded, under mutex_, after Guarded checked it is open.
    return Guarded([&] { return wardlock::detail::GetUsers(connection_, users); });
  }
  int32_t GetPGUsers(std::shared_ptr<wardlock::IPGUserList>& logins) override {
    logins.reset();
    return Guarded([&] { return wardlock::detail::GetPGUsers(connection_, logins); });
  }
  int32_t GetUserInfo(const std::string& login, std::shared_ptr<wardlock::IVKUserInfo>& user) override {
    user.reset();
    return Guarded([&] { return wardlock::detail::GetUserInfo(connection_, login, user); });
  }
  // Answers one of four outcomes instead of 0/1. Any non-zero from GetUserInfo counts as
  // kUserMissing, and error is written only for a read failure.
  int32_t FindUser(const std::string& login, std::shared_ptr<wardlock::IVKUserInfo>& user,
                   std::string& error) override {
    user.reset();
    error.clear();
    std::shared_ptr<lode::db::PgConnection> used;
    try {
      std::lock_guard lock(mutex_);
      // Only a connect made one: none left means Disconnect came first.
      if (!connection_) return wardlock::kUserReadInterrupted;
      used = connection_;
      return wardlock::detail::GetUserInfo(connection_, login, user) == 0 ? wardlock::kUserFound
                                                                          : wardlock::kUserMissing;
    } catch (const std::exception& e) {
      user.reset();
      // An interrupted read is reported as kUserReadInterrupted with an empty error and nothing
      // sent to the sink.
      if (used && used->Interrupted()) return wardlock::kUserReadInterrupted;
      error = e.what();
      SqlExcept(error);
      return wardlock::kUserReadFailed;
    } catch (...) {
      user.reset();
      error = "unexpected failure";
      return wardlock::kUserReadFailed;
    }
  }
  int32_t RemoveUser(const std::string& login, std::string& error) override {
    error.clear();
    // server_ is the server text of the last successful Connect, handed on with the login.
    return Guarded([&] { return wardlock::detail::RemoveUser(connection_, login, server_, error); }, &error);
  }
  // Answers the rights stored by Connect or LoadCurrentUserInfo without waiting for a running
  // call, since only stateMutex_ is taken.
  int32_t GetCurrentUserInfo(std::shared_ptr<wardlock::IVKUserInfo>& user) override {
    std::lock_guard state(stateMutex_);
    user = currentUser_;
    return user ? 0 : 1;
  }
  int32_t LoadCurrentUserInfo(std::shared_ptr<wardlock::IVKUserInfo>& user) override {
    user.reset();
    return Guarded([&] {
      // On a throw, SetUser is never reached, so currentUser_ keeps its earlier value while user
      // stays null.
      user = ReadCurrentUser(connection_, true);
      SetUser(user);
      return 0;
    });
  }
  // Needs no connection and takes no lock: the record is only built here and is stored by
  // SaveUser.
  int32_t NewUser(std::shared_ptr<wardlock::IVKUserInfoEdit>& user) override {
    try {
      user = wardlock::detail::NewUserRecord();
      return 0;
    } catch (...) {
      user.reset();
      return 1;
    }
  }
  int32_t GetRoles(std::shared_ptr<wardlock::IVKRoleList>& roles) override {
    roles.reset();
    return Guarded([&] { return wardlock::detail::GetRoles(connection_, roles); });
  }
  int32_t SaveUser(const std::shared_ptr<wardlock::IVKUserInfo>& user, std::string& error) override {
    error.clear();
    // Without a connection, Guarded answers 1 before this lambda runs, so the pending data then
    // stays for a later save.
    return Guarded(
        [&] {
          // The pending data belongs to this save alone, whatever its outcome.
          std::string data = std::move(domainData_);
          // A moved-from string is valid but unspecified; clearing it makes domainData_ empty for
          // certain.
          domainData_.clear();
          return wardlock::detail::SaveUser(connection_, user, data, error);
        },
        &error);
  }
  int32_t GetRollbackDepth(int32_t& depth) override {
    // Stays 0 when the read fails or there is no connection.
    depth = 0;
    return Guarded([&] { return wardlock::detail::GetRollbackDepth(connection_, depth); });
  }
  int32_t SetRollbackDepth(int32_t& depth) override {
    return Guarded([&] { return wardlock::detail::SetRollbackDepth(connection_, depth); });
  }
  int32_t GetJournalProjects(wardlock::TJourProjectList& projects) override {
    projects.clear();
    return Guarded([&] { return wardlock::detail::GetJournalProjects(connection_, projects); });
  }
  int32_t GetUserStats(std::shared_ptr<wardlock::IVKUserStatList>& stats) override {
    stats.reset();
    return Guarded([&] { return wardlock::detail::GetUserStats(connection_, stats); });
  }
  int32_t GetLogEventObjectTypes(std::shared_ptr<wardlock::IVKLogEventObjectTypeList>& types) override {
    types.reset();
    return Guarded([&] { return wardlock::detail::GetLogEventObjectTypes(connection_, types); });
  }
  int32_t GetJournalEvents(wardlock::RVKJournalEventFilter& filter,
                           std::shared_ptr<wardlock::IVKEventJournalList>& events) override {
    events.reset();
    return Guarded([&] { return wardlock::detail::GetJournalEvents(connection_, filter, events); });
  }
  int32_t GetProtocolSessions(wardlock::RVKProtocolEventFilter& filter,
                              std::shared_ptr<wardlock::IVKProtocolSessionList>& sessions) override {
    sessions.reset();
    return Guarded([&] { return wardlock::detail::GetProtocolSessions(connection_, filter, sessions); });
  }
  int32_t GetLockedObjects(std::shared_ptr<wardlock::IVKLockedObjectList>& objects) override {
    objects.reset();
    return Guarded([&] { return wardlock::detail::GetLockedObjects(connection_, objects); });
  }
  int32_t UnlockObject(int64_t id) override {
    return Guarded([&] { return wardlock::detail::UnlockObject(connection_, id); });
  }
  int32_t DeleteProtocolOlderThan(double dateTime) override {
    // The flag picks the table: false for the protocol, true (below) for the journal.
    return Guarded([&] { return wardlock::detail::DeleteOlderThan(connection_, false, dateTime); });
  }
  int32_t DeleteJournalOlderThan(double dateTime) override {
    return Guarded([&] { return wardlock::detail::DeleteOlderThan(connection_, true, dateTime); });
  }
  int32_t RollbackAction(int32_t actionId, const std::string& method,
                         std::shared_ptr<wardlock::IVKRollbackBackupInfo>& result) override {
    result.reset();
    std::string error;
    const int32_t r =
        Guarded([&] { return wardlock::detail::RollbackAction(connection_, actionId, method, result, error); }, &error);
    // A refusal still carries its reason, for the caller's message.
    if (r != 0 && !result) result = wardlock::detail::RefusedRollback(error);
    // r is non-zero for a refusal too; result then holds the reason built from error.
    return r;
  }

  // Pending only: stored by the next SaveUser in its own transaction, so a failed save
  // leaves nothing behind.
  int32_t SetDomainUserData(std::string& json) override {
    // Waits for a running call, so a SaveUser in progress takes the data it already moved and this
    // value waits for the next save. It needs no connection.
    std::lock_guard lock(mutex_);
    try {
      domainData_ = json;
      return 0;
    } catch (...) {
      return 1;
    }
  }
  // Unlike SetDomainUserData, this writes at once for the given login, outside any save.
  int32_t StoreDomainUserData(const std::string& login, const std::string& json, std::string& error) override {
    error.clear();
    return Guarded([&] { return wardlock::detail::StoreDomainData(connection_, login, json, error); }, &error);
  }

 private:
  // Runs fn under the lock on an open connection; a database failure answers 1 with the
  // server's text (in error when given, and to the SQL error sink unless the connection was
  // interrupted: work stopped on purpose is no error of the server's).
  template <class Fn>
  int32_t Guarded(Fn&& fn, std::string* error = nullptr) {
    // A copy, because the lock is released once the exception leaves the try block, and
    // connection_ may then change under another thread.
    std::shared_ptr<lode::db::PgConnection> used;
    try {
      std::lock_guard lock(mutex_);
      // No connection: fn never runs, and the fixed message goes only to error, not to a sink.
      if (!connection_) {
        if (error) *error = "Нет подключения к базе данных";
        return 1;
      }
      used = connection_;
      return fn();
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      if (!Interrupted(used)) SqlExcept(e.what());
      return 1;
    } catch (...) {
      if (error) *error = "unexpected failure";
      return 1;
    }
  }

  // The connection's failure came of Interrupt (or of a Disconnect that interrupted it).
  static bool Interrupted(const std::shared_ptr<lode::db::PgConnection>& connection) {
    // A failure before any connection existed (null) counts as not interrupted, so it is reported.
    return connection && connection->Interrupted();
  }

  // libpq does not quote the password; this holds should a message ever do so.
  static std::string WithoutSecret(std::string text, const std::string& secret) {
    while (text.size() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Without this check, find("") would match at every position and the loop would never end.
    if (secret.empty()) return text;
    // For example, text "bad login hunter2 here" with secret "hunter2" becomes "bad login ***
    // here".
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "***");
    return text;
  }

  // Sets both under stateMutex_, so Interrupt and GetCurrentUserInfo never see one without the
  // other.
  void SetState(std::shared_ptr<lode::db::PgConnection> live, std::shared_ptr<wardlock::IVKUserInfo> user) {
    std::lock_guard state(stateMutex_);
    live_ = std::move(live);
    currentUser_ = std::move(user);
  }
  // Leaves live_ as it is: only the rights change.
  void SetUser(std::shared_ptr<wardlock::IVKUserInfo> user) {
    std::lock_guard state(stateMutex_);
    currentUser_ = std::move(user);
  }

  // Held for each call's whole query.
  std::mutex mutex_;
  // Null when disconnected; read and replaced only under mutex_.
  std::shared_ptr<lode::db::PgConnection> connection_;
  // The server text as given to Connect, not the parsed address.
  std::string server_;
  std::string domainData_;  // kept for the next SaveUser
  // What is answered or reached without waiting for a call: the connection as Interrupt
  // reaches it (from the start of its connect) and the login's rights.
  std::mutex stateMutex_;
  // Set before Open, so Interrupt can stop a connect that is still in progress.
  std::shared_ptr<lode::db::PgConnection> live_;
  std::shared_ptr<wardlock::IVKUserInfo> currentUser_;
};

// ---- password encoding ----

std::string KeyPath() {
  // XDG_CONFIG_HOME counts only when absolute; otherwise HOME is used, so HOME=/home/u gives
  // "/home/u/.config/Wardlock/key". With neither, the path is empty and Encode and Decode answer
  // 1.
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::string(home) + "/.config";
  }
  return config.empty() ? std::string() : config + "/Wardlock/key";
}

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. For 5 bytes: 4*((5+2)/3)+1 = 9, cut to the returned 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool FromBase64(std::string_view text, std::string& bytes) {
  // EVP_DecodeBlock takes whole groups of four only, so other lengths are refused before decoding.
  if (text.empty() || text.size() % 4 != 0) return false;
  // Three bytes per four characters: 8 characters give room for 6.
  bytes.assign(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padded positions as output bytes. Each trailing '=' is taken off, so 8
  // characters ending in "==" give 6 - 2 = 4 bytes.
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  bytes.resize(static_cast<size_t>(n) - padding);
  return true;
}

// The key file at KeyPath seals the plain text bound to kPasswordPurpose; the stored form is "v1:"
// followed by the Base64 of the sealed bytes.
int32_t Encode(const std::string& plain, std::string& result) {
  const std::string path = KeyPath();
  if (path.empty()) return 1;
  auto sealed = lode::Seal(path, kPasswordPurpose, plain);
  if (!sealed) return 1;
  result = std::string(kSealedPrefix) + Base64(*sealed);
  return 0;
}

int32_t Decode(const std::string& stored, std::string& result) {
  // Checked first, so a text without the prefix (even a shorter one such as "v1") fails without
  // the key file being read.
  if (stored.compare(0, kSealedPrefix.size(), kSealedPrefix) != 0) return 1;
  const std::string path = KeyPath();
  std::string bytes;
  if (path.empty() || !FromBase64(std::string_view(stored).substr(kSealedPrefix.size()), bytes)) return 1;
  auto plain = lode::Unseal(path, kPasswordPurpose, bytes);
  if (!plain) return 1;
  result = std::move(*plain);
  return 0;
}

}  // namespace

extern "C" {

// Each call makes a new connector with its own connection; the sinks stay shared by all of them.
__attribute__((visibility("default"))) int32_t GetConnector(std::shared_ptr<wardlock::IVKConnectDB>* connector) {
  if (!connector) return 1;
  try {
    *connector = std::make_shared<TVKConnectDB>();
    return 0;
  } catch (...) {
    // A failure leaves the out pointer empty rather than holding an older connector.
    connector->reset();
    return 1;
  }
}

// decode picks the direction. On any non-zero result, result is passed to lode::Wipe before
// answering.
__attribute__((visibility("default"))) int32_t CodeDecode(const std::string* source, bool decode, std::string* result) {
  if (!source || !result) return 1;
  try {
    result->clear();
    const int32_t r = decode ? Decode(*source, *result) : Encode(*source, *result);
    if (r != 0) lode::Wipe(*result);
    return r;
  } catch (...) {
    result->clear();
    return 1;
  }
}

// A null sink pointer clears the registration; each of these four setters fills one slot.
__attribute__((visibility("default"))) void SetVKUserEventExcept(
    const std::shared_ptr<wardlock::IVKEventExcept>* sink) {
  Register(&Sinks::except, sink);
}
__attribute__((visibility("default"))) void SetVKUserEventInfo(const std::shared_ptr<wardlock::IVKEventInfo>* sink) {
  Register(&Sinks::info, sink);
}
__attribute__((visibility("default"))) void SetVKUserEventSQLExcept(
    const std::shared_ptr<wardlock::IVKEventSQLExcept>* sink) {
  Register(&Sinks::sqlExcept, sink);
}
__attribute__((visibility("default"))) void SetVKUserEventSQL(const std::shared_ptr<wardlock::IVKEventSQL>* sink) {
  Register(&Sinks::sql, sink);
}

}  // extern "C"

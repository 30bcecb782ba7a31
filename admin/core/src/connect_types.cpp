/*
 * Holds the connection entries of the server list and what each entry does with its own
 * connection: clearing it, recovering the plain password, connecting through the directory
 * library, hashing its connection data and opening a direct PostgreSQL connection. PlainPassword
 * is the single path to a usable password, used by Connect, ConnectHash and OpenPGConnection, and
 * decoding goes through the directory library whenever the stored password is encoded. The plain
 * text is wiped after each use in Connect and ConnectHash. Lookups by id return an em dash when no
 * entry has the id.
 */
#include "vkadmin/connect_types.h"

#include <array>
#include <cstdio>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <lode/sealing.h>
#include <lode/server_address.h>

#include "lode/db/pg_connection.h"
#include "vkadmin/run_stop.h"
#include "vkadmin/wardlock_library.h"

namespace vkadmin {

TConnectArray ConnectList;

namespace {

constexpr const char* kNoEntry = "\u2014";
constexpr const char* kApplicationName = "VKAdmin";

// The hash key lives as long as the process: hashes are only compared within one run.
const std::array<unsigned char, 32>& HashKey() {
  // Made once per process from OpenSSL's random source; a failure there throws at the first hash.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) throw std::runtime_error("no random bytes");
    return k;
  }();
  return key;
}

// Length-prefixed, so that "ab"+"c" and "a"+"bc" differ.
void AddField(std::string& message, const std::string& field) {
  const uint64_t size = field.size();
  // The size is written as eight bytes, lowest first.
  for (int i = 0; i < 8; ++i) message += static_cast<char>((size >> (8 * i)) & 0xff);
  message += field;
}

}  // namespace

void TConnectParams::Clear() {
  // The old connection is closed before the pointer is dropped.
  if (DB) DB->Disconnect();
  serverName.clear();
  username.clear();
  password.clear();
  dbname.clear();
  serverPort = kDefaultServerPort;
  EncryptedPassword = false;
  idRecord = 0;
  DB.reset();
  DBVer = 0;
  GridSelected = false;
  Status = 1;
  GridRow = -1;
  PGUsers.reset();
}

bool TConnectParams::PlainPassword(std::string& plain, std::string& error) const {
  plain.clear();
  if (!EncryptedPassword) {
    plain = password;
    return true;
  }
  const WardlockLibrary* library = WardlockLibrary::Get(&error);
  if (!library) return false;
  if (library->CodeDecode(password, /*decode=*/true, plain) != 0) {
    error = "the stored password cannot be decoded";
    return false;
  }
  return true;
}

int32_t TConnectParams::Connect(std::string& AError) {
  AError.clear();
  // DBVer stays -1 unless the connection succeeds, and old logins are dropped before any attempt.
  DBVer = -1;
  PGUsers.reset();
  std::string plain;
  // A password that cannot be decoded, a missing library or no connector all give 1, with the
  // reason in AError where one is known.
  if (!PlainPassword(plain, AError)) return 1;
  const WardlockLibrary* library = WardlockLibrary::Get(&AError);
  std::shared_ptr<wardlock::IVKConnectDB> connector;
  if (!library || library->GetConnector(connector) != 0 || !connector) {
    lode::Wipe(plain);
    return 1;
  }
  // The new connector replaces DB even when its Connect fails below.
  DB = std::move(connector);
  const int32_t result = DB->Connect(wardlock::kPostgreSQL, username, plain,
                                     serverName + ":" + std::to_string(serverPort), dbname, AError);
  lode::Wipe(plain);
  if (result == 0) {
    // Stays -1 if the version call leaves it unset.
    int32_t version = -1;
    DB->GetDBVersion(version);
    DBVer = version;
  }
  return result;
}

std::string TConnectParams::ConnectHash() const {
  std::string plain, error;
  // A decode failure is ignored, so the password field is then hashed as empty.
  PlainPassword(plain, error);
  std::string message;
  AddField(message, serverName);
  AddField(message, std::to_string(serverPort));
  AddField(message, dbname);
  AddField(message, username);
  AddField(message, plain);
  lode::Wipe(plain);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const auto& key = HashKey();
  // HMAC-SHA256 gives 32 bytes, so the hex text has 64 characters.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &size);
  lode::Wipe(message);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string TConnectParams::GetInfoString() const {
  return serverName + ":" + std::to_string(serverPort) + "/" + dbname + " [" + std::to_string(DBVer) + "]";
}

std::string GetConnectServerName(const TConnectArray& list, int32_t id) {
  for (const TConnectParams& e : list)
    if (e.id == id) return e.serverName;
  return kNoEntry;
}

std::string GetConnectDBName(const TConnectArray& list, int32_t id) {
  for (const TConnectParams& e : list)
    if (e.id == id) return e.dbname;
  return kNoEntry;
}

int SelectedConnectCount(const TConnectArray& list) {
  int n = 0;
  for (const TConnectParams& e : list) n += e.GridSelected ? 1 : 0;
  return n;
}

// Entries match on server, port, user and database only; id and password are not compared. -1 when
// none matches.
int IndexOfConnect(const TConnectArray& list, const TConnectParams& entry) {
  for (size_t i = 0; i < list.size(); ++i)
    if (SameConnect(list[i], entry)) return static_cast<int>(i);
  return -1;
}

bool SameConnect(const TConnectParams& a, const TConnectParams& b) {
  return a.serverName == b.serverName && a.serverPort == b.serverPort && a.username == b.username &&
         a.dbname == b.dbname;
}

TConResult OpenPGConnection(const TConnectParams& entry, std::shared_ptr<lode::db::PgConnection>& connection) {
  TConResult result;
  connection.reset();
  // An empty server or port 0 gives DoneSuccess false with no message.
  if (entry.serverName.empty() || entry.serverPort == 0) return result;
  // One TCP server only, as the directory library's Connect takes it.
  const auto address =
      lode::ParseServerAddress(entry.serverName + ":" + std::to_string(entry.serverPort), kDefaultServerPort);
  if (!address) {
    result.EMessage = "invalid server address \"" + entry.serverName + "\"";
    return result;
  }
  lode::db::PgConnectParams params;
  params.host = address->host;
  params.port = address->port;
  params.dbname = entry.dbname;
  params.user = entry.username;
  if (!entry.PlainPassword(params.password, result.EMessage)) return result;
  params.applicationName = kApplicationName;
  try {
    auto opened = std::make_shared<lode::db::PgConnection>(std::move(params));
    // A stop of the work on this thread reaches the connection from its connect on.
    if (TRunStop* stop = TRunStop::Current()) stop->Add(opened);
    opened->Open();
    // The caller's pointer is set only after Open succeeded; on any exception it stays empty and
    // the text goes to EMessage.
    connection = std::move(opened);
    result.DoneSuccess = true;
  } catch (const std::exception& e) {
    result.EMessage = e.what();
  }
  return result;
}

}  // namespace vkadmin

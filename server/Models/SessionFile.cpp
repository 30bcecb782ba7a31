#include "Models/SessionFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <web/log.h>

#include "Components/Util/Util.h"
#include "Models/Session.h"

namespace Models::SessionFile {

namespace {

namespace fs = std::filesystem;

constexpr size_t kKeySize = 32;  // AES-256
constexpr size_t kNonceSize = 12;  // the GCM standard nonce
constexpr size_t kTagSize = 16;
constexpr size_t kMaxFileBytes = 64 * 1024;

// Members of the file. "passwd" stays for older servers' files; this server leaves it empty.
constexpr const char* kUser = "user";
constexpr const char* kPasswd = "passwd";
constexpr const char* kPasswdEnc = "passwd_enc";
constexpr const char* kServer = "server";
constexpr const char* kDatabase = "database";
constexpr const char* kTimestamp = "timestamp";
constexpr const char* kDirectoryLogin = "directory_login";

using Key = std::array<unsigned char, kKeySize>;

// ---- files ----

// Creates the missing folders of path, each 0700. Existing folders are left as they are.
bool EnsureFolder(const fs::path& folder) {
  if (folder.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  if (folder.has_parent_path() && folder.parent_path() != folder && !EnsureFolder(folder.parent_path())) return false;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(folder, ec);
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes bytes to a new 0600 file beside path, then moves it into place: a reader sees the
// old file or the new one, never a part. With exclusive, an existing file at path wins.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, bool exclusive = false) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) return false;
  const bool written = WriteAll(fd, data, size) && fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  bool placed = false;
  if (written && closed)
    placed = exclusive ? ::link(temp.c_str(), path.c_str()) == 0 : ::rename(temp.c_str(), path.c_str()) == 0;
  if (!placed || exclusive) ::unlink(temp.c_str());
  return placed;
}

// ---- the key ----

// Serialises making the key within the process; link() does so between processes.
std::mutex gKeyMutex;

std::string KeyPath() { return GetSessionDir() + ".key"; }

bool ReadKeyFile(const std::string& path, Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeySize) &&
            ::read(fd, key.data(), kKeySize) == static_cast<ssize_t>(kKeySize);
  ::close(fd);
  return ok;
}

// The server's session key, read from its file each time (logins are rare), so a key that
// went missing is noticed rather than used for files no later start could read. With
// create it is made when missing.
bool LoadKey(bool create, Key& key) {
  const std::string path = KeyPath();
  if (ReadKeyFile(path, key)) return true;
  if (!create) return false;
  std::lock_guard lock(gKeyMutex);
  if (ReadKeyFile(path, key)) return true;
  Key fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
  // link() refuses to replace a key another server made meanwhile; that one then holds.
  bool ok = WriteFileAtomically(path, fresh.data(), fresh.size(), /*exclusive=*/true);
  if (ok) {
    key = fresh;
    LOG_INFO << "Session key created: " << path;
  } else {
    ok = ReadKeyFile(path, key);
  }
  OPENSSL_cleanse(fresh.data(), fresh.size());
  return ok;
}

// ---- encryption: hex(nonce | ciphertext | tag), the session id as associated data ----

std::optional<std::string> Unhex(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes(text.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<char>(hi * 16 + lo);
  }
  return bytes;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<std::string> Encrypt(const std::string& id, const std::string& plain) {
  Key key;
  if (!LoadKey(/*create=*/true, key)) return std::nullopt;
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* cipher = nonce + kNonceSize;
  auto* tag = cipher + plain.size();
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, last = 0;
  const bool ok = ctx && RAND_bytes(nonce, kNonceSize) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(id.data()),
                                    static_cast<int>(id.size())) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), cipher + len, &last) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::nullopt;
  return Util::ToHex(out.data(), out.size());
}

std::optional<std::string> Decrypt(const std::string& id, const std::string& hex) {
  const auto bytes = Unhex(hex);
  if (!bytes || bytes->size() < kNonceSize + kTagSize) return std::nullopt;
  Key key;
  if (!LoadKey(/*create=*/false, key)) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes->data());
  const auto* cipher = nonce + kNonceSize;
  const size_t cipherSize = bytes->size() - kNonceSize - kTagSize;
  const auto* tag = cipher + cipherSize;
  std::string plain(cipherSize, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, last = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(id.data()),
                        static_cast<int>(id.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                        static_cast<int>(cipherSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<unsigned char*>(tag)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &last) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    Wipe(plain);
    return std::nullopt;
  }
  return plain;
}

// A text member: missing or null gives "", another kind, or a text the engine could not
// take whole (not UTF-8, or holding a NUL), is no session file.
bool TextMember(const Json::Value& file, const char* name, std::string& out) {
  const Json::Value& v = file[name];
  if (v.isNull()) return out.clear(), true;
  if (!v.isString()) return false;
  out = v.asString();
  return Util::IsWholeText(out);
}

}  // namespace

std::string PathOf(const std::string& id) { return GetSessionDir() + id + ".json"; }

bool Write(const std::string& id, const Content& content) {
  const std::string path = PathOf(id);
  const fs::path folder = fs::path(path).parent_path();
  if (!EnsureFolder(folder)) {
    LOG_ERROR << "Cannot create the session folder " << folder.string() << ": " << std::strerror(errno);
    return false;
  }
  Json::Value file(Json::objectValue);
  file[kUser] = content.user;
  file[kPasswd] = "";
  if (content.directoryLogin) {
    file[kDirectoryLogin] = true;
  } else {
    const auto sealed = Encrypt(id, content.passwd);
    if (!sealed) {
      LOG_ERROR << "Cannot encrypt the password of session " << ShortId(id) << " (session key " << KeyPath() << ")";
      return false;
    }
    file[kPasswdEnc] = *sealed;
  }
  file[kServer] = content.server;
  file[kDatabase] = content.database;
  file[kTimestamp] = Json::Int64(content.timestamp);

  Json::StreamWriterBuilder writer;
  writer["indentation"] = "   ";
  const std::string text = Json::writeString(writer, file) + "\n";
  if (!WriteFileAtomically(path, text.data(), text.size())) {
    LOG_ERROR << "Cannot write the file of session " << ShortId(id) << " in " << folder.string() << ": "
              << std::strerror(errno);
    return false;
  }
  return true;
}

std::optional<Content> Read(const std::string& id) {
  std::ifstream in(PathOf(id), std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  // A session file is a few hundred bytes: a larger one is not read into memory at all.
  std::string data(kMaxFileBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxFileBytes) {
    LOG_ERROR << "Session file of " << ShortId(id) << " is larger than " << kMaxFileBytes << " bytes; skipped";
    return std::nullopt;
  }

  Json::Value parsed;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  bool parsedWell = false;
  try {  // too deep a nesting throws
    parsedWell = reader->parse(data.data(), data.data() + data.size(), &parsed, &errors);
  } catch (const std::exception&) {}
  Content content;
  const Json::Value& file = parsed;
  if (!parsedWell || !file.isObject() || !TextMember(file, kUser, content.user) ||
      !TextMember(file, kServer, content.server) || !TextMember(file, kDatabase, content.database)) {
    LOG_ERROR << "Session file of " << ShortId(id) << " is not a session file; skipped";
    return std::nullopt;
  }
  const Json::Value& timestamp = file[kTimestamp];
  content.timestamp = timestamp.isInt64() ? timestamp.asInt64() : 0;
  content.directoryLogin = file[kDirectoryLogin].isBool() && file[kDirectoryLogin].asBool();
  if (content.directoryLogin) return content;

  const Json::Value& sealed = file[kPasswdEnc];
  if (sealed.isString()) {
    auto plain = Decrypt(id, sealed.asString());
    if (!plain) {
      LOG_ERROR << "Cannot decrypt the password of session " << ShortId(id) << " (session key " << KeyPath()
                << "); skipped";
      return std::nullopt;
    }
    content.passwd = std::move(*plain);
  } else if (file[kPasswd].isString() && !file[kPasswd].asString().empty()) {
    content.passwd = file[kPasswd].asString();
    content.clearPasswd = true;
  }
  if (!Util::IsWholeText(content.passwd)) {
    Wipe(content.passwd);
    LOG_ERROR << "Session file of " << ShortId(id) << " is not a session file; skipped";
    return std::nullopt;
  }
  return content;
}

void Remove(const std::string& id) { ::unlink(PathOf(id).c_str()); }

void Wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace Models::SessionFile

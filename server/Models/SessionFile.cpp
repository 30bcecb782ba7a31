/*
 * Keeps one login per session id as a JSON object on disk, so that Read can rebuild the Content
 * that Write stored. Write seals the password with the session key, using the session id as
 * associated data, and stores the hex text under its own member. The legacy clear member is always
 * left empty, and directory logins store no password at all. Read caps the size, parses without
 * throwing and checks every text member. It then decrypts the sealed password, or accepts a clear
 * one and sets clearPasswd.
 */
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
#include <lode/sealing.h>
#include <web/log.h>

#include "Components/Util/Util.h"
#include "Models/Session.h"

namespace Models::SessionFile {

namespace {

namespace fs = std::filesystem;

// Read takes one byte past this cap, so a longer file is caught and refused rather than read in
// truncated.
constexpr size_t kMaxFileBytes = 64 * 1024;

// Members of the file. "passwd" stays for older servers' files; this server leaves it empty.
constexpr const char* kUser = "user";
constexpr const char* kPasswd = "passwd";
constexpr const char* kPasswdEnc = "passwd_enc";
constexpr const char* kServer = "server";
constexpr const char* kDatabase = "database";
constexpr const char* kTimestamp = "timestamp";
constexpr const char* kDirectoryLogin = "directory_login";

// The session folder's text is joined by plain concatenation, here and in PathOf, so that text
// decides where both paths land.
std::string KeyPath() { return GetSessionDir() + ".key"; }

// ---- encryption: hex(nonce | ciphertext | tag), the session id as associated data ----

std::optional<std::string> Unhex(const std::string& text) {
  // An odd length cannot be whole hex pairs: "abc" gives nullopt.
  if (text.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each pair gives one byte, high digit first: "4f" gives 4*16+15 = 79.
  std::string bytes(text.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<char>(hi * 16 + lo);
  }
  return bytes;
}

std::optional<std::string> Encrypt(const std::string& id, const std::string& plain) {
  bool created = false;
  // Seal may make the key on first use; created reports that, so its creation is logged.
  auto sealed = lode::Seal(KeyPath(), id, plain, &created);
  if (created) LOG_INFO << "Session key created: " << KeyPath();
  if (!sealed) return std::nullopt;
  return Util::ToHex(sealed->data(), sealed->size());
}

std::optional<std::string> Decrypt(const std::string& id, const std::string& hex) {
  const auto bytes = Unhex(hex);
  if (!bytes) return std::nullopt;
  // Bad hex, another key, another id or altered bytes all end in nullopt, because the id is bound
  // in as associated data.
  return lode::Unseal(KeyPath(), id, *bytes);
}

// A text member: missing or null gives "", another kind, or a text the engine could not
// take whole (not UTF-8, or holding a NUL), is no session file.
bool TextMember(const Json::Value& file, const char* name, std::string& out) {
  const Json::Value& v = file[name];
  // The comma operator clears out and then answers true.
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
  if (!lode::EnsurePrivateFolder(folder.string())) {
    LOG_ERROR << "Cannot create the session folder " << folder.string() << ": " << std::strerror(errno);
    return false;
  }
  Json::Value file(Json::objectValue);
  file[kUser] = content.user;
  // Always written empty, so the member is present for older readers while no password sits in
  // clear.
  file[kPasswd] = "";
  if (content.directoryLogin) {
    file[kDirectoryLogin] = true;
  } else {
    // Sealed under this id, so the text decrypts only when read back for the same id.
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
  // The file is replaced whole, so a reader never sees a half-written file.
  if (!lode::WriteFileAtomically(path, text.data(), text.size())) {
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
  // A throw leaves parsedWell false, so the file counts as no session file.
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
  // A missing or non-integer timestamp reads as 0.
  content.timestamp = timestamp.isInt64() ? timestamp.asInt64() : 0;
  content.directoryLogin = file[kDirectoryLogin].isBool() && file[kDirectoryLogin].asBool();
  // Directory logins carry no password, so no decryption is tried for them.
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
  // The password must be whole text too, and it is zeroed before the Content is dropped.
  if (!Util::IsWholeText(content.passwd)) {
    Wipe(content.passwd);
    LOG_ERROR << "Session file of " << ShortId(id) << " is not a session file; skipped";
    return std::nullopt;
  }
  return content;
}

// The result of unlink is ignored, so a missing file is no error.
void Remove(const std::string& id) { ::unlink(PathOf(id).c_str()); }

void Wipe(std::string& secret) { lode::Wipe(secret); }

}  // namespace Models::SessionFile

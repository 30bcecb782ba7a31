/*
 * Reads the settings JSON file from the path SettingsPath gives and returns the directory account,
 * the password key file and an optional LDAP block. ReadSettings first stats the path and refuses
 * anything that is not a regular file or that grants any group or other bit. It then loads the
 * file through ReadSecretFile, which repeats those checks on the opened descriptor. The raw text,
 * the read buffer and the parsed password are overwritten with OPENSSL_cleanse once used. A bad
 * "ldap" object does not fail the read: ldap stays empty and the reason goes to ldapError.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <lode/dynlib.h>
#include <lode/utf.h>

#include "wardlock/wardlock.h"

namespace wardlock::detail {

namespace {

// A string member: absent gives "", another type nullopt.
std::optional<std::string> TextOf(const nlohmann::json& object, const char* key) {
  // An absent key and an explicit "" both give "", so callers cannot tell them apart; only a
  // present non-string value is an error.
  auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<LdapSettings> ReadLdap(const nlohmann::json& object, std::string& why) {
  if (!object.is_object()) {
    why = "\"ldap\" должен быть объектом";
    return std::nullopt;
  }
  LdapSettings s;
  // Stores only a non-empty string, so an absent or empty key keeps the field's default: with no
  // "object_class" it stays "person". A non-string value sets why and returns false, and the
  // chained || below stops at the first such key.
  auto take = [&](const nlohmann::json& from, const char* key, std::string& into) {
    auto text = TextOf(from, key);
    if (!text) {
      why = std::string("\"ldap\": \"") + key + "\" должен быть строкой";
      return false;
    }
    if (!text->empty()) into = *text;
    return true;
  };
  std::string bind = "none";
  if (!take(object, "uri", s.uri) || !take(object, "base", s.base) || !take(object, "bind", bind) ||
      !take(object, "bind_dn", s.bindDn) || !take(object, "bind_password_file", s.bindPasswordFile) ||
      !take(object, "object_class", s.objectClass))
    return std::nullopt;
  if (s.uri.empty()) {
    why = "в \"ldap\" нет \"uri\"";
    return std::nullopt;
  }
  if (bind == "simple") {
    s.simpleBind = true;
    if (s.bindDn.empty() || s.bindPasswordFile.empty()) {
      why = "\"ldap\": для \"bind\": \"simple\" нужны \"bind_dn\" и \"bind_password_file\"";
      return std::nullopt;
    }
  } else if (bind != "none") {
    why = "\"ldap\": \"bind\" должен быть \"none\" или \"simple\"";
    return std::nullopt;
  }
  if (auto it = object.find("attributes"); it != object.end()) {
    if (!it->is_object()) {
      why = "\"ldap\": \"attributes\" должен быть объектом";
      return std::nullopt;
    }
    if (!take(*it, "login", s.login) || !take(*it, "full_name", s.fullName) || !take(*it, "email", s.email) ||
        !take(*it, "phone", s.phone) || !take(*it, "company", s.company) || !take(*it, "job", s.job) ||
        !take(*it, "department", s.department) || !take(*it, "location", s.location))
      return std::nullopt;
  }
  return s;
}

}  // namespace

std::string SettingsPath() {
  // An empty value of the variable counts as unset and falls back to the library's directory.
  if (const char* path = std::getenv(wardlock::kSettingsVariable); path && *path) return path;
  return lode::ModuleDir(reinterpret_cast<const void*>(&SettingsPath)) + "Wardlock.json";
}

void Wipe(std::string& secret) {
  // OPENSSL_cleanse is used because a plain overwrite of memory about to be freed may be optimised
  // away; clear() then empties the string.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::optional<std::string> ReadSecretFile(const std::string& path, unsigned allowedMode, std::string& why) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer before fstat can refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = "Не удалось прочитать " + path;
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> content;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + " не обычный файл";
  } else if (st.st_mode & 0777 & ~allowedMode) {
    why = path + " не должен быть доступен " + (allowedMode & 040 ? "другим" : "группе и другим") + " (chmod " +
          (allowedMode & 040 ? "0640" : "0600") + ")";
  } else {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (n < 0) {
      why = "Не удалось прочитать " + path;
      Wipe(text);
    } else {
      content = std::move(text);
    }
  }
  close(fd);
  return content;
}

std::optional<Settings> ReadSettings(std::string& why, bool* missing) {
  if (missing) *missing = false;
  Settings s;
  s.path = SettingsPath();
  const std::string& path = s.path;
  struct stat st {};
  // Any stat failure sets missing, not only a file that does not exist; a path under a directory
  // that cannot be searched counts too.
  if (stat(path.c_str(), &st) != 0) {
    if (missing) *missing = true;
    why = "Учётная запись каталога не настроена (" + path + " не найден)";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "Настройки каталога " + path + " не обычный файл";
    return std::nullopt;
  }
  // Refuses any group or other bit here; ReadSecretFile applies the same rule again, with 0700, to
  // the descriptor it actually opens.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    why = "Настройки каталога " + path + " не должны быть доступны группе и другим (chmod 0600)";
    return std::nullopt;
  }
  std::string fileWhy;
  auto text = ReadSecretFile(path, 0700, fileWhy);
  if (!text) {
    why = "Не удалось прочитать настройки каталога " + path;
    return std::nullopt;
  }
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // fails the check below.
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  Wipe(*text);
  if (!json.is_object()) {
    why = "Настройки каталога " + path + " не объект JSON";
    return std::nullopt;
  }
  // Absent keys come back as "", so a file without "password" or "password_key_file" is accepted;
  // only a non-string value is refused.
  auto domain = TextOf(json, "domain"), user = TextOf(json, "user"), password = TextOf(json, "password"),
       keyFile = TextOf(json, "password_key_file");
  if (!domain || !user || !password) {
    why = "Настройки каталога " + path + ": \"domain\", \"user\" и \"password\" должны быть строками";
    return std::nullopt;
  }
  if (!keyFile) {
    why = "Настройки каталога " + path + ": \"password_key_file\" должен быть строкой";
    return std::nullopt;
  }
  if (!lode::IsValidUtf8(*domain) || !lode::IsValidUtf8(*user) || !lode::IsValidUtf8(*password)) {
    why = "Настройки каталога " + path + " не текст UTF-8";
    return std::nullopt;
  }
  s.domain = *domain;
  s.user = *user;
  s.password = std::move(*password);
  s.passwordKeyFile = *keyFile;
  // hasLdap is set whenever the key exists, even when ReadLdap refuses the object; the settings
  // are still returned, with ldap empty and the reason in ldapError.
  if (auto it = json.find("ldap"); it != json.end()) {
    s.hasLdap = true;
    std::string ldapWhy;
    s.ldap = ReadLdap(*it, ldapWhy);
    if (!s.ldap) s.ldapError = "Настройки каталога " + path + ": " + ldapWhy;
  }
  // The password was moved out of its optional, but the parsed JSON still holds its own copy;
  // get_ref reaches that stored string so it can be wiped in place.
  if (auto it = json.find("password"); it != json.end() && it->is_string()) {
    // The parsed copy of the password no longer needed.
    auto& stored = it->get_ref<std::string&>();
    Wipe(stored);
  }
  return s;
}

std::optional<Settings> ReadAccount(std::string& why) {
  auto s = ReadSettings(why);
  if (!s) return std::nullopt;
  if (s->user.empty()) {
    why = "Учётная запись каталога не настроена (в " + s->path + " нет \"user\")";
    return std::nullopt;
  }
  return s;
}

}  // namespace wardlock::detail

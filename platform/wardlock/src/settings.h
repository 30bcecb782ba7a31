// Wardlock.json: the directory account, the directory (LDAP) and the password key. The file
// holds secrets or names them, so one that other accounts may read is refused.
#pragma once

#include <optional>
#include <string>

namespace wardlock::detail {

struct LdapSettings {
  std::string uri, base;
  bool simpleBind = false;  // "bind": "simple"; "none" binds anonymously
  std::string bindDn, bindPasswordFile;
  std::string objectClass = "person";
  // The attributes of a person.
  std::string login = "sAMAccountName", fullName = "displayName", email = "mail", phone = "telephoneNumber",
              company = "company", job = "title", department = "department", location = "l";
};

struct Settings {
  std::string path;
  std::string domain, user, password;
  bool hasLdap = false;
  std::optional<LdapSettings> ldap;  // nullopt with hasLdap: the object is wrong, see ldapError
  std::string ldapError;
  std::string passwordKeyFile;
};

// The settings file's path: WARDLOCK_SETTINGS, else Wardlock.json beside the library.
std::string SettingsPath();

// The settings, or nullopt with the reason in why; missing is set when there is no file.
std::optional<Settings> ReadSettings(std::string& why, bool* missing = nullptr);

// The settings when an account ("user") is configured, or nullopt with the reason.
std::optional<Settings> ReadAccount(std::string& why);

// The whole content of a secret file, refused unless a regular file of at most the given
// mode bits (0600: owner only; 0640: the group may read).
std::optional<std::string> ReadSecretFile(const std::string& path, unsigned allowedMode, std::string& why);

// Overwrites a secret before its memory is freed.
void Wipe(std::string& secret);

}  // namespace wardlock::detail

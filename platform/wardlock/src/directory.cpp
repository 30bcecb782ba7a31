// The directory calls: this computer's user, the directory account and the directory's
// people over OpenLDAP's client library, and the keyed passwords of directory users.
#include "wardlock/directory.h"

#include <ldap.h>
#include <pwd.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <netdb.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "directory_impl.h"
#include "settings.h"

namespace wardlock::detail {

namespace {

// Used both as the server size limit of a list search and as the cap after sorting in DomainSerch.
constexpr int kListLimit = 200;
// Used for the connect timeout, for each LDAP operation, and as the time limit of each search.
constexpr int kTimeoutSeconds = 10;
// GeneratePassword answers "" for a key shorter than 32 bytes.
constexpr size_t kMinKeyBytes = 32;
// Length of a generated password: a prefix of the 44-character Base64 of the 32-byte HMAC-SHA256.
constexpr size_t kPasswordLength = 20;

// Reads PRETTY_NAME from os-release and strips one pair of matching quotes, so PRETTY_NAME="Some
// OS" gives Some OS. Without it, this falls back to uname's system name and release, or "" if
// uname fails.
std::string OsPrettyName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  utsname u{};
  return uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : std::string();
}

// Names the effective user. When the user database has no entry, the numeric id is answered as
// text, for example "1000".
std::string OsAccount() {
  std::vector<char> buffer(16384);
  passwd pw{}, *found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(geteuid());
}

// The host's DNS domain: what follows the first dot of its canonical name.
std::string HostDomain() {
  char host[256] = {};
  // sizeof host - 1 keeps the zeroed last byte, so the name always ends in NUL even when
  // truncated.
  if (gethostname(host, sizeof host - 1) != 0) return "";
  std::string name = host;
  // A short name without a dot is resolved to its canonical name. For "pc1", a canonical
  // "pc1.corp.example" yields the domain "corp.example"; no dot anywhere yields "".
  if (name.find('.') == std::string::npos) {
    addrinfo hints{}, *result = nullptr;
    hints.ai_flags = AI_CANONNAME;
    if (getaddrinfo(host, nullptr, &hints, &result) == 0 && result) {
      if (result->ai_canonname) name = result->ai_canonname;
      freeaddrinfo(result);
    }
  }
  const size_t dot = name.find('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// Unbinding also frees the handle, so every LdapHandle closes its session when it goes out of
// scope.
struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapHandle = std::unique_ptr<LDAP, LdapCloser>;

std::string LdapText(int code) { return ldap_err2string(code); }

// "ldap://host:port/<base>": the directory as the program names it.
std::optional<std::string> DirectoryPath(const LdapSettings& s, std::string& why) {
  LDAPURLDesc* url = nullptr;
  if (ldap_url_parse(s.uri.c_str(), &url) != LDAP_URL_SUCCESS || !url) {
    why = "\"ldap\": \"uri\" не адрес LDAP: " + s.uri;
    return std::nullopt;
  }
  const std::string scheme = url->lud_scheme ? url->lud_scheme : "ldap";
  std::string host = url->lud_host ? url->lud_host : "";
  int port = url->lud_port;
  // Freed once scheme, host and port are copied; nothing below reads url.
  ldap_free_urldesc(url);
  if (scheme != "ldap" && scheme != "ldaps") {
    why = "\"ldap\": \"uri\" должен быть адресом ldap:// или ldaps://";
    return std::nullopt;
  }
  if (host.empty()) {
    why = "\"ldap\": в \"uri\" нет узла";
    return std::nullopt;
  }
  if (port == 0) port = scheme == "ldaps" ? 636 : 389;
  // An IPv6 literal is bracketed so that its colons are not read as the port separator.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + std::to_string(port) + "/" + s.base;
}

// One person: the first value of each attribute asked for.
using Person = std::map<std::string, std::string>;

// One bound LDAP session with the settings it was opened with. Open is the only way to build one,
// and the handle closes the session when the object goes away.
class Directory {
 public:
  static std::optional<Directory> Open(const LdapSettings& s, std::string& why) {
    LDAP* raw = nullptr;
    if (int rc = ldap_initialize(&raw, s.uri.c_str()); rc != LDAP_SUCCESS) {
      why = "LDAP " + s.uri + ": " + LdapText(rc);
      return std::nullopt;
    }
    LdapHandle ld(raw);
    const int version = LDAP_VERSION3;
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    // Referrals are off, so a search never follows the server to another directory.
    ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    const timeval timeout{kTimeoutSeconds, 0};
    ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &timeout);
    std::string password;
    // A simple bind reads its password from the file, with 0600 passed to ReadSecretFile, and
    // strips trailing CR and LF. Otherwise the bind below uses an empty DN and an empty password.
    if (s.simpleBind) {
      std::string fileWhy;
      auto content = ReadSecretFile(s.bindPasswordFile, 0600, fileWhy);
      if (!content) {
        why = "\"ldap\": \"bind_password_file\": " + fileWhy;
        return std::nullopt;
      }
      password = std::move(*content);
      while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    }
    berval cred{static_cast<ber_len_t>(password.size()), password.data()};
    const int rc = ldap_sasl_bind_s(ld.get(), s.simpleBind ? s.bindDn.c_str() : "", LDAP_SASL_SIMPLE, &cred, nullptr,
                                    nullptr, nullptr);
    // Wiped before the result is checked, so the password is not kept after a failed bind either.
    Wipe(password);
    if (rc != LDAP_SUCCESS) {
      // The server's text only: never the password.
      why = "LDAP " + s.uri + ": вход " + (s.simpleBind ? "как " + s.bindDn : std::string("без учётной записи")) +
            " не выполнен: " + LdapText(rc);
      return std::nullopt;
    }
    return Directory(std::move(ld), s);
  }

  // The people of the filter, at most limit of them (0: no limit of ours).
  std::optional<std::vector<Person>> Search(const std::string& filter, const std::vector<std::string>& attributes,
                                            int limit, std::string& why) {
    std::vector<char*> names;
    // The C API takes char**; the strings are only read. The list must end with a null pointer.
    for (const std::string& a : attributes) names.push_back(const_cast<char*>(a.c_str()));
    names.push_back(nullptr);
    timeval timeout{kTimeoutSeconds, 0};
    LDAPMessage* result = nullptr;
    const int rc = ldap_search_ext_s(ld_.get(), settings_.base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                     names.data(), 0, nullptr, nullptr, &timeout, limit, &result);
    // Frees the result on every path out of Search, including the failure return.
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> owned(result, ldap_msgfree);
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
      why = "Поиск LDAP в " + settings_.base + ": " + LdapText(rc);
      return std::nullopt;
    }
    std::vector<Person> people;
    for (LDAPMessage* e = ldap_first_entry(ld_.get(), result); e; e = ldap_next_entry(ld_.get(), e)) {
      Person p;
      for (const std::string& a : attributes) {
        berval** values = ldap_get_values_len(ld_.get(), e, a.c_str());
        // Only the first value is kept; an attribute the entry lacks is left out of the map, not
        // stored as "".
        if (values && values[0]) p[a] = std::string(values[0]->bv_val, values[0]->bv_len);
        ldap_value_free_len(values);
      }
      people.push_back(std::move(p));
    }
    return people;
  }

 private:
  Directory(LdapHandle ld, LdapSettings s) : ld_(std::move(ld)), settings_(std::move(s)) {}
  LdapHandle ld_;
  LdapSettings settings_;
};

std::vector<std::string> PersonAttributes(const LdapSettings& s) {
  return {s.login, s.fullName, s.email, s.phone, s.company, s.job, s.department, s.location};
}

// The class is escaped like any value: "person" gives "(objectClass=person)".
std::string ClassFilter(const LdapSettings& s) { return "(objectClass=" + EscapeFilterValue(s.objectClass) + ")"; }

// The members of a person as the program reads them.
nlohmann::json PersonJson(const LdapSettings& s, const Person& p, const std::string& path) {
  auto value = [&](const std::string& attribute) {
    auto it = p.find(attribute);
    return it == p.end() ? std::string() : it->second;
  };
  return nlohmann::json{{"FIO", value(s.fullName)},   {"UserLogin", value(s.login)},   {"EMail", value(s.email)},
                        {"Phone", value(s.phone)},    {"Org", value(s.company)},       {"Job", value(s.job)},
                        {"Dep", value(s.department)}, {"Location", value(s.location)}, {"LDAP", path}};
}

// The same keys as PersonJson, with only the login and the directory path filled.
nlohmann::json EmptyPerson(const std::string& login, const std::string& path) {
  return nlohmann::json{{"FIO", ""}, {"UserLogin", login}, {"EMail", ""},    {"Phone", ""}, {"Org", ""},
                        {"Job", ""}, {"Dep", ""},          {"Location", ""}, {"LDAP", path}};
}

std::string Dump(const nlohmann::json& json) {
  // Compact output without ASCII escaping; invalid UTF-8 is replaced instead of throwing.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The person whose login is exactly login; nullopt with why on a directory failure, an
// empty person when there is none.
std::optional<Person> FindPerson(const LdapSettings& s, const std::string& login, std::string& why) {
  auto directory = Directory::Open(s, why);
  if (!directory) return std::nullopt;
  // With login attribute "uid", class "person" and login "a*b", the filter is
  // "(&(objectClass=person)(uid=a\2ab))": the star matches only itself.
  const std::string filter = "(&" + ClassFilter(s) + "(" + s.login + "=" + EscapeFilterValue(login) + "))";
  auto people = directory->Search(filter, PersonAttributes(s), 2, why);
  if (!people) return std::nullopt;
  return people->empty() ? Person{} : people->front();
}

}  // namespace

std::string EscapeFilterValue(const std::string& value) {
  berval in{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
  berval out{0, nullptr};
  // Any failure is thrown as bad_alloc; callers' std::exception handlers turn it into a false or
  // empty answer.
  if (ldap_bv2escaped_filter_value(&in, &out) != 0 || !out.bv_val) throw std::bad_alloc();
  std::string escaped(out.bv_val, out.bv_len);
  ber_memfree(out.bv_val);
  return escaped;
}

// Lower-cases the login in ICU's root locale, so "Ivan" and "IVAN" get the same password. It takes
// the HMAC-SHA256 of that under the key, turns the Base64 URL-safe and keeps 20 characters. A
// short key, an empty login or a failed HMAC gives "".
std::string GeneratePassword(const std::string& key, const std::string& login) {
  if (key.size() < kMinKeyBytes || login.empty()) return "";
  std::string lower;
  icu::UnicodeString::fromUTF8(login).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(lower.data()), lower.size(), mac, &macLength))
    return "";
  // Sized for the largest digest OpenSSL knows; SHA-256 fills 44 characters of it.
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, mac, static_cast<int>(macLength));
  OPENSSL_cleanse(mac, sizeof mac);
  std::string password(reinterpret_cast<char*>(text), static_cast<size_t>(n));
  OPENSSL_cleanse(text, sizeof text);
  for (char& c : password) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // Truncates the 44 characters to 20.
  password.resize(kPasswordLength);
  return password;
}

// Answers false only when nothing usable is left. A configured account always yields true, even
// when the directory lookup fails; without one, only a person found in the directory counts.
// accountRequired skips the lookup entirely.
bool DomainInformation(std::string& json, std::string& error, bool accountRequired) {
  json.clear();
  error.clear();
  std::string why;
  auto settings = ReadSettings(why);
  if (!settings) {
    error = why;
    return false;
  }
  const bool account = !settings->user.empty();
  if (accountRequired && !account) {
    error = "Учётная запись каталога не настроена (в " + settings->path + " нет \"user\")";
    return false;
  }
  if (!settings->hasLdap) {
    if (!account) {
      error = "Нет домена: в " + settings->path + " нет ни учётной записи (\"user\"), ни каталога (\"ldap\")";
      return false;
    }
    json = Dump(EmptyPerson(settings->user, ""));
    return true;
  }
  std::string path;
  std::optional<Person> person;
  // An "ldap" section that could not be read leaves its reason in why, and path stays empty.
  if (!settings->ldap) {
    why = settings->ldapError;
  } else if (auto p = DirectoryPath(*settings->ldap, why)) {
    path = *p;
    // The server's answer rests on the account alone: it never waits on the directory.
    if (!accountRequired) person = FindPerson(*settings->ldap, account ? settings->user : OsAccount(), why);
  }
  if (person && !person->empty()) {
    json = Dump(PersonJson(*settings->ldap, *person, path));
    return true;
  }
  // The account is still answered when the directory failed or had no such person; the directory's
  // reason is then dropped.
  if (account) {
    json = Dump(EmptyPerson(settings->user, path));
    return true;
  }
  // A lookup that ran but found no one names the missing employee; any earlier failure passes its
  // reason on.
  error = person ? "Нет домена: в каталоге " + path + " нет сотрудника " + OsAccount() : why;
  return false;
}

namespace {

// picked_ links the two calls: an exact DomainSerch sets it and GetUserDomainPassword reads it,
// both under mutex_.
class TDirectory final : public IVKDirectory {
 public:
  bool GetUserInformation(std::string& json, std::string& error) override {
    json.clear();
    error.clear();
    try {
      std::string why;
      bool missing = false;
      // A missing settings file is tolerated here, unlike any other settings failure.
      auto settings = ReadSettings(why, &missing);
      if (!settings && !missing) {
        error = why;
        return false;
      }
      std::string domain = settings ? settings->domain : "";
      // The domain comes from the settings, else from the host's DNS name, else "WORKGROUP".
      if (domain.empty()) domain = HostDomain();
      if (domain.empty()) domain = "WORKGROUP";
      json = Dump(nlohmann::json{{"OS", OsPrettyName()}, {"UserName", OsAccount()}, {"DomainName", domain}});
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }

  bool GetDomainInformation(std::string& json, std::string& error) override {
    try {
      return DomainInformation(json, error, /*accountRequired=*/false);
    } catch (const std::exception& e) {
      json.clear();
      error = e.what();
      return false;
    }
  }

  // Both outputs are empty when no account can be read or reading throws.
  void GetMyDomainData(std::string& user, std::string& password) override {
    user.clear();
    password.clear();
    try {
      std::string why;
      if (auto account = ReadAccount(why)) {
        user = account->user;
        password = account->password;
        // Wipes the account's own copy once it has been copied to the caller.
        Wipe(account->password);
      }
    } catch (const std::exception&) {
      user.clear();
      password.clear();
    }
  }

  bool DomainSerch(const std::string& path, const std::string& text, bool exact, std::string& json,
                   std::string& error) override {
    json.clear();
    error.clear();
    try {
      if (exact) {
        std::lock_guard lock(mutex_);
        // Cleared first, so a failed exact search leaves no earlier pick for
        // GetUserDomainPassword.
        picked_.clear();
      }
      std::string why;
      auto settings = ReadSettings(why);
      if (!settings) {
        error = why;
        return false;
      }
      if (!settings->hasLdap) {
        error = "Каталог не настроен (в " + settings->path + " нет \"ldap\")";
        return false;
      }
      if (!settings->ldap) {
        error = settings->ldapError;
        return false;
      }
      const LdapSettings& s = *settings->ldap;
      auto configured = DirectoryPath(s, why);
      if (!configured) {
        error = why;
        return false;
      }
      // An empty path means the configured directory; any other path must match DirectoryPath's
      // text exactly.
      if (!path.empty() && path != *configured) {
        error = "Поиск идёт только в настроенном каталоге " + *configured + ", не в " + path;
        return false;
      }
      if (exact) {
        auto person = FindPerson(s, text, why);
        if (!person) {
          error = why;
          return false;
        }
        // A login with no match still answers true, with an empty person whose login is "".
        nlohmann::json found = person->empty() ? EmptyPerson("", *configured) : PersonJson(s, *person, *configured);
        found["SamAccountName"] = found["UserLogin"];
        json = Dump(found);
        std::lock_guard lock(mutex_);
        // For a login that was not found, this stores "", so GetUserDomainPassword then answers
        // "".
        picked_ = found["UserLogin"].get<std::string>();
        return true;
      }
      auto directory = Directory::Open(s, why);
      if (!directory) {
        error = why;
        return false;
      }
      std::string match;
      // Empty text lists everyone of the class who has a login attribute.
      if (text.empty()) {
        match = "(" + s.login + "=*)";
      } else {
        // Matches the text anywhere in the login or the email; escaping makes a star in the text
        // match only itself.
        const std::string value = "*" + EscapeFilterValue(text) + "*";
        match = "(|(" + s.login + "=" + value + ")(" + s.email + "=" + value + "))";
      }
      auto people = directory->Search("(&" + ClassFilter(s) + match + ")", {s.login}, kListLimit, why);
      if (!people) {
        error = why;
        return false;
      }
      std::vector<std::string> logins;
      for (const Person& p : *people)
        if (auto it = p.find(s.login); it != p.end()) logins.push_back(it->second);
      // Sorted by byte order, then cut to the limit.
      std::sort(logins.begin(), logins.end());
      if (logins.size() > static_cast<size_t>(kListLimit)) logins.resize(kListLimit);
      // No match answers "{}" rather than an empty list.
      json = logins.empty() ? "{}" : Dump(nlohmann::json{{"ADUserSerch", logins}});
      return true;
    } catch (const std::exception& e) {
      json.clear();
      error = e.what();
      return false;
    }
  }

  // The second and third arguments are not used. Any missing setting, unreadable key or failure
  // answers "".
  std::string GenPass(const std::string& login, const std::string&, const std::string&) override {
    try {
      std::string why;
      auto settings = ReadSettings(why);
      if (!settings || settings->passwordKeyFile.empty()) return "";
      auto key = ReadSecretFile(settings->passwordKeyFile, 0640, why);
      if (!key) return "";
      std::string password = GeneratePassword(*key, login);
      // The key is wiped as soon as the password is made.
      Wipe(*key);
      return password;
    } catch (const std::exception&) {
      return "";
    }
  }

  std::string GetUserDomainPassword() override {
    std::string login;
    {
      std::lock_guard lock(mutex_);
      login = picked_;
    }
    // No exact search has picked a login yet, or it found none: "".
    return login.empty() ? "" : GenPass(login, "", "");
  }

 private:
  std::mutex mutex_;
  std::string picked_;  // the login the last exact search found
};

}  // namespace

}  // namespace wardlock::detail

extern "C" {

// Each call makes a new directory object with its own picked_; only std exceptions are caught.
__attribute__((visibility("default"))) int32_t GetDirectory(std::shared_ptr<wardlock::IVKDirectory>* directory) {
  if (!directory) return 1;
  try {
    *directory = std::make_shared<wardlock::detail::TDirectory>();
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

}  // extern "C"

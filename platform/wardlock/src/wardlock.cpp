// The two directory exports the server uses, over the account of the settings file.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include <lode/dynlib.h>

#include "wardlock/wardlock.h"

namespace {

struct Account {
  std::string domain, user, password;
};

std::string SettingsPath() {
  if (const char* path = std::getenv(wardlock::kSettingsVariable); path && *path) return path;
  return lode::ModuleDir(reinterpret_cast<const void*>(&SettingsPath)) + "Wardlock.json";
}

// The configured account, or nullopt with the reason in why. The file holds a password,
// so one that other accounts may read is refused, as libpq refuses such a .pgpass.
std::optional<Account> ReadAccount(std::string& why) {
  const std::string path = SettingsPath();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    why = "No directory account configured (" + path + " not found)";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "Directory settings " + path + " is not a regular file";
    return std::nullopt;
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    why = "Directory settings " + path + " must not be accessible by group or others (chmod 0600)";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    why = "Cannot read directory settings " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) {
    why = "Directory settings " + path + " is not a JSON object";
    return std::nullopt;
  }
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto domain = text_of("domain"), user = text_of("user"), password = text_of("password");
  if (!domain || !user || !password) {
    why = "Directory settings " + path + ": \"domain\", \"user\" and \"password\" must be strings";
    return std::nullopt;
  }
  if (user->empty()) {
    why = "No directory account configured (" + path + " names no \"user\")";
    return std::nullopt;
  }
  if (!lode::IsValidUtf8(*domain) || !lode::IsValidUtf8(*user) || !lode::IsValidUtf8(*password)) {
    why = "Directory settings " + path + " is not valid UTF-8";
    return std::nullopt;
  }
  return Account{*domain, *user, *password};
}

void Put(LbStr* out, const std::string& text) {
  if (out) *out = lode::AllocLbStrUtf8(text);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool GetDomainInformation(LbStr* info, LbStr* message) {
  std::string why;
  auto account = ReadAccount(why);
  if (!account) {
    Put(info, "");
    Put(message, why);
    return false;
  }
  Put(info, account->domain.empty() ? account->user : account->domain + "\\" + account->user);
  Put(message, "");
  return true;
}

__attribute__((visibility("default"))) void GetMyDomainData(LbStr* user, LbStr* password) {
  std::string why;
  auto account = ReadAccount(why);
  Put(user, account ? account->user : "");
  Put(password, account ? account->password : "");
  if (account) {
    // The copy of the password no longer needed.
    volatile char* p = account->password.data();
    for (size_t i = 0; i < account->password.size(); ++i) p[i] = 0;
  }
}

}  // extern "C"

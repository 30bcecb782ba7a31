// The two directory exports the server uses, over the account of the settings file.
#include <string>

#include <lode/dynlib.h>

#include "directory_impl.h"
#include "settings.h"
#include "wardlock/wardlock.h"

namespace {

void Put(LbStr* out, const std::string& text) {
  if (out) *out = lode::AllocLbStrUtf8(text);
}

}  // namespace

extern "C" {

// True only with a configured account, whatever the directory says: directory login never
// turns on without credentials. The information is the program's JSON, unused by the server.
__attribute__((visibility("default"))) bool GetDomainInformation(LbStr* info, LbStr* message) {
  std::string json, why;
  bool available = false;
  try {
    available = wardlock::detail::DomainInformation(json, why, /*accountRequired=*/true);
  } catch (const std::exception& e) {
    why = e.what();
  }
  Put(info, available ? json : "");
  Put(message, available ? "" : why);
  return available;
}

__attribute__((visibility("default"))) void GetMyDomainData(LbStr* user, LbStr* password) {
  std::string why;
  std::optional<wardlock::detail::Settings> account;
  try {
    account = wardlock::detail::ReadAccount(why);
  } catch (const std::exception&) {}
  Put(user, account ? account->user : "");
  Put(password, account ? account->password : "");
  if (account) wardlock::detail::Wipe(account->password);
}

}  // extern "C"

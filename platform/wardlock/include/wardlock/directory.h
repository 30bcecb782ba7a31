// Wardlock's directory calls as the administration program binds them: the local user, the
// directory account and the directory's people (LDAP, configured by the object "ldap" of
// Wardlock.json, see README "Directory settings"). Texts are UTF-8; no exception leaves the
// library; no call logs or returns a bind password.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wardlock {

class IVKDirectory {
 public:
  virtual ~IVKDirectory() = default;

  // True with the JSON members "OS", "UserName" and "DomainName" of this computer.
  virtual bool GetUserInformation(std::string& json, std::string& error) = 0;
  // True with the JSON members "FIO", "UserLogin", "EMail", "Phone", "Org", "Job", "Dep",
  // "Location" and "LDAP" when a directory account is configured or the directory knows the
  // directory user; false with the reason otherwise.
  virtual bool GetDomainInformation(std::string& json, std::string& error) = 0;
  // The configured account (empty when none).
  virtual void GetMyDomainData(std::string& user, std::string& password) = 0;
  // Searches the configured directory; path must be empty or the "LDAP" member handed out.
  // exact false: {"ADUserSerch": [logins]} of the people whose login or e-mail holds text
  // (at most 200), "{}" when none. exact true: the person whose login is text, with
  // "UserLogin" empty when there is none; that person is the one GetUserDomainPassword
  // answers for.
  virtual bool DomainSerch(const std::string& path, const std::string& text, bool exact, std::string& json,
                           std::string& error) = 0;
  // The password of a directory user, keyed with the site's password key; "" without a key.
  virtual std::string GenPass(const std::string& login, const std::string& fullName, const std::string& email) = 0;
  // GenPass of the person the last exact search found; "" when none.
  virtual std::string GetUserDomainPassword() = 0;
};

}  // namespace wardlock

extern "C" {

// The directory object; 0 when handed out.
typedef int32_t (*WardlockGetDirectoryFn)(std::shared_ptr<wardlock::IVKDirectory>* directory);

}  // extern "C"

/*
 * Decides at start-up whether directory login is on. When it is, loads the directory library
 * beside the executable and fetches the one account that every login then uses. The switch is an
 * atomic flag that is read without a lock. The user and password sit behind gAccountMutex and are
 * handed out as copies. Until InitActiveDirectory runs, the getters answer false and empty
 * strings.
 */
#include "Models/ActiveDirectory.h"

#include <atomic>
#include <mutex>

#include <lode/dynlib.h>
#include <openssl/crypto.h>
#include <wardlock/wardlock.h>
#include <web/log.h>

#include "Components/Util/Util.h"
#include "Models/SessionFile.h"

namespace Models {

namespace {

std::atomic<bool> gDirectory{false};
std::mutex gAccountMutex;
std::string gUser, gPassword;

// Every change of the account goes through here, so the old password is passed to
// SessionFile::Wipe before its string is overwritten.
void SetAccount(const std::string& user, const std::string& password) {
  std::lock_guard lock(gAccountMutex);
  gUser = user;
  SessionFile::Wipe(gPassword);
  gPassword = password;
}

}  // namespace

bool InitActiveDirectory(bool enable) {
  gDirectory = enable;
  // Clears any earlier account first, so a repeated call leaves no stale credentials whatever it
  // returns.
  SetAccount("", "");
  if (!enable) return false;

  std::string error;
  const lode::DynLib library = lode::DynLib::Open(lode::ExecutableDir() + wardlock::kLibraryName, &error);
  const auto information = library.Get<WardlockGetDomainInformationFn>("GetDomainInformation");
  const auto account = library.Get<WardlockGetMyDomainDataFn>("GetMyDomainData");
  // The switch stays true with an empty account here and at the next check. It goes false only
  // when the library answers that no directory is available.
  if (!library.loaded()) {
    LOG_ERROR << "[AD] "
              << "Cannot load " << wardlock::kLibraryName;
    return true;
  }
  if (!information || !account) {
    // Directory login stays on with no account: logins are refused, never taken from requests.
    LOG_ERROR << "[AD] " << wardlock::kLibraryName << " lacks GetDomainInformation or GetMyDomainData";
    return true;
  }

  lode::BStr info, message;
  const bool available = information(info.out(), message.out());
  gDirectory = available;
  if (!available) {
    LOG_INFO << "[AD] "
             << "FLASE " << Util::BstrToString(message.get());
    return false;
  }
  lode::BStr user, password;
  account(user.out(), password.out());
  std::string userText = Util::BstrToString(user.get());
  std::string passwordText = Util::BstrToString(password.get());
  // Overwrites the library's buffer in place once it has been copied, with the length scaled by
  // sizeof(char16_t) to cover its bytes.
  if (password.get()) OPENSSL_cleanse(password.get(), LbStringLen(password.get()) * sizeof(char16_t));
  LOG_INFO << "[AD] "
           << "OK " << userText;
  LOG_WARN << "[AD] Directory login is on: every login uses the account " << userText
           << ", whatever credentials a client sends";
  SetAccount(userText, passwordText);
  // The local copy is wiped as well, so only gPassword keeps the password.
  SessionFile::Wipe(passwordText);
  return true;
}

bool IsActiveDirectory() { return gDirectory; }

std::string GetDomainUser() {
  std::lock_guard lock(gAccountMutex);
  return gUser;
}

std::string GetDomainPassword() {
  std::lock_guard lock(gAccountMutex);
  return gPassword;
}

}  // namespace Models

// The directory as the program uses it, without widgets: the domain information read at
// start, the users grid's refresh from the directory, and the user dialog's directory
// search and pick. Each takes the library's directory object (WardlockLibrary::GetDirectory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <wardlock/directory.h>

#include "vkadmin/connect_types.h"

namespace vkadmin {

// What the start learnt of this computer and the directory.
struct TDomainInformation {
  bool userInformation = false;  // GetUserInformation answered True
  std::string GlobalADWG;  // the work group or domain of this computer
  bool DomainAvailable = false;  // GetDomainInformation answered True
  std::string DomainData;  // its JSON text
  std::string GlobalLDAP;  // its "LDAP", when not empty
  // The fields of the domain information window, empty where the directory gave nothing.
  std::string FIO, UserLogin, EMail, Phone, Org, Job, Dep, Location;
  std::vector<std::string> adFormLines;  // its memo, in order
  std::string hint;  // the domain status hint; empty while no domain is available
  int glyph = 4;  // 3: a domain is available
};

// What the program reads of the directory when it starts: the computer's user
// information, then the domain information; each False answer logs the library's text and
// ends the reading there.
TDomainInformation ReadDomainInformation(wardlock::IVKDirectory& directory, const TEventWriteLogMsg& log);

// A row of the users grid for the refresh from the directory.
struct TDomainRefreshRow {
  std::string login;
  std::string samAccount;  // emptied for each row refreshed
  bool marked = false;  // unmarked for each row refreshed
  int32_t hostId = 0;  // the entry of the row's database
};

struct TDomainRefreshResult {
  bool completed = false;  // false: a search failed and the refresh ended (information holds its text)
  // The text to show: "Обновление завершено.", or that some rows' data was not stored, or
  // the failure.
  std::string information;
  size_t failed = 0;  // found rows whose data was not stored (each logged with its reason)
  std::vector<std::string> adFormLines;  // the directory's answers, for the domain information window
  std::string DomainData;  // the last answer
};

// The refresh of the marked rows with an account: each is looked up in the directory
// (path GlobalLDAP) and a found person's data is stored at once through the connection of
// the row's own entry, under the row's login; a row whose data could not be stored is
// logged and counted in failed. progress(row index, 33/66/100). The caller reloads the
// users grid when completed.
TDomainRefreshResult DomainRefreshRun(std::vector<TDomainRefreshRow>& rows, TConnectArray& list,
                                      wardlock::IVKDirectory& directory, const std::string& GlobalLDAP,
                                      const TEventWriteLogMsg& log,
                                      const std::function<void(size_t row, int point)>& progress = {});

// The dialog's "Поиск": the names found, or warning "Пользователь не найден." when none;
// info gets "Поиск: " + the text, and "Поиск: " + the library's text on a failure.
struct TDomainSearchResult {
  std::vector<std::string> names;
  std::string warning;
};
TDomainSearchResult DomainListSearch(wardlock::IVKDirectory& directory, const std::string& GlobalLDAP,
                                     const std::string& text, const TEventWriteLogMsg& info);

// A double-click on a found name: the person whose login is the clicked name.
struct TDomainPick {
  bool ok = false;  // false: error is to be shown as information
  std::string error;
  std::string DomainData;  // the directory's JSON text
  std::string login, fullName, email, samAccount;  // the profile fields to fill
  std::string password;  // the generated password; when not empty the field shows it read-only
};
TDomainPick DomainPickUser(wardlock::IVKDirectory& directory, const std::string& GlobalLDAP,
                           const std::string& clickedName, const TEventWriteLogMsg& info);

}  // namespace vkadmin

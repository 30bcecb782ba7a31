// The user dialog's logic without widgets: its role and project grids as data, the profile
// of an edited user and the save run over every connected database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vkadmin/connect_types.h"
#include "vkadmin/project_access.h"

namespace vkadmin {

struct TUserRoleRow {
  std::string dbname;
  std::string roleName;  // the chosen role's name; the dialog lets it be changed
};

struct TUserProjectRow {
  int64_t IDProject = 0;
  std::string dbname;
  std::string project;
  bool access = false;  // "√"
  int32_t IDUser = 0;
};

// A database's roles, id and name, in the library's order.
using TRoleChoices = std::vector<std::pair<int64_t, std::string>>;

struct TUserDialogGrids {
  std::vector<TUserRoleRow> roles;
  // Each database's own role list, by dbname: a chosen name is looked up in the list of the
  // row's database.
  std::map<std::string, TRoleChoices> roleLists;
  std::vector<TUserProjectRow> projects;
  std::string error;  // "Ошибка получения роли." when a role list failed and the filling ended
};

// The grids for the connected entries in list order. Edit mode reads login's role in each
// database and lists only the databases that have the login; add mode lists every one.
// An empty or failed project read ends the filling of projects for later databases too.
TUserDialogGrids LoadRolesAndProjects(TConnectArray& list, bool editMode, const std::string& login);

// The dialog's profile fields.
struct TUserProfile {
  std::string login, fullName, email, password, samAccount;
};
// The generated password of a domain user (the directory library's GenPass); "" when none.
using TGenPass =
    std::function<std::string(const std::string& login, const std::string& fullName, const std::string& email)>;
// The profile of an edited user: a domain user's password is the generated one, otherwise
// the field stays empty (an empty password in edit mode leaves the password unchanged).
TUserProfile CurrentUserInfo(const wardlock::IVKUserInfo& user, const TGenPass& genPass);

// The dialog's question for a database without a ticked project; true: save there anyway.
using TUserPrompter = std::function<bool(const std::string& question)>;

struct TUserSaveResult {
  bool stopped = false;  // a missing role ended the run; the dialog stays open
  std::string warning;  // the missing-role text
  std::vector<std::string> informations;  // one per database stored, to be shown
};

// The save run: for every connected entry in list order, the user's record (found in edit
// mode, else new) with the profile, the project access of its rows, its database's role id
// (1 below schema version 50), stored with the pending domain data; then the access rows of
// that database rewritten. A failed store is logged and the next database goes on. The
// caller reloads the users caches when the run was not stopped.
TUserSaveResult SaveUserRun(TConnectArray& list, bool editMode, const std::string& currentLogin,
                            const TUserProfile& profile, const std::string& domainData, const TUserDialogGrids& grids,
                            const TUserPrompter& prompter, const TEventWriteLogMsg& log);

// The project grid as the access rewrite takes it: columns "№", id, database, project,
// "True"/"False", user id.
TGridArray GridToArray(const std::vector<TUserProjectRow>& projects);

}  // namespace vkadmin

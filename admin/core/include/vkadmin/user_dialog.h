// The user dialog's logic without widgets: its role and project grids as data, the profile
// of an edited user and the save run over every connected database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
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
  // The databases whose projects were read (with or without projects): only their access rows
  // are rewritten by a save.
  std::set<std::string> projectDatabases;
  // The databases whose projects could not be read, dbname and the read's reason, in list
  // order: the dialog names them, since their projects are missing from the grid.
  std::vector<std::pair<std::string, std::string>> unreadProjects;
  std::string error;  // "Ошибка получения роли." when a role list failed and the filling ended
};

// The grids for the connected entries in list order. Edit mode reads login's role in each
// database and lists only the databases that have the login; add mode lists every one.
// Every database whose projects could be read lists them; a failed read leaves that database
// out of the project grid and goes into unreadProjects.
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

// The dialog's questions, Yes or No with the given default; true: Yes. Asked for a database
// without a ticked project (save there anyway, default Yes) and, when adding, for a login the
// server already has (default No).
using TUserPrompter = std::function<bool(const std::string& question, bool defaultYes)>;

// The question before adding a login the server already has: its password (when one is given)
// is replaced and it joins the system's role.
std::string ExistingLoginQuestion(const std::string& login, const std::string& server, bool withPassword);

struct TUserSaveResult {
  bool stopped = false;  // a missing role or a No to adding an existing login ended the run; the dialog stays open
  std::string warning;  // the missing-role text
  std::vector<std::string> informations;  // one per database stored, to be shown
};

// The save run. When adding a login that a connected entry's server already has, asks first
// (once per server); No ends the run before anything is stored. Then for every connected entry in list order, the user's record (found in edit
// mode, else new) with the profile, the project access of its rows, its database's role id
// (1 below schema version 50), stored with the pending domain data; then the access rows of
// that database rewritten when its projects were listed (else they stay as they are). A failed store is logged and the next database goes on. The
// caller reloads the users caches when the run was not stopped.
TUserSaveResult SaveUserRun(TConnectArray& list, bool editMode, const std::string& currentLogin,
                            const TUserProfile& profile, const std::string& domainData, const TUserDialogGrids& grids,
                            const TUserPrompter& prompter, const TEventWriteLogMsg& log);

// The project grid as the access rewrite takes it: columns "№", id, database, project,
// "True"/"False", user id.
TGridArray GridToArray(const std::vector<TUserProjectRow>& projects);

}  // namespace vkadmin

/*
 * Backs the user add/edit dialog over all connected entries. LoadRolesAndProjects reads, for each
 * database, the role choices, the user's current role and the project access rows into one
 * TUserDialogGrids. SaveUserRun takes the edited profile and those grids, saves the user database
 * by database and applies the project grid. In add mode it first asks about logins that the
 * servers already have. The role names, roleLists and projectDatabases filled by the load are what
 * the save relies on to pick role ids and decide which databases get project rows.
 */
#include "vkadmin/user_dialog.h"

#include <cstdio>
#include <exception>
#include <set>

#include "vkadmin/user_admin.h"

namespace vkadmin {
namespace {

// Stands for "no role yet" in add mode: neither -1 nor an id a role list holds.
constexpr int64_t kNoRoleYet = 0;

}  // namespace

TUserDialogGrids LoadRolesAndProjects(TConnectArray& list, bool editMode, const std::string& login) {
  TUserDialogGrids grids;
  for (auto& entry : list) {
    if (!IsConnectedEntry(entry)) continue;
    // In edit mode, a user that cannot be read sets -1: that database keeps its role list but gets
    // no role row and no projects.
    int64_t roleId = kNoRoleYet;
    int32_t userId = 0;
    if (editMode) {
      std::shared_ptr<wardlock::IVKUserInfo> user;
      if (entry.DB->GetUserInfo(login, user) == 0 && user) {
        std::string name;
        user->GetRole(roleId, name);
        userId = user->GetID();
      } else {
        roleId = -1;
      }
    }
    std::shared_ptr<wardlock::IVKRoleList> roles;
    TRoleChoices choices;
    if (entry.DB->GetRoles(roles) == 0 && roles) {
      for (int32_t i = 0; i < roles->Count(); ++i) {
        std::shared_ptr<wardlock::IVKRoleInfo> role;
        // One unreadable role aborts the whole load with an error; entries already handled stay in
        // the returned grids.
        if (roles->Get(i, role) != 0 || !role) {
          grids.error = "Ошибка получения роли.";
          return grids;
        }
        choices.emplace_back(role->GetID(), role->GetName());
      }
    }
    std::string roleName;
    // The name of the role whose id matches the user's; with no match, or in add mode, it stays
    // empty.
    for (const auto& [id, name] : choices)
      if (id == roleId) roleName = name;
    grids.roleLists[entry.dbname] = std::move(choices);
    if (roleId == -1) continue;
    grids.roles.push_back({entry.dbname, roleName});

    // Each database's projects come from that database alone: one without projects or
    // whose read failed must not hide the projects of the next.
    TProjectList projects;
    // In edit mode the user's id is passed so that the rows carry the user's access; in add mode 0
    // is passed.
    const TConResult r = GetVKProjects(entry, &projects, editMode ? userId : 0);
    if (!r.DoneSuccess) {
      grids.unreadProjects.emplace_back(entry.dbname, r.EMessage);
      continue;
    }
    // Only databases listed here get their project rows written by SaveUserRun.
    grids.projectDatabases.insert(entry.dbname);
    for (const auto& p : projects)
      grids.projects.push_back({p.AInd, entry.dbname, p.APrName, p.APrUserMode == 1, p.APrUser});
  }
  return grids;
}

TUserProfile CurrentUserInfo(const wardlock::IVKUserInfo& user, const TGenPass& genPass) {
  TUserProfile p;
  p.login = user.GetLogin();
  p.fullName = user.GetFullName();
  p.email = user.GetEmail();
  p.samAccount = user.GetSamAccountName();
  // A domain account, one with a SAM name, gets a password newly built by genPass when one is
  // given; otherwise the stored password is kept.
  p.password = !p.samAccount.empty() && genPass ? genPass(p.login, p.fullName, p.email) : user.GetPassword();
  return p;
}

TGridArray GridToArray(const std::vector<TUserProjectRow>& projects) {
  // Column-major: each of the six columns holds one value per project, and column 0 is the 1-based
  // row number.
  TGridArray grid(6);
  for (size_t r = 0; r < projects.size(); ++r) {
    const auto& p = projects[r];
    grid[0].push_back(std::to_string(r + 1));
    grid[1].push_back(std::to_string(p.IDProject));
    grid[2].push_back(p.dbname);
    grid[3].push_back(p.project);
    grid[4].push_back(p.access ? "True" : "False");
    grid[5].push_back(std::to_string(p.IDUser));
  }
  return grid;
}

std::string ExistingLoginQuestion(const std::string& login, const std::string& server, bool withPassword) {
  return "Логин " + login + " уже есть на сервере " + server +
         (withPassword ? ". Его пароль будет заменён паролем пользователя, и логин войдёт в роль системы role_verkant."
                       : ". Логин войдёт в роль системы role_verkant.") +
         " Добавить пользователя?";
}

namespace {

// Add mode: the logins the servers of the connected entries already have are confirmed first,
// since the save changes a login of the server, not only of the database.
bool ConfirmExistingLogin(TConnectArray& list, const TUserProfile& profile, const TUserPrompter& prompter) {
  std::set<std::string> servers;
  for (auto& entry : list) {
    if (!IsConnectedEntry(entry)) continue;
    const std::string server = entry.serverName + ":" + std::to_string(entry.serverPort);
    // Servers are told apart by name and port, so each server is asked at most once however many
    // of its databases are connected.
    if (!servers.insert(server).second) continue;
    std::shared_ptr<wardlock::IPGUserList> logins;
    // A failed login read counts as "no such login" and asks nothing.
    if (entry.DB->GetPGUsers(logins) != 0 || !logins || !logins->Exists(profile.login)) continue;
    // No prompter, or a "no" answer, stops the whole add.
    if (!prompter || !prompter(ExistingLoginQuestion(profile.login, server, !profile.password.empty()), false))
      return false;
  }
  return true;
}

}  // namespace

TUserSaveResult SaveUserRun(TConnectArray& list, bool editMode, const std::string& currentLogin,
                            const TUserProfile& profile, const std::string& domainData, const TUserDialogGrids& grids,
                            const TUserPrompter& prompter, const TEventWriteLogMsg& log) {
  TUserSaveResult result;
  auto logLine = [&](const std::string& line) {
    if (log) log(line);
  };
  if (!editMode && !ConfirmExistingLogin(list, profile, prompter)) {
    result.stopped = true;
    return result;
  }
  for (auto& entry : list) {
    if (!IsConnectedEntry(entry)) continue;
    std::shared_ptr<wardlock::IVKUserInfoEdit> edit;
    std::string done;
    std::shared_ptr<wardlock::IVKUserInfo> found;
    // In edit mode, a database that lacks the current login gets a new user instead.
    if (editMode && entry.DB->GetUserInfo(currentLogin, found) == 0 && found) {
      edit = found->AsEdit();
      done = "Изменения внесены в базу данных " + entry.dbname;
    } else {
      done = "Пользователь добавлен в базу данных " + entry.dbname;
      if (entry.DB->NewUser(edit) != 0 || !edit) {
        logLine("Не удалось создать запись пользователя в базе данных " + entry.dbname);
        continue;
      }
    }
    edit->SetLogin(profile.login);
    edit->SetFullName(profile.fullName);
    edit->SetPassword(profile.password);
    edit->SetEmail(profile.email);
    edit->SetSamAccountName(profile.samAccount);
    bool hasProjects = false;
    for (const auto& p : grids.projects)
      if (p.dbname == entry.dbname) {
        edit->SetProjectAccess(p.IDProject, p.access);
        hasProjects = hasProjects || p.access;
      }

    // Databases before version 50 have no role choice, so role id 1 is set.
    if (entry.DBVer < 50) {
      edit->SetRoleID(1);
    } else {
      int64_t roleId = 0;
      bool chosen = false;
      for (const auto& row : grids.roles) {
        if (row.dbname != entry.dbname) continue;
        const auto choices = grids.roleLists.find(entry.dbname);
        if (choices == grids.roleLists.end()) break;
        // The role is matched by its displayed name within that database's own role list.
        for (const auto& [id, name] : choices->second)
          if (name == row.roleName) {
            roleId = id;
            chosen = true;
            break;
          }
        break;
      }
      // A missing role stops the whole run. Databases earlier in the list have already been saved
      // by then.
      if (!chosen) {
        char text[512];
        std::snprintf(text, sizeof text, "Не выбрана роль пользователя. Укажите роль пользователя %s для базы %s",
                      profile.login.c_str(), entry.dbname.c_str());
        result.stopped = true;
        result.warning = text;
        logLine(text);
        return result;
      }
      edit->SetRoleID(roleId);
    }
    auto user = edit->AsInfo();

    // A database whose projects were not listed keeps its access rows: the grid says nothing
    // about them.
    const bool listed = grids.projectDatabases.count(entry.dbname) > 0;
    // Declining the prompt skips only this database.
    if (!hasProjects && (listed || !editMode) && prompter &&
        !prompter(std::string(editMode ? "Изменить" : "Создать") +
                      " пользователя без доступных проектов в базе данных " + entry.dbname + " ?",
                  true))
      continue;

    // Set before every save, empty too: the data goes with this save only, in its transaction.
    std::string data = domainData;
    entry.DB->SetDomainUserData(data);
    std::string error;
    // A failed save is logged and the remaining databases are still tried.
    if (entry.DB->SaveUser(user, error) != 0) {
      logLine(error);
      continue;
    }
    try {
      // The whole grid, with rows for all databases, is passed on each call.
      if (listed) SetVKProjects(*user, entry.dbname, entry, GridToArray(grids.projects));
    } catch (const std::exception& e) {
      logLine(e.what());
      continue;
    }
    result.informations.push_back(done);
  }
  return result;
}

}  // namespace vkadmin

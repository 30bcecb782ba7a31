/*
 * Implements the in-memory connector: each lookup copies a stored User into a fresh Record, so
 * edits made through a returned object reach the connector's maps only when that object is handed
 * back to SaveUser. Record serves as both the read view and the edit view, switching between them
 * with aliasing shared pointers to the same object. Users, Logins and Roles are snapshot lists
 * built at call time from the connector's fields, so changing roles or rolesFailAt later does not
 * affect a list already returned. The remaining slots return 1, most of them after emptying their
 * out argument.
 */
#include "vkadmin/test/fake_connector.h"

#include <algorithm>

namespace vkadmin::test {
namespace {

// Both interfaces are implemented by one object, so AsEdit and AsInfo can hand out the other view
// without copying. enable_shared_from_this requires a Record to be owned by a shared_ptr before
// either is called, and every Record here is made with make_shared.
class Record final : public wardlock::IVKUserInfo,
                     public wardlock::IVKUserInfoEdit,
                     public std::enable_shared_from_this<Record> {
 public:
  int32_t GetID() const override { return user.id; }
  std::string GetLogin() const override { return user.login; }
  std::string GetFullName() const override { return user.fullName; }
  // No password is kept: SetPassword only records whether one was given, so this always reads
  // empty.
  std::string GetPassword() const override { return {}; }
  std::string GetSamAccountName() const override { return user.samAccount; }
  std::string GetEmail() const override { return user.email; }
  void GetRole(int64_t& id, std::string& name) const override {
    id = user.roleId;
    name = roleName;
  }
  // Only GetCurrentUserInfo sets rights, from fullRights; records of listed users keep it false.
  bool CanCreateDB() const override { return rights; }
  bool CanManageUsers() const override { return rights; }
  bool HasFullRights() const override { return rights; }
  // Either flag grants database rights, so for a listed user, whose rights stay false, this is the
  // User::inSystem value copied in by GetUsers or GetUserInfo.
  bool HasDBRights() const override { return rights || listedInSystem; }
  std::shared_ptr<wardlock::IVKUserInfoEdit> AsEdit() override {
    // Aliasing constructor: the view shares ownership of this Record while pointing at its edit
    // base, so it keeps the object alive. shared_from_this throws bad_weak_ptr if no shared_ptr
    // owns the Record.
    return std::shared_ptr<wardlock::IVKUserInfoEdit>(shared_from_this(), this);
  }
  void SetLogin(const std::string& v) override { user.login = v; }
  void SetFullName(const std::string& v) override { user.fullName = v; }
  void SetPassword(const std::string& v) override { user.passwordSet = !v.empty(); }
  void SetRoleID(int64_t v) override { user.roleId = v; }
  void SetEmail(const std::string& v) override { user.email = v; }
  void SetSamAccountName(const std::string& v) override { user.samAccount = v; }
  // A second call for the same project overwrites the earlier flag.
  void SetProjectAccess(int64_t project, bool allowed) override { user.projects[project] = allowed; }
  std::shared_ptr<wardlock::IVKUserInfo> AsInfo() override {
    return std::shared_ptr<wardlock::IVKUserInfo>(shared_from_this(), this);
  }

  // A copy of the stored user; SaveUser copies it back under its login.
  FakeConnector::User user;
  std::string roleName;
  bool rights = false;
  bool listedInSystem = false;  // a listed user whose login is in the system's role, as the library marks it
};

class Users final : public wardlock::IVKUserList {
 public:
  int32_t Count() const override { return static_cast<int32_t>(items.size()); }
  // The out pointer is cleared first, so an index outside 0..Count()-1 returns 1 with it null.
  int32_t Get(int32_t i, std::shared_ptr<wardlock::IVKUserInfo>& u) const override {
    u.reset();
    if (i < 0 || i >= Count()) return 1;
    u = items[i];
    return 0;
  }
  std::vector<std::shared_ptr<wardlock::IVKUserInfo>> items;
};

class Logins final : public wardlock::IPGUserList {
 public:
  int32_t Count() const override { return static_cast<int32_t>(items.size()); }
  // Same contract as Users::Get: out-of-range indices clear the login and return 1.
  int32_t Get(int32_t i, std::string& l) const override {
    l.clear();
    if (i < 0 || i >= Count()) return 1;
    l = items[i];
    return 0;
  }
  bool Exists(const std::string& l) const override { return std::find(items.begin(), items.end(), l) != items.end(); }
  std::vector<std::string> items;
};

class RoleInfo final : public wardlock::IVKRoleInfo {
 public:
  explicit RoleInfo(FakeConnector::Role r) : role(std::move(r)) {}
  int64_t GetID() const override { return role.id; }
  std::string GetName() const override { return role.name; }
  FakeConnector::Role role;
};

class Roles final : public wardlock::IVKRoleList {
 public:
  int32_t Count() const override { return static_cast<int32_t>(items.size()); }
  // Indices at or past failAt fail like out-of-range ones, even where a role exists. With
  // rolesFailAt 2 and four roles, Get(0) and Get(1) succeed, while Get(2) and Get(3) return 1.
  // Each success hands out a fresh RoleInfo copy.
  int32_t Get(int32_t i, std::shared_ptr<wardlock::IVKRoleInfo>& r) const override {
    r.reset();
    if (i < 0 || i >= Count() || (failAt >= 0 && i >= failAt)) return 1;
    r = std::make_shared<RoleInfo>(items[i]);
    return 0;
  }
  // Find ignores failAt, so a role past the failing index is still found by id; the first role
  // with a matching id wins.
  int32_t Find(int64_t id, std::shared_ptr<wardlock::IVKRoleInfo>& r) const override {
    r.reset();
    for (const auto& item : items)
      if (item.id == id) {
        r = std::make_shared<RoleInfo>(item);
        return 0;
      }
    return 1;
  }
  std::vector<FakeConnector::Role> items;
  int failAt = -1;
};

// Gives an empty name when no role has the id, for example a user left at roleId 0 when no role 0
// exists.
std::string RoleName(const std::vector<FakeConnector::Role>& roles, int64_t id) {
  for (const auto& r : roles)
    if (r.id == id) return r.name;
  return {};
}

}  // namespace

// Only the login is kept, becoming currentLogin for GetCurrentUserInfo. Password, server and
// database are ignored, and the connect always succeeds.
int32_t FakeConnector::Connect(uint8_t, const std::string& user, const std::string&, const std::string&,
                               const std::string&, std::string& error) {
  error.clear();
  currentLogin = user;
  connected = true;
  return 0;
}
int32_t FakeConnector::Disconnect() {
  connected = false;
  return 0;
}
int32_t FakeConnector::GetDBVersion(int32_t& v) {
  v = version;
  return 0;
}
// Comma operator: depth is zeroed, then failure is reported.
int32_t FakeConnector::GetRollbackDepth(int32_t& depth) { return depth = 0, 1; }
int32_t FakeConnector::SetRollbackDepth(int32_t&) { return 1; }

// The mode argument is ignored. Records come in login order, as std::map iterates, each a copy
// carrying its role name and inSystem flag.
int32_t FakeConnector::GetUsers(int32_t, std::shared_ptr<wardlock::IVKUserList>& list) {
  list.reset();
  if (noUsersTable) return 1;
  auto out = std::make_shared<Users>();
  for (const auto& [login, u] : users) {
    auto r = std::make_shared<Record>();
    r->user = u;
    r->roleName = RoleName(roles, u.roleId);
    r->listedInSystem = u.inSystem;
    out->items.push_back(r);
  }
  list = out;
  return 0;
}

// Always succeeds, even with no server logins; the list is a copy taken now.
int32_t FakeConnector::GetPGUsers(std::shared_ptr<wardlock::IPGUserList>& logins) {
  auto out = std::make_shared<Logins>();
  out->items = serverLogins;
  logins = out;
  return 0;
}

int32_t FakeConnector::FindUser(const std::string& login, std::shared_ptr<wardlock::IVKUserInfo>& user,
                                std::string& error) {
  error.clear();
  // Maps the 0/1 result of GetUserInfo onto the library's found/missing codes, so noUsersTable
  // also reads as missing.
  return GetUserInfo(login, user) == 0 ? wardlock::kUserFound : wardlock::kUserMissing;
}

int32_t FakeConnector::GetUserInfo(const std::string& login, std::shared_ptr<wardlock::IVKUserInfo>& user) {
  user.reset();
  auto it = users.find(login);
  // noUsersTable makes every lookup fail, even for a stored login.
  if (noUsersTable || it == users.end()) return 1;
  auto r = std::make_shared<Record>();
  r->user = it->second;
  r->roleName = RoleName(roles, it->second.roleId);
  r->listedInSystem = it->second.inSystem;
  user = r;
  return 0;
}

int32_t FakeConnector::RemoveUser(const std::string& login, std::string& error) {
  error.clear();
  // erase returns the number of entries removed, so 0 means the login was not stored. The login
  // stays in serverLogins either way.
  if (users.erase(login) == 0) {
    error = "not a user of this database";
    return 1;
  }
  return 0;
}

int32_t FakeConnector::GetCurrentUserInfo(std::shared_ptr<wardlock::IVKUserInfo>& user) {
  // users is not consulted: only login and rights are set, so id, role and the other fields stay
  // at their defaults even when currentLogin is a stored user.
  auto r = std::make_shared<Record>();
  r->user.login = currentLogin;
  r->rights = fullRights;
  user = r;
  return 0;
}
int32_t FakeConnector::LoadCurrentUserInfo(std::shared_ptr<wardlock::IVKUserInfo>& user) {
  return GetCurrentUserInfo(user);
}

int32_t FakeConnector::NewUser(std::shared_ptr<wardlock::IVKUserInfoEdit>& user) {
  // make_shared owns the Record before AsEdit calls shared_from_this, and the returned view keeps
  // it alive after the temporary pointer goes.
  user = std::make_shared<Record>()->AsEdit();
  return 0;
}

// Always succeeds; failures come only from the returned list's Get.
int32_t FakeConnector::GetRoles(std::shared_ptr<wardlock::IVKRoleList>& list) {
  auto out = std::make_shared<Roles>();
  out->items = roles;
  out->failAt = rolesFailAt;
  list = out;
  return 0;
}

int32_t FakeConnector::GetJournalProjects(wardlock::TJourProjectList& projects) { return projects.clear(), 1; }
int32_t FakeConnector::GetUserStats(std::shared_ptr<wardlock::IVKUserStatList>& stats) { return stats.reset(), 1; }

int32_t FakeConnector::SaveUser(const std::shared_ptr<wardlock::IVKUserInfo>& user, std::string& error) {
  // Counted before any check, so failed saves count too.
  ++saves;
  error.clear();
  // Only Records made by this connector can be saved; any other IVKUserInfo fails.
  auto* r = dynamic_cast<Record*>(user.get());
  if (!r) return error = "not a record of this connector", 1;
  if (!saveUserError.empty()) return error = saveUserError, 1;
  // operator[] creates the entry for a new login, so size already counts it: with two users
  // stored, a third login gets id 3. A login already stored keeps its id.
  auto& stored = users[r->user.login];
  const int32_t id = stored.id ? stored.id : static_cast<int32_t>(users.size());
  stored = r->user;
  stored.id = id;
  // The id is written back into the caller's record, so the same object reports it after the save.
  r->user.id = id;
  // The saved login is added to serverLogins only once.
  if (std::find(serverLogins.begin(), serverLogins.end(), stored.login) == serverLogins.end())
    serverLogins.push_back(stored.login);
  return 0;
}

int32_t FakeConnector::SetDomainUserData(std::string& json) {
  domainData = json;
  return 0;
}

// Only logins already in users may hold domain data; a second call for the same login replaces the
// first.
int32_t FakeConnector::StoreDomainUserData(const std::string& login, const std::string& json, std::string& error) {
  if (users.find(login) == users.end()) {
    error = "Логин " + login + " не является пользователем этой базы данных";
    return 1;
  }
  storedDomainData[login] = json;
  return 0;
}

int32_t FakeConnector::GetLogEventObjectTypes(std::shared_ptr<wardlock::IVKLogEventObjectTypeList>& types) {
  return types.reset(), 1;
}
int32_t FakeConnector::GetJournalEvents(wardlock::RVKJournalEventFilter&,
                                        std::shared_ptr<wardlock::IVKEventJournalList>& events) {
  return events.reset(), 1;
}
int32_t FakeConnector::GetProtocolSessions(wardlock::RVKProtocolEventFilter&,
                                           std::shared_ptr<wardlock::IVKProtocolSessionList>& sessions) {
  return sessions.reset(), 1;
}
int32_t FakeConnector::GetLockedObjects(std::shared_ptr<wardlock::IVKLockedObjectList>& objects) {
  return objects.reset(), 1;
}
int32_t FakeConnector::UnlockObject(int64_t) { return 1; }
int32_t FakeConnector::DeleteProtocolOlderThan(double) { return 1; }
int32_t FakeConnector::DeleteJournalOlderThan(double) { return 1; }
int32_t FakeConnector::RollbackAction(int32_t, const std::string&,
                                      std::shared_ptr<wardlock::IVKRollbackBackupInfo>& result) {
  return result.reset(), 1;
}

}  // namespace vkadmin::test

// A stand-in for the directory library's connector, for what the real library cannot be
// made to do on demand (a role list that fails part-way, a save that fails in one
// database). Users, roles and logins live in memory; every other slot answers 1 with its
// out arguments empty, as a call that failed. Tests derive from it to count or change calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wardlock/connector.h>

namespace vkadmin::test {

class FakeConnector : public wardlock::IVKConnectDB {
 public:
  struct Role {
    int64_t id;
    std::string name;
  };

  // What the fake answers; change before use.
  int32_t version = 62;
  std::vector<Role> roles;
  int rolesFailAt = -1;  // IVKRoleList::Get fails from this index on; -1: never
  bool noUsersTable = false;  // GetUsers answers 1
  std::string saveUserError;  // non-empty: SaveUser answers 1 with this text
  std::vector<std::string> serverLogins;  // GetPGUsers; SaveUser adds its login
  std::string currentLogin = "fake_admin";
  bool fullRights = true;

  // Saved users by login, as SaveUser left them.
  struct User {
    int32_t id = 0;
    std::string login, fullName, email, samAccount;
    int64_t roleId = 0;
    bool passwordSet = false;
    bool inSystem = true;  // HasDBRights of the listed user: false once removed elsewhere on the server
    std::map<int64_t, bool> projects;
  };
  std::map<std::string, User> users;
  int saves = 0;  // SaveUser calls

  int32_t Connect(uint8_t kind, const std::string& user, const std::string& password, const std::string& server,
                  const std::string& database, std::string& error) override;
  int32_t Disconnect() override;
  int32_t GetDBVersion(int32_t& v) override;
  int32_t GetRollbackDepth(int32_t& depth) override;
  int32_t SetRollbackDepth(int32_t& depth) override;
  int32_t GetUsers(int32_t mode, std::shared_ptr<wardlock::IVKUserList>& list) override;
  int32_t GetPGUsers(std::shared_ptr<wardlock::IPGUserList>& logins) override;
  int32_t GetUserInfo(const std::string& login, std::shared_ptr<wardlock::IVKUserInfo>& user) override;
  int32_t RemoveUser(const std::string& login, std::string& error) override;
  int32_t GetCurrentUserInfo(std::shared_ptr<wardlock::IVKUserInfo>& user) override;
  int32_t LoadCurrentUserInfo(std::shared_ptr<wardlock::IVKUserInfo>& user) override;
  int32_t NewUser(std::shared_ptr<wardlock::IVKUserInfoEdit>& user) override;
  int32_t GetRoles(std::shared_ptr<wardlock::IVKRoleList>& list) override;
  int32_t GetJournalProjects(wardlock::TJourProjectList& projects) override;
  int32_t GetUserStats(std::shared_ptr<wardlock::IVKUserStatList>& stats) override;
  int32_t SaveUser(const std::shared_ptr<wardlock::IVKUserInfo>& user, std::string& error) override;
  int32_t SetDomainUserData(std::string& json) override;
  int32_t GetLogEventObjectTypes(std::shared_ptr<wardlock::IVKLogEventObjectTypeList>& types) override;
  int32_t GetJournalEvents(wardlock::RVKJournalEventFilter& filter,
                           std::shared_ptr<wardlock::IVKEventJournalList>& events) override;
  int32_t GetProtocolSessions(wardlock::RVKProtocolEventFilter& filter,
                              std::shared_ptr<wardlock::IVKProtocolSessionList>& sessions) override;
  int32_t GetLockedObjects(std::shared_ptr<wardlock::IVKLockedObjectList>& objects) override;
  int32_t UnlockObject(int64_t id) override;
  int32_t DeleteProtocolOlderThan(double dateTime) override;
  int32_t DeleteJournalOlderThan(double dateTime) override;
  int32_t RollbackAction(int32_t actionId, const std::string& method,
                         std::shared_ptr<wardlock::IVKRollbackBackupInfo>& result) override;
  int32_t StoreDomainUserData(const std::string& login, const std::string& json, std::string& error) override;
  // As GetUserInfo: kUserFound or kUserMissing.
  int32_t FindUser(const std::string& login, std::shared_ptr<wardlock::IVKUserInfo>& user, std::string& error) override;
  void Interrupt() override { ++interrupts; }

  int interrupts = 0;  // Interrupt calls
  std::string domainData;  // as SetDomainUserData left it
  std::map<std::string, std::string> storedDomainData;  // per login, as StoreDomainUserData stored it
  bool connected = false;
};

}  // namespace vkadmin::test

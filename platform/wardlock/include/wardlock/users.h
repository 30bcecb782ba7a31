// Users, roles and server logins of the directory library's connector (connector.h).
// Results are 0 for success; texts are UTF-8; objects live in std::shared_ptr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wardlock {

class IVKUserInfoEdit;

// One user of a database, or the rights of the connected login. Passwords are never
// read back: GetPassword answers "".
class IVKUserInfo {
 public:
  virtual ~IVKUserInfo() = default;
  /* 1 */ virtual int32_t GetID() const = 0;
  /* 2 */ virtual std::string GetLogin() const = 0;
  /* 3 */ virtual std::string GetFullName() const = 0;
  /* 4 */ virtual std::string GetPassword() const = 0;
  /* 5 */ virtual std::string GetSamAccountName() const = 0;
  /* 6 */ virtual std::string GetEmail() const = 0;
  // An id of 0 or less: no role.
  /* 7 */ virtual void GetRole(int64_t& id, std::string& name) const = 0;
  /* 10 */ virtual bool CanCreateDB() const = 0;
  /* 11 */ virtual bool CanManageUsers() const = 0;
  /* 12 */ virtual bool HasFullRights() const = 0;
  // The connected login: it may work in the database. A listed user: its login logs in and
  // is in role_verkant; false once a removal (in any database of the server) shut it out.
  /* 13 */ virtual bool HasDBRights() const = 0;
  // The same record, to be filled for a save.
  virtual std::shared_ptr<IVKUserInfoEdit> AsEdit() = 0;
};

// The values a save carries. An empty password leaves an existing login's password as it is.
class IVKUserInfoEdit {
 public:
  virtual ~IVKUserInfoEdit() = default;
  /* 14 */ virtual void SetLogin(const std::string& login) = 0;
  /* 15 */ virtual void SetFullName(const std::string& fullName) = 0;
  /* 16 */ virtual void SetPassword(const std::string& password) = 0;
  /* 17 */ virtual void SetRoleID(int64_t roleId) = 0;
  /* 18 */ virtual void SetEmail(const std::string& email) = 0;
  /* 19 */ virtual void SetSamAccountName(const std::string& account) = 0;
  // Access to a project of the database: true writes mode 1, false mode 0.
  /* 20 */ virtual void SetProjectAccess(int64_t projectId, bool allowed) = 0;
  virtual std::shared_ptr<IVKUserInfo> AsInfo() = 0;
};

class IVKUserList {
 public:
  virtual ~IVKUserList() = default;
  /* 1 */ virtual int32_t Count() const = 0;
  // Non-zero, user null, for an index out of range.
  /* 2 */ virtual int32_t Get(int32_t index, std::shared_ptr<IVKUserInfo>& user) const = 0;
};

// The login roles of the PostgreSQL server.
class IPGUserList {
 public:
  virtual ~IPGUserList() = default;
  /* 1 */ virtual int32_t Count() const = 0;
  /* 2 */ virtual int32_t Get(int32_t index, std::string& login) const = 0;
  // Whether the server has this login, letter case as written.
  /* 3 */ virtual bool Exists(const std::string& login) const = 0;
};

class IVKRoleInfo {
 public:
  virtual ~IVKRoleInfo() = default;
  /* 1 */ virtual int64_t GetID() const = 0;
  /* 2 */ virtual std::string GetName() const = 0;
};

class IVKRoleList {
 public:
  virtual ~IVKRoleList() = default;
  /* 1 */ virtual int32_t Count() const = 0;
  // 0 when read; non-zero, role null, for an index out of range.
  /* 2 */ virtual int32_t Get(int32_t index, std::shared_ptr<IVKRoleInfo>& role) const = 0;
  // 0 when found; non-zero, role null, otherwise.
  /* 3 */ virtual int32_t Find(int64_t id, std::shared_ptr<IVKRoleInfo>& role) const = 0;
};

}  // namespace wardlock

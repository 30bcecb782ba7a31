// Users, roles, logins and rights over one PostgreSQL connection of the connector. Each
// function answers as the connector's slot of the same name; the caller holds the
// connector's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lode/db/pg_connection.h"
#include "wardlock/users.h"

namespace wardlock::detail {

using PgConnectionPtr = std::shared_ptr<lode::db::PgConnection>;

// The rights of the connected login (never null; throws lode::db::Error). logged: its
// statements go to the SQL sink (not for the read that every Connect makes).
std::shared_ptr<IVKUserInfo> ReadCurrentUser(const PgConnectionPtr& conn, bool logged);

int32_t GetUsers(const PgConnectionPtr& conn, std::shared_ptr<IVKUserList>& users);
int32_t GetPGUsers(const PgConnectionPtr& conn, std::shared_ptr<IPGUserList>& logins);
int32_t GetUserInfo(const PgConnectionPtr& conn, const std::string& login, std::shared_ptr<IVKUserInfo>& user);
int32_t GetRoles(const PgConnectionPtr& conn, std::shared_ptr<IVKRoleList>& roles);
std::shared_ptr<IVKUserInfoEdit> NewUserRecord();
// domainData: the pending directory data, stored with the user and then emptied.
int32_t SaveUser(const PgConnectionPtr& conn, const std::shared_ptr<IVKUserInfo>& user, std::string& domainData,
                 std::string& error);
// The directory data of the user login stored at once (IVKConnectDB::StoreDomainUserData).
int32_t StoreDomainData(const PgConnectionPtr& conn, const std::string& login, const std::string& json,
                        std::string& error);
// server: "host:port" as connected, for the message.
int32_t RemoveUser(const PgConnectionPtr& conn, const std::string& login, const std::string& server,
                   std::string& error);

}  // namespace wardlock::detail

// The users of a new example database: ten logins with their roles, each with a password
// of its own drawn at random, and access to every project.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vkadmin/connect_types.h"
#include "vkadmin/data_module.h"

namespace vkadmin {

struct TExampleUser {
  std::string login;
  int64_t roleId = 0;
  std::string password;  // shown once by the window; never logged, cached or stored
  bool existing = false;  // the server had the login: its password stays, password is empty
};

// The logins in the order they are made, with their roles.
std::vector<TExampleUser> ExampleUserTable();
// A password of 20 letters and digits from the system's random source.
std::string RandomPassword();

// The creation run's users step on the new database of params: deletes its users and their
// access, makes every login of the table through the directory library (role 1 below schema
// version 50) and gives every user access to every project. A login the server already has
// keeps its password (an empty one leaves it unchanged). users: the logins, with the passwords
// of those made. The first failure ends the step, with the library's or the server's text.
TConResult CreateExampleUsers(const TConnectParams& params, const TRunLog& log, std::vector<TExampleUser>& users);

}  // namespace vkadmin

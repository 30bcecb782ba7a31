// The main window's rules without the window: which actions a connection's rights, a row's
// state and the tools found enable, the required files of the program folder, the port check
// of the server list. The windows apply the answers; the answers are decided here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vkadmin/pg_tools.h"

namespace vkadmin {

// The rights of a connected login, as the directory library reports them.
struct DbRights {
  bool CanCreateDB = false;
  bool CanManageUsers = false;
  bool HasFullRights = false;
  bool HasDBRights = false;
};

// Actions by their objectName, enabled or not. Actions a rule does not decide are absent.
using ActionSet = std::map<std::string, bool>;

// What a connection's rights decide right after it was made (no rights: they could not be read).
struct ConnectionRightsOutcome {
  ActionSet actions;
  bool checkRoles = false;  // ask whether the database has roles
  std::vector<std::string> logLines;
};
ConnectionRightsOutcome ConnectionRightsActions(const std::optional<DbRights>& rights, int32_t dbVer, bool checkTable,
                                                const std::string& login);

// The focused server row as the database actions see it.
struct DatabaseRowState {
  bool rowFocused = false;
  bool rowConnected = false;  // status 5
  std::optional<DbRights> rights;  // read only from a connected entry's connection
  bool selectRights = false;  // the login may read every table, view and sequence
  bool pgDumpFound = false;
  bool psqlFound = false;
  int domainGlyph = 4;  // 3: domain reachable
};
// After a click or a connection.
ActionSet UpdateDatabaseActions(const DatabaseRowState& row);
// When the server list's pop-up menu opens.
ActionSet PopupDatabaseActions(const DatabaseRowState& row);

// The directory library must lie in the program folder; each missing file is reported to
// sink as "[Warning] <name> — отсутствует обязательный файл". True when all exist.
bool CheckRequiredFiles(const std::string& programFolder, const std::function<void(const std::string&)>& sink);

// pg_dump and psql, found as the runner finds them. Each missing one gives its log line,
// naming the action it blocks by that action's text.
struct PgToolsFound {
  bool PgDumpFound = false;
  bool PsqlFound = false;
  std::vector<std::string> logLines;
};
PgToolsFound CheckPgTools(const std::string& programFolder, const std::string& dumpActionText,
                          const std::string& restoreActionText, const std::string& versionsRoot = kPgVersionsRoot);

// Whether a TCP connection to host:port opens within timeoutMs. Blocks its caller.
bool CheckTcpPort(const std::string& host, uint16_t port, int timeoutMs);

}  // namespace vkadmin

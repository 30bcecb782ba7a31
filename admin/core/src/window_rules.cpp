/*
 * Decides which window actions are enabled from the user's database rights and the focused grid
 * row, and builds the log lines that explain the decision. It also checks the files and PostgreSQL
 * tools the program depends on, and probes whether a TCP port accepts connections within a time
 * limit. The rule functions only return action maps and text; applying them is left to the caller.
 */
#include "vkadmin/window_rules.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <wardlock/wardlock.h>

#include "vkadmin/pg_tools.h"

namespace vkadmin {

ConnectionRightsOutcome ConnectionRightsActions(const std::optional<DbRights>& rights, int32_t dbVer, bool checkTable,
                                                const std::string& login) {
  ConnectionRightsOutcome out;
  // With no rights at all, only these three actions are switched off and one error line is logged.
  out.actions = {{"aUserAdd", false}, {"aDBStructUpdate", false}, {"aFixDB", false}};
  if (!rights) {
    out.logLines.push_back("Ошибка получения прав доступа!");
    return out;
  }
  const DbRights& r = *rights;
  // aDBCreateVKRights appears in the map only when it is enabled; otherwise it is absent rather
  // than false. Version 50 or later is needed.
  if ((r.HasFullRights || (r.CanManageUsers && r.HasDBRights)) && dbVer > 49) {
    out.actions["aDBCreateVKRights"] = true;
    out.checkRoles = true;
  }
  for (const char* name : {"aDBStructUpdate", "aFixDB", "aDBClearBackups", "aUnlockObjects", "miUsersRemove"})
    out.actions[name] = r.HasFullRights;
  // The user actions also need the USERS table, so full rights alone do not enable them.
  for (const char* name : {"aURemove", "aUserEdit", "aUserAdd", "aUserADRefresh", "miPmUserADRefresh"})
    out.actions[name] = r.HasFullRights && checkTable;
  const std::string head = "Выполнено подключение пользователя " + login + " с правами БД: ";
  if (r.HasFullRights) {
    out.logLines.push_back(head + "Полные права");
  } else {
    if (r.CanManageUsers && r.HasDBRights)
      out.logLines.push_back(head + "Создание, редактирование, удаление пользователя");
    if (r.CanCreateDB && r.HasDBRights) out.logLines.push_back(head + "Создание БД");
    if (r.HasDBRights) out.logLines.push_back(head + "Ограниченные права!");
  }
  return out;
}

ActionSet UpdateDatabaseActions(const DatabaseRowState& row) {
  // An unfocused row only switches off miUserADRefresh and leaves every other action unchanged.
  if (!row.rowFocused) return {{"miUserADRefresh", false}};
  const bool rights = row.rights.has_value();
  const bool full = rights && row.rights->HasFullRights;
  const bool connected = row.rowConnected;
  return {{"aDBServerDisconnect", connected},
          {"miDBTestSpeed", connected},
          {"miPmDBTestSpeed", connected},
          {"aDBCreateDump", row.pgDumpFound && rights && connected && (full || row.selectRights)},
          {"aDBRestoreDump", row.psqlFound && rights && connected && full},
          {"aDBDelete", full},
          {"aDBClearBackups", connected && full},
          {"miUserADRefresh", rights && row.domainGlyph == 3 && connected}};
}

// Like UpdateDatabaseActions without aDBDelete and miUserADRefresh. Here a dump with read rights
// does not require that the rights were read.
ActionSet PopupDatabaseActions(const DatabaseRowState& row) {
  if (!row.rowFocused) return {};
  const bool full = row.rights && row.rights->HasFullRights;
  const bool connected = row.rowConnected;
  return {{"aDBServerDisconnect", connected},
          {"miDBTestSpeed", connected},
          {"miPmDBTestSpeed", connected},
          {"aDBCreateDump", row.pgDumpFound && connected && (full || row.selectRights)},
          {"aDBRestoreDump", row.psqlFound && connected && full},
          {"aDBClearBackups", connected && full}};
}

bool CheckRequiredFiles(const std::string& programFolder, const std::function<void(const std::string&)>& sink) {
  bool all = true;
  for (const char* name : {wardlock::kLibraryName}) {
    std::error_code ec;
    // programFolder is joined directly with the name, so it must end with a separator. The
    // error_code overload turns a filesystem error into "missing" instead of throwing.
    if (!std::filesystem::is_regular_file(programFolder + name, ec)) {
      all = false;
      if (sink) sink(std::string("[Warning] ") + name + " — отсутствует обязательный файл");
    }
  }
  return all;
}

PgToolsFound CheckPgTools(const std::string& programFolder, const std::string& dumpActionText,
                          const std::string& restoreActionText, const std::string& versionsRoot) {
  PgToolsFound found;
  // Each tool is looked for separately, so one may be found while the other is not.
  found.PgDumpFound = !FindTool("pg_dump", programFolder, "PgDumpPath", versionsRoot).empty();
  if (!found.PgDumpFound) found.logLines.push_back("pg_dump не найден, «" + dumpActionText + "» заблокировано");
  found.PsqlFound = !FindTool("psql", programFolder, "PsqlPath", versionsRoot).empty();
  if (!found.PsqlFound) found.logLines.push_back("psql не найден, «" + restoreActionText + "» заблокировано");
  return found;
}

namespace {

// One non-blocking connect to one address, waited for up to the deadline.
bool ConnectsBefore(const addrinfo& a, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking mode lets the wait be capped by poll instead of the system connect timeout.
  const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, a.ai_addr, a.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      const int n = poll(&p, 1, static_cast<int>(left));
      // A signal restarts the wait, and the time left is recomputed from the deadline first.
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only means the attempt ended; SO_ERROR says whether it succeeded.
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  // The socket is closed on every path once it has been created.
  close(fd);
  return ok;
}

}  // namespace

bool CheckTcpPort(const std::string& host, uint16_t port, int timeoutMs) {
  if (host.empty() || port == 0) return false;
  // One deadline covers all resolved addresses: with 3000 ms, if the first address uses 2500 ms,
  // the next gets only 500.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  // Addresses are tried in the resolver's order, and the loop stops at the first that connects.
  for (addrinfo* a = list; a && !ok; a = a->ai_next) ok = ConnectsBefore(*a, deadline);
  freeaddrinfo(list);
  return ok;
}

}  // namespace vkadmin

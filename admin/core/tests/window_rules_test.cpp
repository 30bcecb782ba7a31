/*
 * Tests the pure rules that map connection rights, database version and row state to enabled
 * actions and log lines, then the checks for required files, pg tools and network reachability.
 * The rule tests are driven by case tables, each labelled with SCOPED_TRACE so a failing
 * expectation names its case. The file and tool tests run in a ProfileTest fixture under root_.
 * They change state for the whole process, the current folder and PATH, and put it back at the
 * end. The network tests bind a loopback socket on a port the system picks.
 */
#include "vkadmin/window_rules.h"

#include "vkadmin/reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "profile.h"

namespace vkadmin {
namespace {

// ConnectionRightsActions takes optional rights, where nullopt means unreadable, plus the version,
// whether a users table exists, and the login. Full rights at version 50 turn on aDBCreateVKRights
// and role checking, while the same rights at 49 do not. A missing users table removes only the
// user actions.
TEST(ConnectionRightsActions, RightsVersionAndUsersTableDecideTheActions) {
  // The designated initialisers leave every flag that is not named false.
  const DbRights full{.HasFullRights = true};
  const DbRights manager{.CanManageUsers = true, .HasDBRights = true};
  const DbRights creator{.CanCreateDB = true, .CanManageUsers = true, .HasDBRights = true};
  const DbRights limited{.HasDBRights = true};
  const std::string head = "Выполнено подключение пользователя lode_admin с правами БД: ";
  struct Case {
    const char* name;
    std::optional<DbRights> rights;
    int dbVer;
    bool checkTable;
    bool vkRights;  // aDBCreateVKRights enabled and roles asked for
    bool fullActions;
    bool userActions;
    std::vector<std::string> log;
  };
  // In "manager who creates 49", each true right adds its own line after the head. Any set without
  // full rights ends with "Ограниченные права!". All-false rights ("none") log nothing, and only
  // nullopt logs the read error.
  const Case cases[] = {
      {"full 49", full, 49, true, false, true, true, {head + "Полные права"}},
      {"full 50", full, 50, true, true, true, true, {head + "Полные права"}},
      {"full 50 no users table", full, 50, false, true, true, false, {head + "Полные права"}},
      {"manager 50",
       manager,
       50,
       true,
       true,
       false,
       false,
       {head + "Создание, редактирование, удаление пользователя", head + "Ограниченные права!"}},
      {"manager who creates 49",
       creator,
       49,
       true,
       false,
       false,
       false,
       {head + "Создание, редактирование, удаление пользователя", head + "Создание БД", head + "Ограниченные права!"}},
      {"limited 50", limited, 50, true, false, false, false, {head + "Ограниченные права!"}},
      {"none", DbRights{}, 62, true, false, false, false, {}},
      {"unreadable", std::nullopt, 62, true, false, false, false, {"Ошибка получения прав доступа!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectionRightsOutcome out = ConnectionRightsActions(c.rights, c.dbVer, c.checkTable, "lode_admin");
    EXPECT_EQ(out.logLines, c.log);
    EXPECT_EQ(out.checkRoles, c.vkRights);
    // An action that is absent from the map counts as disabled, the same as one stored as false.
    const auto enabled = [&](const std::string& action) {
      const auto it = out.actions.find(action);
      return it != out.actions.end() && it->second;
    };
    EXPECT_EQ(enabled("aDBCreateVKRights"), c.vkRights);
    for (const char* a : {"aDBStructUpdate", "aFixDB", "aDBClearBackups", "aUnlockObjects", "miUsersRemove"})
      EXPECT_EQ(enabled(a), c.fullActions && c.rights) << a;
    for (const char* a : {"aURemove", "aUserEdit", "aUserAdd", "aUserADRefresh", "miPmUserADRefresh"})
      EXPECT_EQ(enabled(a), c.userActions) << a;
    // Disabled first whatever the rights.
    for (const char* a : {"aUserAdd", "aDBStructUpdate", "aFixDB"}) EXPECT_TRUE(out.actions.count(a)) << a;
  }
}

// UpdateDatabaseActions and PopupDatabaseActions take the same row but apply separate rules. In
// "rights unread", the pop-up enables aDBCreateDump while the menu does not. Only the menu carries
// aDBDelete and miUserADRefresh.
TEST(DatabaseActions, MenuAndPopUpFollowTheirOwnRules) {
  const DbRights full{.HasFullRights = true};
  const DbRights limited{.HasDBRights = true};
  struct Case {
    const char* name;
    DatabaseRowState row;
    ActionSet menu;
    ActionSet popup;
  };
  const DatabaseRowState connectedFull{true, true, full, false, true, true, 4};
  DatabaseRowState connectedFullDomain = connectedFull;
  // With domainGlyph at 3 in a connected row, miUserADRefresh is enabled, as in "full with domain"
  // and "limited reader". At 4 it stays off. "unconnected" also has 3 but gets false.
  connectedFullDomain.domainGlyph = 3;
  DatabaseRowState noTools = connectedFull;
  // Without pg_dump and psql, dump and restore are off even with full rights, while delete and
  // clear stay on.
  noTools.pgDumpFound = noTools.psqlFound = false;
  const DatabaseRowState limitedReader{true, true, limited, true, true, true, 3};
  const DatabaseRowState limitedNoReader{true, true, limited, false, true, true, 4};
  // Connected but its rights could not be read: the pop-up needs no rights for a dump.
  const DatabaseRowState noRightsReader{true, true, std::nullopt, true, true, true, 4};
  const DatabaseRowState unconnected{true, false, std::nullopt, false, true, true, 3};
  // all builds the full menu map and pop builds the pop-up map, which has no aDBDelete or
  // miUserADRefresh.
  const auto all = [](bool connected, bool dump, bool restore, bool drop, bool clear, bool ad) {
    return ActionSet{{"aDBServerDisconnect", connected}, {"miDBTestSpeed", connected},
                     {"miPmDBTestSpeed", connected},     {"aDBCreateDump", dump},
                     {"aDBRestoreDump", restore},        {"aDBDelete", drop},
                     {"aDBClearBackups", clear},         {"miUserADRefresh", ad}};
  };
  const auto pop = [](bool connected, bool dump, bool restore, bool clear) {
    return ActionSet{{"aDBServerDisconnect", connected}, {"miDBTestSpeed", connected},
                     {"miPmDBTestSpeed", connected},     {"aDBCreateDump", dump},
                     {"aDBRestoreDump", restore},        {"aDBClearBackups", clear}};
  };
  const Case cases[] = {
      {"full", connectedFull, all(true, true, true, true, true, false), pop(true, true, true, true)},
      {"full with domain", connectedFullDomain, all(true, true, true, true, true, true), pop(true, true, true, true)},
      {"full without tools", noTools, all(true, false, false, true, true, false), pop(true, false, false, true)},
      {"limited reader", limitedReader, all(true, true, false, false, false, true), pop(true, true, false, false)},
      {"limited", limitedNoReader, all(true, false, false, false, false, false), pop(true, false, false, false)},
      {"rights unread", noRightsReader, all(true, false, false, false, false, false), pop(true, true, false, false)},
      {"unconnected", unconnected, all(false, false, false, false, false, false), pop(false, false, false, false)},
      {"no row", DatabaseRowState{}, ActionSet{{"miUserADRefresh", false}}, ActionSet{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpdateDatabaseActions(c.row), c.menu);
    EXPECT_EQ(PopupDatabaseActions(c.row), c.popup);
  }
}

// ProfileTest provides the root_ folder and the Write helper used below.
class RequiredFiles : public test::ProfileTest {};

TEST_F(RequiredFiles, TheLibraryIsLookedForInTheProgramFolderOnly) {
  const std::string folder = (root_ / "program").string() + "/";
  std::filesystem::create_directories(folder);
  // In the current folder it does not count.
  const auto cwd = std::filesystem::current_path();
  // Moving the current folder to root_ puts the library where a lookup relative to the current
  // folder would find it. The false result shows that only the given program folder is searched.
  std::filesystem::current_path(root_);
  Write(root_ / "Wardlock.so", "x");
  std::vector<std::string> lines;
  EXPECT_FALSE(CheckRequiredFiles(folder, [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(lines, std::vector<std::string>{"[Warning] Wardlock.so — отсутствует обязательный файл"});
  lines.clear();
  Write(folder + "Wardlock.so", "x");
  EXPECT_TRUE(CheckRequiredFiles(folder, [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(lines.empty());
  // The original current folder is restored, because later tests in the same process use relative
  // paths.
  std::filesystem::current_path(cwd);
}

TEST_F(RequiredFiles, MissingToolsNameTheActionsTheyBlock) {
  // A PATH without the tools, no versioned folders and a settings file naming none.
  const char* oldPath = getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  // PATH now points only at root_, which holds no tools, and the versions folder is never created,
  // so neither tool can be found anywhere.
  setenv("PATH", root_.c_str(), 1);
  const std::string folder = (root_ / "program").string() + "/";
  std::filesystem::create_directories(folder);
  const std::string noVersions = (root_ / "versions").string();
  PgToolsFound none =
      CheckPgTools(folder, "Создание дампа базы данных", "Восстановление базы данных из файла", noVersions);
  EXPECT_FALSE(none.PgDumpFound);
  EXPECT_FALSE(none.PsqlFound);
  EXPECT_EQ(none.logLines,
            (std::vector<std::string>{"pg_dump не найден, «Создание дампа базы данных» заблокировано",
                                      "psql не найден, «Восстановление базы данных из файла» заблокировано"}));
  for (const char* tool : {"pg_dump", "psql"}) {
    Write(folder + tool, "#!/bin/sh\n");
    // Each tool is a bare shell script that the owner can execute, which is enough for it to count
    // as found in the program folder.
    std::filesystem::permissions(folder + tool, std::filesystem::perms::owner_all);
  }
  PgToolsFound both = CheckPgTools(folder, "a", "b", noVersions);
  // PATH is restored before the expectations are checked, so the rest of the run sees the original
  // value even if one of them fails.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(both.PgDumpFound);
  EXPECT_TRUE(both.PsqlFound);
  EXPECT_TRUE(both.logLines.empty());
}

TEST(CheckTcpPort, AListeningPortAnswersAndAClosedOneDoesNot) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the system pick a free loopback port, which getsockname then
  // reads back.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  // Bound but not listening: refused.
  EXPECT_FALSE(CheckTcpPort("127.0.0.1", port, 3000));
  ASSERT_EQ(listen(listener, 4), 0);
  EXPECT_TRUE(CheckTcpPort("127.0.0.1", port, 3000));
  EXPECT_TRUE(CheckTcpPort("localhost", port, 3000));
  // An empty host name gets false, even though the port is listening.
  EXPECT_FALSE(CheckTcpPort("", port, 3000));
  close(listener);
}

TEST(Reachability, ALoopbackNameAnswersByEchoOrByItsPort) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  std::string reason;
  // Whether an echo may be sent depends on the environment, so the test follows whichever answer
  // SendEcho gives.
  const EchoAnswer echo = SendEcho("localhost", 190, reason);
  const Reachability byName = CheckServerReachable("localhost", port);
  EXPECT_TRUE(byName.reachable) << byName.logLine;
  if (echo == EchoAnswer::NotPermitted) {
    // The reason is logged and the port decided.
    EXPECT_EQ(byName.logLine, "icmpStatus.Ping " + reason);
    close(listener);
    EXPECT_FALSE(CheckServerReachable("localhost", port).reachable);
  } else {
    EXPECT_EQ(echo, EchoAnswer::Reachable);
    EXPECT_EQ(byName.logLine, "");
    close(listener);
    // The echo decides, not the port.
    EXPECT_TRUE(CheckServerReachable("127.0.0.1", port).reachable);
  }
}

}  // namespace
}  // namespace vkadmin

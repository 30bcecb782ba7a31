// The entry dialog's connection test against the test cluster.
#include "vkadmin/entry_connection.h"

#include <gtest/gtest.h>

#include <lode/test/pg.h>

#include "profile.h"
#include "vkadmin/wardlock_library.h"

namespace {

namespace pgtest = lode::test;

class EntryConnectionTest : public vkadmin::test::ProfileTest {
 protected:
  // Builds an entry for the test cluster's admin user on a fresh database, clearing every field
  // first so that only server, port, user, password and database name are set.
  static vkadmin::TConnectParams Entry(const std::string& password) {
    vkadmin::TConnectParams e;
    e.Clear();
    e.serverName = pgtest::Server().host;
    e.serverPort = static_cast<uint16_t>(pgtest::Server().port);
    e.username = pgtest::Server().adminUser;
    e.password = password;
    e.dbname = pgtest::FreshDatabase();
    return e;
  }
};

TEST_F(EntryConnectionTest, ConnectsOrSaysWhyAndRefusesADuplicateFirst) {
  const std::string db = pgtest::FreshDatabase(), server = pgtest::Server().host;
  const std::string success = "Успешное подключение к базе данных `" + db + "` на сервере " + server;
  const std::string failure = "Ошибка подключения к базе данных `" + db + "` на сервере " + server;
  // The entry starts with an empty password, and CodeDecode then writes the stored form of the
  // admin password into it. The "stored password" case expects a successful connection, so with
  // EncryptedPassword set the test must read that stored form back as the real password.
  vkadmin::TConnectParams sealed = Entry("");
  const vkadmin::WardlockLibrary* library = vkadmin::WardlockLibrary::Get();
  ASSERT_NE(library, nullptr);
  ASSERT_EQ(library->CodeDecode(pgtest::Server().adminPassword, false, sealed.password), 0);
  sealed.EncryptedPassword = true;
  vkadmin::TConnectParams unreachable = Entry(pgtest::Server().adminPassword);
  // Port 1 gives a server that nothing answers, so the duplicate case can only pass if it is
  // refused before any connection is tried.
  unreachable.serverPort = 1;

  struct Case {
    const char* what;
    vkadmin::TConnectParams entry;
    vkadmin::TConnectArray list;
    bool done;
    std::string message;
    std::string logged;  // how the single log line starts; empty: no line
  };
  // A failed connection's log line is expected to start with the failure message and a space, so
  // more text follows it.
  const Case cases[] = {
      {"plain password", Entry(pgtest::Server().adminPassword), {}, true, success, success},
      {"stored password", sealed, {}, true, success, success},
      {"wrong password", Entry("wrong secret"), {}, false, failure, failure + " "},
      // Equal to a listed entry: refused before anything is tried, even where nothing answers.
      {"duplicate",
       unreachable,
       {Entry("x"), unreachable},
       false,
       "Существует запись подключения к базе данных с данными параметрами.",
       ""},
  };
  // Each case gathers its log lines through the callback, so the number and text of lines can be
  // checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> log;
    const vkadmin::TConResult r =
        vkadmin::TestEntryConnection(c.entry, c.list, [&](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(r.DoneSuccess, c.done);
    EXPECT_EQ(r.EMessage, c.message);
    if (c.logged.empty()) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(log.size(), 1u);
      // rfind at position 0 checks only whether the line starts with the expected text.
      EXPECT_EQ(log[0].rfind(c.logged, 0), 0u) << log[0];
      // A rejected password must never be echoed into the log.
      EXPECT_EQ(log[0].find("wrong secret"), std::string::npos);
    }
  }
  // A different password is a different entry.
  EXPECT_TRUE(
      vkadmin::TestEntryConnection(Entry(pgtest::Server().adminPassword), {Entry("other")}, nullptr).DoneSuccess);
}

}  // namespace

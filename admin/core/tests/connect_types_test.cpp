// Entry records and the list helpers, without a database.
#include "vkadmin/connect_types.h"

#include <gtest/gtest.h>

#include "lode/db/pg_connection.h"
#include "vkadmin/test/fake_connector.h"

namespace {

// Counts what the record asks of its connection.
class CountingConnector final : public vkadmin::test::FakeConnector {
 public:
  // Connect always succeeds and GetDBVersion always reports 1. Disconnect counts each call, which
  // is what the Clear test checks.
  int32_t Connect(uint8_t, const std::string&, const std::string&, const std::string&, const std::string&,
                  std::string&) override {
    return 0;
  }
  int32_t Disconnect() override { return ++disconnects, 0; }
  int32_t GetDBVersion(int32_t& version) override { return version = 1, 0; }
  int disconnects = 0;
};

// Fills the five fields that identify an entry without calling Clear. Every other field keeps the
// record's defaults.
vkadmin::TConnectParams Entry(std::string server, uint16_t port, std::string db, std::string user,
                              std::string password) {
  vkadmin::TConnectParams e;
  e.serverName = std::move(server);
  e.serverPort = port;
  e.dbname = std::move(db);
  e.username = std::move(user);
  e.password = std::move(password);
  return e;
}

TEST(ConnectParamsTest, ClearDisconnectsAndKeepsTheId) {
  auto connector = std::make_shared<CountingConnector>();
  vkadmin::TConnectParams e = Entry("srv", 6000, "db", "u", "p");
  e.id = 7;
  e.idRecord = 7;
  e.EncryptedPassword = true;
  e.DB = connector;
  e.DBVer = 62;
  e.GridSelected = true;
  e.GridRow = 3;
  e.Status = 5;
  // Clear must disconnect the held connection exactly once and drop it. id survives, while
  // idRecord goes back to 0, the port to 5432, Status to 1 and GridRow to -1. The cleared info
  // string therefore shows an empty server and database and version 0.
  e.Clear();
  EXPECT_EQ(connector->disconnects, 1);
  EXPECT_EQ(e.id, 7);
  EXPECT_EQ(e.idRecord, 0);
  EXPECT_EQ(e.serverName, "");
  EXPECT_EQ(e.username, "");
  EXPECT_EQ(e.password, "");
  EXPECT_EQ(e.dbname, "");
  EXPECT_EQ(e.serverPort, 5432);
  EXPECT_FALSE(e.EncryptedPassword);
  EXPECT_EQ(e.DB, nullptr);
  EXPECT_FALSE(e.GridSelected);
  EXPECT_EQ(e.Status, 1);
  EXPECT_EQ(e.GridRow, -1);
  EXPECT_EQ(e.GetInfoString(), ":5432/ [0]");
}

TEST(ConnectParamsTest, HashTellsEntriesApartAndHidesThePassword) {
  const auto base = Entry("Srv", 5432, "db", "user", "secret");
  EXPECT_EQ(base.ConnectHash(), Entry("Srv", 5432, "db", "user", "secret").ConnectHash());
  // The hash is a fixed 64-character text, so it cannot hold the password as given.
  EXPECT_EQ(base.ConnectHash().size(), 64u);
  EXPECT_EQ(base.ConnectHash().find("secret"), std::string::npos);
  // The last two entries give the same text when their fields are simply run together. Their
  // hashes still differ, so the hash keeps each field's bounds.
  const vkadmin::TConnectParams others[] = {
      Entry("srv", 5432, "db", "user", "secret"),  // letter case of the server
      Entry("Srv", 5433, "db", "user", "secret"),  // port
      Entry("Srv", 5432, "db", "user", "Secret"),  // password
      Entry("Srv", 5432, "dbu", "ser", "secret"),  // "db"+"user" against "dbu"+"ser"
      Entry("Srv5", 432, "db", "user", "secret"),  // "Srv"+"5432" against "Srv5"+"432"
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.serverName + "/" + other.dbname + "/" + other.username + "/" + other.password);
    EXPECT_NE(other.ConnectHash(), base.ConnectHash());
  }
  // SameConnect tells the server's letter case apart but ignores the password.
  EXPECT_FALSE(vkadmin::SameConnect(base, others[0]));
  EXPECT_TRUE(vkadmin::SameConnect(base, others[2]));  // the password does not count
}

TEST(ConnectParamsTest, ListHelpers) {
  // Two entries share id 2; the lookups by id below must return the first one.
  vkadmin::TConnectArray list{Entry("a", 5432, "da", "u", ""), Entry("b", 5432, "db", "u", ""),
                              Entry("b", 5432, "db", "u", "")};
  list[0].id = 1;
  list[1].id = 2;
  list[2].id = 2;
  list[2].dbname = "second";
  list[1].GridSelected = list[2].GridSelected = true;
  EXPECT_EQ(vkadmin::GetConnectServerName(list, 2), "b");
  EXPECT_EQ(vkadmin::GetConnectDBName(list, 2), "db");  // the first with the id
  // An id no entry has gives an em dash instead of a name.
  EXPECT_EQ(vkadmin::GetConnectServerName(list, 9), "\u2014");
  EXPECT_EQ(vkadmin::GetConnectDBName(list, 9), "\u2014");
  EXPECT_EQ(vkadmin::SelectedConnectCount(list), 2);
  // IndexOfConnect matches server, port, database and user and ignores the password. It finds
  // list[2] through its dbname "second", while "B" finds nothing because the server's letter case
  // counts.
  EXPECT_EQ(vkadmin::IndexOfConnect(list, Entry("b", 5432, "second", "u", "other")), 2);
  EXPECT_EQ(vkadmin::IndexOfConnect(list, Entry("B", 5432, "db", "u", "")), -1);
}

TEST(OpenPGConnectionTest, WithoutServerOrPortNothingIsTried) {
  // Port 0 or an empty server: nothing is tried. DoneSuccess is false, the message stays empty and
  // no connection is handed back.
  for (const auto& e : {Entry("127.0.0.1", 0, "db", "u", "p"), Entry("", 5432, "db", "u", "p")}) {
    std::shared_ptr<lode::db::PgConnection> connection;
    const vkadmin::TConResult r = vkadmin::OpenPGConnection(e, connection);
    EXPECT_FALSE(r.DoneSuccess);
    EXPECT_EQ(r.EMessage, "");
    EXPECT_EQ(connection, nullptr);
  }
}

TEST(OpenPGConnectionTest, AServerTextThatIsNotOneTcpHostIsRefused) {
  // A socket path, a host list, a conninfo keyword and a host with its own port each name
  // something other than one TCP host. Each is refused with its text quoted.
  for (const std::string server : {"/var/run/postgresql", "a,b", "host=x", "h:5432"}) {
    SCOPED_TRACE(server);
    std::shared_ptr<lode::db::PgConnection> connection;
    const vkadmin::TConResult r = vkadmin::OpenPGConnection(Entry(server, 5432, "db", "u", "p"), connection);
    EXPECT_FALSE(r.DoneSuccess);
    EXPECT_EQ(r.EMessage, "invalid server address \"" + server + "\"");
    EXPECT_EQ(connection, nullptr);
  }
}

}  // namespace

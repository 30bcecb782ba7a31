// Entry records against the test cluster, through the built "Wardlock.so".
#include <gtest/gtest.h>

#include <lode/schema_version.h>
#include <lode/test/pg.h>

#include "lode/db/pg_connection.h"
#include "profile.h"
#include "vkadmin/connect_types.h"
#include "vkadmin/db_utility.h"
#include "vkadmin/wardlock_library.h"

namespace {

namespace pgtest = lode::test;
using vkadmin::test::ProfileTest;

vkadmin::TConnectParams TestEntry(const std::string& password) {
  vkadmin::TConnectParams e;
  e.Clear();
  e.serverName = pgtest::Server().host;
  e.serverPort = static_cast<uint16_t>(pgtest::Server().port);
  e.dbname = pgtest::FreshDatabase();
  e.username = pgtest::Server().user;
  e.password = password;
  return e;
}

class ConnectTest : public ProfileTest {};

TEST_F(ConnectTest, AStoredPasswordConnectsAndReadsTheVersion) {
  const vkadmin::WardlockLibrary* library = vkadmin::WardlockLibrary::Get();
  ASSERT_NE(library, nullptr);
  vkadmin::TConnectParams e = TestEntry("");
  // Called with false, CodeDecode puts the stored form of the cluster's password into e.password.
  // Setting EncryptedPassword then makes Connect turn it back into the plain password before
  // logging in.
  ASSERT_EQ(library->CodeDecode(pgtest::Server().password, false, e.password), 0);
  e.EncryptedPassword = true;
  std::string error;
  ASSERT_EQ(e.Connect(error), 0) << error;
  EXPECT_EQ(error, "");
  ASSERT_NE(e.DB, nullptr);
  // After a successful Connect, DBVer holds the version read from the database. A fresh database
  // is at the current schema version.
  EXPECT_EQ(e.DBVer, lode::kSchemaVersion);
  // GetInfoString joins server, port and database with the version in brackets, e.g. "host:5432/db
  // [N]".
  EXPECT_EQ(e.GetInfoString(), e.serverName + ":" + std::to_string(e.serverPort) + "/" + e.dbname + " [" +
                                   std::to_string(lode::kSchemaVersion) + "]");
  // The hash is the plain password's: equal to the entry holding it in clear.
  EXPECT_EQ(e.ConnectHash(), TestEntry(pgtest::Server().password).ConnectHash());
}

TEST_F(ConnectTest, AWrongPasswordLeavesVersionMinusOne) {
  const std::string wrong = "Wr0ng-Secret-9";
  vkadmin::TConnectParams e = TestEntry(wrong);
  std::string error;
  EXPECT_NE(e.Connect(error), 0);
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  // The server's refusal is passed on, but the error text never repeats the password that was
  // tried.
  EXPECT_EQ(error.find(wrong), std::string::npos);
  EXPECT_EQ(e.DBVer, -1);
  // A refused login still leaves the new connection object in DB. Only DBVer shows the failure, so
  // the info string ends in " [-1]".
  EXPECT_NE(e.DB, nullptr);  // the new, unconnected connection object stays
  EXPECT_TRUE(e.GetInfoString().ends_with(" [-1]")) << e.GetInfoString();
}

TEST_F(ConnectTest, AStoredFormThatDoesNotDecodeFailsBeforeConnecting) {
  // A stored form that does not decode makes Connect fail with its own message. Unlike a wrong
  // password, no connection object is made at all, so DB stays null.
  vkadmin::TConnectParams e = TestEntry("v1:AAAA");
  e.EncryptedPassword = true;
  std::string error;
  EXPECT_NE(e.Connect(error), 0);
  EXPECT_EQ(error, "the stored password cannot be decoded");
  EXPECT_EQ(e.DB, nullptr);
  EXPECT_EQ(e.DBVer, -1);
}

TEST_F(ConnectTest, OpenPGConnectionOpensTheProgramsOwnConnection) {
  std::shared_ptr<lode::db::PgConnection> connection;
  // OpenPGConnection takes the password in clear. On success it hands back an open connection
  // whose application_name is "VKAdmin" and whose database is the entry's.
  const vkadmin::TConResult r = vkadmin::OpenPGConnection(TestEntry(pgtest::Server().password), connection);
  ASSERT_TRUE(r.DoneSuccess) << r.EMessage;
  ASSERT_NE(connection, nullptr);
  lode::db::Query q(connection);
  q.SetSQL("SELECT current_setting('application_name') AS app, current_database() AS db");
  q.Open();
  EXPECT_EQ(q.Data().FieldByName("app").AsString(), "VKAdmin");
  EXPECT_EQ(q.Data().FieldByName("db").AsString(), pgtest::FreshDatabase());

  const std::string wrong = "Wr0ng-Secret-9";
  std::shared_ptr<lode::db::PgConnection> refused;
  // On a refused login DoneSuccess is false and the message carries the server's words without the
  // password. The out pointer stays null.
  const vkadmin::TConResult f = vkadmin::OpenPGConnection(TestEntry(wrong), refused);
  EXPECT_FALSE(f.DoneSuccess);
  EXPECT_NE(f.EMessage.find("password authentication failed"), std::string::npos) << f.EMessage;
  EXPECT_EQ(f.EMessage.find(wrong), std::string::npos);
  EXPECT_EQ(refused, nullptr);
}

// The unspecified address is no server's, as for the REST server's logins: Linux would connect
// it to this host, where the test cluster listens at that port, yet the entry's connect through
// the directory library, the program's own connections and its tools all refuse it before
// anything is tried.
TEST_F(ConnectTest, TheUnspecifiedAddressIsNoServer) {
  const std::string port = std::to_string(pgtest::Server().port);
  // Four spellings of the unspecified address: dotted IPv4, a bare "0", bracketed IPv6 and an
  // IPv4-mapped IPv6 form. Connect returns 1 and quotes address and port. OpenPGConnection and
  // CreateDBDump quote the server alone.
  for (const std::string server : {"0.0.0.0", "0", "[::]", "[::ffff:0:0]"}) {
    SCOPED_TRACE(server);
    vkadmin::TConnectParams e = TestEntry(pgtest::Server().password);
    e.serverName = server;
    std::string error;
    EXPECT_EQ(e.Connect(error), 1);
    EXPECT_EQ(error, "invalid server address \"" + server + ":" + port + "\"");
    std::shared_ptr<lode::db::PgConnection> connection;
    EXPECT_EQ(vkadmin::OpenPGConnection(e, connection).EMessage, "invalid server address \"" + server + "\"");
    EXPECT_EQ(connection, nullptr);
    const std::string dump = (root_ / "d.sql").string();
    EXPECT_EQ(vkadmin::TVKPGUtilsExecute::CreateDBDump(e, "", dump).EMessage,
              "invalid server address \"" + server + "\"");
    // The refusal comes before pg_dump is started, so no dump file is left behind.
    EXPECT_FALSE(std::filesystem::exists(dump));
  }
}

}  // namespace

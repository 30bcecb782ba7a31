// Logins the server refuses before the engine is asked for a session: a server value that
// is not a TCP host, credentials too long to be real, members that are not UTF-8 or hold a
// NUL. The fake engine's record shows whether the engine was called.
#include <gtest/gtest.h>
#include <json/json.h>
#include <web/log.h>

#include <filesystem>
#include <string>

#include "Models/SessionList.h"
#include "lodegate/test/fake_engine.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;
using lodegate::test::Reply;

namespace {

const std::string kRefused = "неверный логин или пароль";
const std::string kMalformed = "The request body does not match schema, check wiki.";
const std::string kEngineCalled = "GetConnector;ConnectDB;";

class LoginRefusal : public lodegate::test::FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    Start();
  }

  Reply Login(const Json::Value& credentials) { return LoginWithBody(lodegate::test::WriteJson(credentials)); }
  // A body written by hand, for bytes a JSON writer would not let through.
  Reply LoginWithBody(const std::string& body) {
    engine_.ClearCalls();
    listedBefore_ = Models::SessionList::Size();
    filesBefore_ = SessionFiles();
    return NewClient().Send("POST", "/auth", body);
  }

  size_t SessionFiles() const {
    size_t n = 0;
    if (fs::is_directory(dir() / "sessions"))
      for (const auto& entry : fs::directory_iterator(dir() / "sessions")) n += entry.path().extension() == ".json";
    return n;
  }
  // Refused with the login's refusal text, the engine never asked, nothing listed or written.
  void ExpectRefusedBeforeTheEngine(const Reply& r) {
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.json["message"].asString(), kRefused);
    EXPECT_EQ(EngineCalls(), "");
    EXPECT_EQ(Models::SessionList::Size(), listedBefore_);
    EXPECT_EQ(SessionFiles(), filesBefore_);
  }

  std::string EngineCalls() const { return engine_.Calls(); }

 private:
  lodegate::test::FakeEngineControl engine_;
  size_t listedBefore_ = 0, filesBefore_ = 0;
};

TEST_F(LoginRefusal, OnlyTcpHostsAreServers) {
  for (const char* server : {"localhost", "127.0.0.1:5432", "[::1]:5432", "db-1.example"}) {
    SCOPED_TRACE(server);
    Json::Value credentials = Credentials();
    credentials["server"] = server;
    const Reply r = Login(credentials);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(EngineCalls(), kEngineCalled);
  }

  web::LogCapture log;
  const std::string refused[] = {
      "/var/run/postgresql",  // a socket folder: local connections the cluster may trust
      "/tmp:5432",
      "@lode",  // libpq's abstract socket
      "",  // libpq's default socket
      "   ",
      "db.local,127.0.0.1",  // a list of hosts
      "host=127.0.0.1",
      "dbname=postgres",
      "db.local dbname=postgres",
      "db.local:0",
      "db.local:70000",
      "db\nlocal",
      "db.local ",  // blanks around the host, as blanks inside it
      "db.local\t",
      " db.local",
      "\tdb.local",
      "127.0.0.1:5432 ",
      "[::1]:5432\t",
      std::string(256, 'a'),
      "0.0.0.0",  // the unspecified address: a host's "any" address, no server
      "[::]:5432",
  };
  for (const std::string& server : refused) {
    SCOPED_TRACE(server);
    Json::Value credentials = Credentials();
    credentials["server"] = server;
    ExpectRefusedBeforeTheEngine(Login(credentials));
  }
  EXPECT_TRUE(log.contains("Login refused before connecting: the server /var/run/postgresql is not a host name"));
  for (const char* unspecified : {"0.0.0.0", "[::]:5432"})
    EXPECT_TRUE(log.contains("Login refused before connecting: the server " + std::string(unspecified) +
                             " is the unspecified address, a host's \"any\" address and no server to connect to"))
        << unspecified;
}

TEST_F(LoginRefusal, CredentialsBeyondTheirBoundsNeverReachTheEngine) {
  web::LogCapture log;
  struct Case {
    const char* member;
    size_t bytes;
    bool reachesTheEngine;
  } cases[] = {
      {"user", 63, true},     {"user", 64, false},     {"database", 63, true},   {"database", 64, false},
      {"passwd", 1024, true}, {"passwd", 1025, false}, {"user", 1000000, false}, {"passwd", 1000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " of " + std::to_string(c.bytes) + " bytes");
    Json::Value credentials = Credentials();
    credentials[c.member] = std::string(c.bytes, 'x');
    const Reply r = Login(credentials);
    if (c.reachesTheEngine) {
      EXPECT_EQ(EngineCalls(), kEngineCalled);
      // The fake engine takes any user and database; only "secret" opens it.
      EXPECT_EQ(r.status, std::string(c.member) == "passwd" ? 401 : 200) << r.body;
    } else {
      ExpectRefusedBeforeTheEngine(r);
    }
  }
  // The megabyte user name is not logged whole.
  for (const std::string& line : log.lines()) EXPECT_LT(line.size(), 4096u);
}

TEST_F(LoginRefusal, MembersThatAreNotUtf8OrHoldANulAreMalformed) {
  const std::string members[] = {"user", "passwd", "server", "database"};
  const std::string values[] = {
      "\xff\xfe",  // never UTF-8
      "\xc0\xaf",  // an overlong "/"
      "ab\xed\xa0\x80",  // a surrogate
      "\\u0000",  // a NUL
      "secret\\u0000junk",  // a NUL that would cut the password short
      "db.local\\u0000:5432",
  };
  for (const std::string& member : members) {
    for (const std::string& value : values) {
      SCOPED_TRACE(member + " = " + value);
      std::string body = "{";
      for (const std::string& m : members) {
        const std::string v = m == member ? value : Credentials()[m].asString();
        body += (m == members[0] ? "\"" : ",\"") + m + "\":\"" + v + "\"";
      }
      body += "}";
      const Reply r = LoginWithBody(body);
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.json["status"].asString(), "422");
      EXPECT_EQ(r.json["message"].asString(), kMalformed);
      EXPECT_EQ(EngineCalls(), "");
    }
  }
  EXPECT_EQ(Models::SessionList::Size(), 0u);
}

}  // namespace

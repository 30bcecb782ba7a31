// Logins over HTTP against the real engine and a database of the test cluster: login,
// lookup by cookie and by header, logout, refusals, the session limit, expiry, restart with
// reloaded session files, concurrency, directory login, "/server_info" and GET "/auth".
#include <gtest/gtest.h>
#include <json/json.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <libpq-fe.h>
#include <lode/test/pg.h>
#include <lode/test/pg_refusals.h>
#include <web/app.h>
#include <web/log.h>

#include "Components/Constants.h"
#include "Components/Util/Util.h"
#include "Models/ActiveDirectory.h"
#include "Models/LoginDelay.h"
#include "Models/LoginGate.h"
#include "Models/ServerGate.h"
#include "Models/ServerKey.h"
#include "Models/Session.h"
#include "Models/SessionFile.h"
#include "Models/SessionList.h"
#include "lodegate/test/black_hole.h"
#include "lodegate/test/files.h"
#include "lodegate/test/forwarder.h"
#include "lodegate/test/from_address.h"
#include "lodegate/test/name_table.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;
using lodegate::test::Client;
using lodegate::test::ModeOf;
using lodegate::test::NewSessionId;
using lodegate::test::ParseJson;
using lodegate::test::ReadFile;
using lodegate::test::Reply;

namespace {

const std::string kSuccess = "успешная авторизация";
const std::string kRefused = "неверный логин или пароль";

std::string NewId() { return NewSessionId(); }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Concurrency seen by the test route: per login, how many requests ran its handler at once.
std::mutex gInsideMutex;
std::map<std::string, int> gInside, gMostInside;

void HeldHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  const Models::SessionPtr session = Models::GeoSession(req);
  const std::string id = session ? session->getId() : "";
  {
    std::lock_guard lock(gInsideMutex);
    gMostInside[id] = std::max(gMostInside[id], ++gInside[id]);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  {
    std::lock_guard lock(gInsideMutex);
    --gInside[id];
  }
  callback(web::HttpResponse::newHttpResponse());
}

class AuthTest : public lodegate::test::EngineTest {
 protected:
  static void SetUpTestSuite() {
    web::app().registerHandler("/test/held", &HeldHandler,
                               {web::Get, Constants::Filter::kDebug, Constants::Filter::kCommon});
  }

  void TearDown() override {
    EngineTest::TearDown();
    Models::InitActiveDirectory(false);
    unsetenv("WARDLOCK_SETTINGS");
  }

  // A start-up of the server with these "app"/"max_connections" and "custom_config".
  void Start(int64_t maxConnections = 100, Json::Value customConfig = Json::Value(Json::objectValue)) {
    Json::Value overrides(Json::objectValue);
    overrides["app"]["max_connections"] = Json::Int64(maxConnections);
    overrides["custom_config"] = customConfig;
    EngineTest::Start(overrides);
  }
};

TEST_F(AuthTest, LoginByCookieAndHeaderThenLogout) {
  lode::test::Exec(lode::test::SuperConnInfo(Database()),
                   "INSERT INTO users (userid, username, fullname) VALUES (4242, '" + lode::test::Server().user +
                       "', 'Test') ON CONFLICT DO NOTHING");
  web::LogCapture log;
  Start();
  Client client = NewClient();
  const Reply login = client.Login(GoodCredentials());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string id = login.json["session_id"].asString();
  EXPECT_EQ(login.json["message"].asString(), kSuccess);
  EXPECT_EQ(id, client.cookieValue());  // without a header the framework session id is taken
  EXPECT_EQ(login.header("Authorization"), id);
  EXPECT_TRUE(fs::is_regular_file(SessionFile(id)));

  const Reply byCookie = client.Send("GET", "/auth");
  ASSERT_EQ(byCookie.status, 200) << byCookie.body;
  EXPECT_EQ(byCookie.json["name"].asString(), lode::test::Server().user);
  EXPECT_EQ(byCookie.json["id"].asInt(), 4242);

  Client other = NewClient();
  other.authorization = id;
  const Reply byHeader = other.Send("GET", "/auth");
  EXPECT_EQ(byHeader.status, 200) << byHeader.body;
  EXPECT_EQ(byHeader.json["name"].asString(), lode::test::Server().user);

  // Ids compare without letter case, as UUIDs do: the same id in capitals finds the session.
  Client shouting = NewClient();
  shouting.authorization = Upper(id);
  const Reply upper = shouting.Send("GET", "/auth");
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(upper.json["name"].asString(), lode::test::Server().user);
  EXPECT_EQ(NewClient().Send("GET", "/auth").status, 401);

  const Reply logout = client.Send("DELETE", "/auth");
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.json["status"].asString(), "OK");
  EXPECT_EQ(logout.json["message"].asString(), "exit");
  EXPECT_FALSE(fs::exists(SessionFile(id)));
  EXPECT_EQ(other.Send("GET", "/auth").status, 401);
  EXPECT_EQ(client.Send("GET", "/auth").status, 401);
  EXPECT_EQ(client.Send("DELETE", "/auth").status, 200);  // no session: still 200

  // Neither the password nor a whole session id reaches the log.
  EXPECT_TRUE(log.contains("Session " + id.substr(0, 8) + "... added."));
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(lode::test::Server().password), std::string::npos) << line;
    EXPECT_EQ(line.find(id), std::string::npos) << line;
  }
}

TEST_F(AuthTest, RefusedLoginDoesNotShadowTheNextOne) {
  Start();
  Client client = NewClient();
  client.authorization = NewId();
  const Reply refused = client.Login(Credentials(lode::test::Server().user, "wrong password"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json["message"].asString(), kRefused);
  EXPECT_FALSE(refused.json.isMember("session_id"));
  EXPECT_EQ(refused.header("Authorization"), "");
  EXPECT_FALSE(fs::exists(SessionFile(client.authorization)));
  EXPECT_EQ(Models::SessionList::Size(), 0u);

  ASSERT_EQ(client.Login(GoodCredentials()).status, 200);
  client.forgetCookie();
  EXPECT_EQ(client.Send("GET", "/auth").status, 200);
  EXPECT_EQ(Models::SessionList::Size(), 1u);
}

TEST_F(AuthTest, AnIdLiveForAnotherLoginIsNotTaken) {
  const std::string second = "lodegate_second_" + std::to_string(getpid());
  lode::test::Exec(lode::test::SuperConnInfo(Database()), "DROP ROLE IF EXISTS " + second + "; CREATE ROLE " + second +
                                                              " LOGIN PASSWORD 'second pw' IN ROLE role_verkant");
  Start();

  // Another login sending a live id gets a fresh one; the first keeps its session.
  const std::string id = NewId();
  Client first = NewClient(), later = NewClient();
  first.authorization = later.authorization = id;
  ASSERT_EQ(first.Login(GoodCredentials()).status, 200);
  const Reply taken = later.Login(Credentials(second, "second pw"));
  ASSERT_EQ(taken.status, 200) << taken.body;
  const std::string fresh = taken.json["session_id"].asString();
  EXPECT_NE(fresh, id);
  EXPECT_TRUE(Util::IsUUID(fresh)) << fresh;
  EXPECT_EQ(taken.header("Authorization"), fresh);
  EXPECT_EQ(Models::SessionList::Size(), 2u);
  Client reader = NewClient();
  reader.authorization = id;
  EXPECT_EQ(reader.Send("GET", "/auth").json["name"].asString(), lode::test::Server().user);
  reader.authorization = fresh;
  EXPECT_EQ(reader.Send("GET", "/auth").json["name"].asString(), second);
  first.forgetCookie();
  EXPECT_EQ(first.Send("GET", "/auth").json["name"].asString(), lode::test::Server().user);

  // The same login again with its id: it keeps the id and replaces its session.
  Client again = NewClient();
  again.authorization = id;
  const Reply relogin = again.Login(GoodCredentials());
  ASSERT_EQ(relogin.status, 200) << relogin.body;
  EXPECT_EQ(relogin.json["session_id"].asString(), id);
  EXPECT_EQ(Models::SessionList::Size(), 2u);
  EXPECT_EQ(first.Send("GET", "/auth").json["name"].asString(), lode::test::Server().user);

  // One framework session, two logins without a header: the id is the client's own, and
  // the reference follows the later login.
  Client cookieOnly = NewClient();
  ASSERT_EQ(cookieOnly.Login(GoodCredentials()).status, 200);
  const Reply cookieLater = cookieOnly.Login(Credentials(second, "second pw"));
  EXPECT_EQ(cookieLater.json["session_id"].asString(), cookieOnly.cookieValue());
  EXPECT_EQ(cookieOnly.Send("GET", "/auth").json["name"].asString(), second);
  EXPECT_EQ(Models::SessionList::Size(), 3u);

  Models::SessionList::Clear();
  lode::test::Exec(lode::test::SuperConnInfo(Database()), "DROP ROLE " + second);
}

// An id others could guess or copy is never taken: the login answers a fresh random id, and
// the id sent finds no session for anyone. A random (version 4) id of the client's own is
// kept, in lower case.
TEST_F(AuthTest, GuessableIdsAreNotTaken) {
  Start();
  const struct {
    std::string id;
    bool guessable;
  } cases[] = {
      {"00000000-0000-0000-0000-000000000000", true},
      {"11111111-1111-1111-1111-111111111111", true},
      {"AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA", true},
      {"aaaaaaaa-AAAA-bbbb-BBBB-cccccccccccc", true},  // letter case makes no other digit
      {"01234501-2345-4012-8345-012345012345", true},  // version 4 and its variant, 7 distinct digits
      {"01234567-0123-4567-8123-456701234567", false},  // 9
      // Examples printed in documentation: a time-based one, one of the version-4 form and
      // one of no version at all.
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"550e8400-e29b-41d4-a716-446655440000", true},
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"3FA85F64-5717-4562-B3FC-2C963F66AFA6", true},
      // Other versions and variants.
      {"c232ab00-9414-11ec-b3c8-9f6bdeced846", true},  // 1: time and node
      {"a3bb189e-8bf9-3888-9912-ace4e6543002", true},  // 3: a name's hash
      {"8f2c1d3e-4b5a-4c6d-7e8f-9a0b1c2d3e4f", true},  // 4, but of the NCS variant
      {"8f2c1d3e-4b5a-4c6d-ce8f-9a0b1c2d3e4f", true},  // 4, but of Microsoft's variant
      {"8f2c1d3e-4b5a-4c6d-9e8f-9a0b1c2d3e4f", false},  // an honest client's random id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Client client = NewClient();
    client.authorization = c.id;
    const Reply login = client.Login(GoodCredentials());
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string given = login.json["session_id"].asString();
    EXPECT_EQ(login.header("Authorization"), given);
    client.forgetCookie();
    client.authorization = given;
    EXPECT_EQ(client.Send("GET", "/auth").status, 200);

    Client guesser = NewClient();
    guesser.authorization = c.id;
    if (c.guessable) {
      EXPECT_FALSE(Models::SameSessionId(given, c.id));
      EXPECT_TRUE(Util::IsUUID(given)) << given;
      EXPECT_TRUE(Models::IsRandomSessionId(given)) << given;
      EXPECT_EQ(guesser.Send("GET", "/auth").status, 401);
      EXPECT_FALSE(fs::exists(SessionFile(c.id)));
      EXPECT_FALSE(fs::exists(SessionFile(Models::LowerCaseId(c.id))));
    } else {
      EXPECT_EQ(given, c.id);
      EXPECT_EQ(guesser.Send("GET", "/auth").status, 200);
    }
  }
}

// Ids compare without letter case: another login's live id in other letters is no id of a
// new session's own, while the same login's own id in capitals is its own.
TEST_F(AuthTest, AnIdInOtherLettersIsTheSameId) {
  const std::string second = "lodegate_letters_" + std::to_string(getpid());
  lode::test::Exec(lode::test::SuperConnInfo(Database()), "DROP ROLE IF EXISTS " + second + "; CREATE ROLE " + second +
                                                              " LOGIN PASSWORD 'second pw' IN ROLE role_verkant");
  Start();
  const std::string id = NewId();
  Client first = NewClient();
  first.authorization = id;
  ASSERT_EQ(first.Login(GoodCredentials()).status, 200);

  // Another login sends the live id in capitals: it gets a fresh id, the first keeps its own.
  Client other = NewClient();
  other.authorization = Upper(id);
  const Reply taken = other.Login(Credentials(second, "second pw"));
  ASSERT_EQ(taken.status, 200) << taken.body;
  const std::string fresh = taken.json["session_id"].asString();
  EXPECT_FALSE(Models::SameSessionId(fresh, id)) << fresh;
  EXPECT_EQ(Models::SessionList::Size(), 2u);
  Client reader = NewClient();
  for (const std::string& sent : {id, Upper(id)}) {
    reader.authorization = sent;
    EXPECT_EQ(reader.Send("GET", "/auth").json["name"].asString(), lode::test::Server().user) << sent;
  }
  reader.authorization = fresh;
  EXPECT_EQ(reader.Send("GET", "/auth").json["name"].asString(), second);

  // An honest client's own random id in capitals is kept, written in lower case; the same
  // login again with it in other letters replaces its session.
  const std::string own = Upper(NewId());
  Client honest = NewClient();
  honest.authorization = own;
  const Reply kept = honest.Login(Credentials(second, "second pw"));
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json["session_id"].asString(), Models::LowerCaseId(own));
  EXPECT_TRUE(fs::is_regular_file(SessionFile(Models::LowerCaseId(own))));
  honest.authorization = Models::LowerCaseId(own);
  EXPECT_EQ(honest.Login(Credentials(second, "second pw")).json["session_id"].asString(), Models::LowerCaseId(own));
  EXPECT_EQ(Models::SessionList::Size(), 3u);

  // A logout in capitals ends the session of the id, its file too.
  reader.forgetCookie();
  reader.authorization = Upper(id);
  EXPECT_EQ(reader.Send("DELETE", "/auth").status, 200);
  EXPECT_FALSE(fs::exists(SessionFile(id)));
  first.forgetCookie();
  EXPECT_EQ(first.Send("GET", "/auth").status, 401);
  EXPECT_EQ(Models::SessionList::Size(), 2u);

  Models::SessionList::Clear();
  lode::test::Exec(lode::test::SuperConnInfo(Database()), "DROP ROLE " + second);
}

// The file of an id belongs to the listed session of that id: a replaced session that ends
// late (expiry or logout running alongside the new login) must not delete the new file.
TEST_F(AuthTest, AReplacedSessionLeavesTheNewFileAlone) {
  Start();
  const auto& pg = lode::test::Server();
  const std::string id = NewId(), server = pg.host + ":" + std::to_string(pg.port);
  auto older = std::make_shared<Models::Session>(id, pg.user, pg.password, server, Database(), false);
  ASSERT_TRUE(older->isConnected());
  EXPECT_FALSE(fs::exists(SessionFile(id)));  // written only once listed
  Models::SessionList::Add(older);
  ASSERT_TRUE(fs::is_regular_file(SessionFile(id)));

  auto newer = std::make_shared<Models::Session>(id, pg.user, pg.password, server, Database(), false);
  Models::SessionList::Add(newer);
  EXPECT_TRUE(older->isRetired());
  older->remove();
  EXPECT_TRUE(fs::is_regular_file(SessionFile(id)));

  Models::SessionList::Remove(id);
  newer->remove();
  EXPECT_FALSE(fs::exists(SessionFile(id)));
}

TEST_F(AuthTest, MalformedLogins) {
  web::LogCapture log;
  Start();
  const std::string schema = "The request body does not match schema, check wiki.";
  Json::Value noDatabase = GoodCredentials();
  noDatabase.removeMember("database");
  Json::Value numberUser = GoodCredentials();
  numberUser["user"] = 5;
  struct Case {
    const char* what;
    std::string body;
    std::string contentType;
  };
  const Case cases[] = {
      {"no body", "", "application/json"},
      {"no database", Json::writeString(Json::StreamWriterBuilder(), noDatabase), "application/json"},
      {"user a number", Json::writeString(Json::StreamWriterBuilder(), numberUser), "application/json"},
      {"not JSON", "user=a", "application/json"},
      {"an array", "[1]", "application/json"},
      {"JSON sent as text", Json::writeString(Json::StreamWriterBuilder(), GoodCredentials()), "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = NewClient().Send("POST", "/auth", c.body, c.contentType);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.json["status"].asString(), "422");
    EXPECT_EQ(r.json["message"].asString(), schema);
  }

  // An "Authorization" value that is no session id is neither echoed nor logged.
  Client basic = NewClient();
  basic.authorization = "Basic dXNlcjpzZWNyZXRwYXNzd29yZA==";
  const Reply r = basic.Login(GoodCredentials());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json["message"].asString(), "session_id does not match UUID format: <not a UUID, 34 bytes>");
  EXPECT_EQ(basic.Send("GET", "/auth").status, 401);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("dXNlcjpz"), std::string::npos) << line;
  EXPECT_EQ(Models::SessionList::Size(), 0u);
}

// What a login may name as its server, through the real engine against the test cluster.
// Its local socket trusts every role: named as a server, it would let a client in as the
// superuser with any password.
TEST_F(AuthTest, OnlyTcpHostsAreServers) {
  Start();
  const auto& pg = lode::test::Server();
  const std::string port = std::to_string(pg.port);
  for (const std::string& server : {pg.host + ":" + port, "localhost:" + port}) {
    SCOPED_TRACE(server);
    Json::Value credentials = GoodCredentials();
    credentials["server"] = server;
    Client client = NewClient();
    client.authorization = NewId();
    EXPECT_EQ(client.Login(credentials).status, 200);
  }
  const size_t listed = Models::SessionList::Size();

  const std::string refused[] = {pg.socketDir + ":" + port,
                                 pg.socketDir,
                                 "@" + pg.socketDir,
                                 "",
                                 pg.host + ":" + port + "," + pg.host,
                                 "host=" + pg.socketDir + " port=" + port,
                                 "dbname=postgres",
                                 pg.host + ":0",
                                 pg.host + ":70000"};
  for (const std::string& server : refused) {
    for (const std::string& user : {pg.superuser, pg.user}) {
      SCOPED_TRACE(server + " as " + user);
      Json::Value credentials = Credentials(user, "not the password");
      credentials["server"] = server;
      const Reply r = NewClient().Login(credentials);
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_EQ(r.json["message"].asString(), kRefused);
    }
  }
  EXPECT_EQ(Models::SessionList::Size(), listed);
}

// The unspecified address names no server, in any spelling and by any name that resolves to it
// alone: a login naming it is refused as one naming no server, with the right password too,
// while one naming 127.0.0.1 beside it logs in. (Linux connects it to the local database, which
// would count as another server than 127.0.0.1: one user could keep 48 sessions where the bound is 16.)
TEST_F(AuthTest, TheUnspecifiedAddressIsNoServer) {
  const auto& pg = lode::test::Server();
  const std::string port = std::to_string(pg.port);
  const lodegate::test::NameTable names(lodegate::test::NameTable::Table{
      {"any4.test", {"0.0.0.0"}}, {"any6.test", {"::"}}, {"any-mapped.test", {"::ffff:0.0.0.0", "::"}}});
  Start();
  for (const std::string host :
       {"0.0.0.0", "0x0.0.0.0", "0", "[::]", "[::ffff:0:0]", "any4.test", "any6.test", "any-mapped.test"}) {
    SCOPED_TRACE(host);
    Json::Value credentials = GoodCredentials();
    credentials["server"] = host + ":" + port;
    const Reply r = NewClient().Login(credentials);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.json["message"].asString(), kRefused);
    EXPECT_EQ(NewClient().Login(GoodCredentials()).status, 200);
  }
}

// A database server's name moves to another address while a session is logged in by it, as in
// a failover: first the address of a forwarder in front of the database, then the database's
// own, the forwarder gone (a connect there is refused) or left with nobody behind it (a
// connection there is closed unanswered). The session's next request reaches the database at
// its new address within one connect bound, and so does the first login by the name after the
// move. (Going on to the forwarder's address, the request would get 500 and the login 401, a
// minute later too.)
TEST_F(AuthTest, ASessionAndTheNextLoginFollowTheirServersNameWhereItMoves) {
  const auto& pg = lode::test::Server();
  const auto port = static_cast<uint16_t>(pg.port);
  const struct {
    std::string name, was;
    bool leftBehind;
  } cases[] = {{"moving.test", "127.0.8.1", false}, {"moving-gone.test", "127.0.8.2", true}};
  lodegate::test::NameTable names(
      lodegate::test::NameTable::Table{{"moving.test", {"127.0.8.1"}}, {"moving-gone.test", {"127.0.8.2"}}});
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forwarder = std::make_unique<lodegate::test::Forwarder>(c.was, port, pg.host, port);
    Json::Value named = GoodCredentials();
    named["server"] = c.name + ":" + std::to_string(pg.port);
    Client session = NewClient();
    session.authorization = NewId();
    ASSERT_EQ(session.Login(named).status, 200);
    const int listed = session.Send("GET", "/projects").status;
    ASSERT_TRUE(listed == 200 || listed == 204) << listed;
    ASSERT_GE(forwarder->Accepted(), 1) << "the session did not go through the forwarder";

    names.Set(c.name, {pg.host});
    forwarder.reset();
    if (c.leftBehind) forwarder = std::make_unique<lodegate::test::Forwarder>(c.was, port, "127.0.8.99", port);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(session.Send("GET", "/projects").status, listed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, Models::kEngineConnectTimeout);
    Client next = NewClient();
    next.authorization = NewId();
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(next.Login(named).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, Models::kEngineConnectTimeout);
    EXPECT_EQ(next.Send("GET", "/projects").status, listed);
    if (c.leftBehind) {
      EXPECT_GE(forwarder->Accepted(), 1) << "nothing went to the old address";
    }
  }
}

// A name's database moves away from an address where connects now go nowhere (dropped, as a
// host gone from the network), and a connect finds it at its new address: a live session's
// request, or a login by the name. The next login by the name goes to the new address at once,
// counting against its server there; nothing looks the name up for it. (Going to the old
// address first would cost it 2 s, and the connection library would look the name up again for
// every login until the server looks it up again itself.)
TEST_F(AuthTest, ALoginAfterAConnectFoundItsNameMovedGoesToTheNewAddressAtOnce) {
  const auto& pg = lode::test::Server();
  const auto port = static_cast<uint16_t>(pg.port);
  const struct {
    std::string name, was;
    bool bySession;  // else by a login
  } cases[] = {{"moved-live.test", "127.0.8.3", true}, {"moved-login.test", "127.0.8.4", false}};
  lodegate::test::NameTable names(
      lodegate::test::NameTable::Table{{"moved-live.test", {"127.0.8.3"}}, {"moved-login.test", {"127.0.8.4"}}});
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string server = c.name + ":" + std::to_string(pg.port);
    auto forwarder = std::make_unique<lodegate::test::Forwarder>(c.was, port, pg.host, port);
    Json::Value named = GoodCredentials();
    named["server"] = server;
    Client session = NewClient();
    session.authorization = NewId();
    ASSERT_EQ(session.Login(named).status, 200);
    const int listed = session.Send("GET", "/projects").status;
    ASSERT_TRUE(listed == 200 || listed == 204) << listed;

    names.Set(c.name, {pg.host});
    forwarder.reset();
    const lodegate::test::DroppingAddress dropping(c.was, port);
    if (c.bySession) {
      EXPECT_EQ(session.Send("GET", "/projects").status, listed);
    } else {
      Client first = NewClient();
      first.authorization = NewId();
      EXPECT_EQ(first.Login(named).status, 200);
    }
    ASSERT_EQ(names.LookedUpElsewhere(c.name), 1) << "the connect did not look the name up again";
    EXPECT_EQ(Models::KnownServerKey(server), Models::ServerKey(pg.host + ":" + std::to_string(pg.port)));

    Client next = NewClient();
    next.authorization = NewId();
    EXPECT_EQ(next.Login(named).status, 200);
    EXPECT_EQ(next.Send("GET", "/projects").status, listed);
    EXPECT_EQ(names.LookedUpElsewhere(c.name), 1) << "the login went to the old address first";
  }
}

// The resolver cannot answer for a while (EAI_AGAIN) for a name that resolved, while its
// database stays where it was: a wrong password by the name has it looked up again, and the
// right passwords after it log in, the name keeping its address. A name never answered whose
// lookup fails is answered 503 with Retry-After, as a lookup that did not end, and is no failed
// login of the client; a name the resolver says does not exist, or whose name server refused it
// (EAI_FAIL), is a server that cannot be reached (401). (A failure kept as no address would send
// the logins by the name to the connection library's lookup, which fails too: 401 each, counted
// against the client. A refusal taken for a resolver that failed would let any client have its
// names answered 503, never a failed login.)
TEST_F(AuthTest, ANameKeepsItsAddressWhileTheResolverCannotAnswer) {
  const auto& pg = lode::test::Server();
  const std::string port = std::to_string(pg.port);
  lodegate::test::NameTable names(lodegate::test::NameTable::Table{{"flaky.test", {pg.host}}, {"gone.test", {}}});
  names.Unanswered("down.test");
  names.Fails("refused.test", EAI_FAIL);
  Start();
  Json::Value named = GoodCredentials();
  named["server"] = "flaky.test:" + port;
  ASSERT_EQ(NewClient().Login(named).status, 200);
  names.Unanswered("flaky.test");
  Models::AgeServerNameLookups(std::chrono::seconds(6));  // a failed login has it looked up again
  Json::Value wrong = Credentials(pg.user, "a wrong password");
  wrong["server"] = named["server"];
  EXPECT_EQ(NewClient().Login(wrong).status, 401);
  ASSERT_TRUE(lodegate::test::Eventually(
      [&] { return names.LookedUpByServer("flaky.test") == 2 && Models::HeldLookups().names == 0; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NewClient().Login(named).status, 200) << i;

  const struct {
    std::string host;
    int status;
    bool retryAfter;
    Models::LoginStanding standing;
  } cases[] = {{"down.test", 503, true, Models::LoginStanding::kClean},
               {"gone.test", 401, false, Models::LoginStanding::kFailing},
               {"refused.test", 401, false, Models::LoginStanding::kFailing}};
  int client = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string from = "127.0.2." + std::to_string(++client);
    Json::Value credentials = GoodCredentials();
    credentials["server"] = c.host + ":" + port;
    const Reply r = lodegate::test::LoginFrom(from, this->port(), credentials, NewId());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers.count("Retry-After") > 0, c.retryAfter);
    // Failing or clean is the client's own, whatever the server: no key is asked of the name.
    EXPECT_EQ(Models::LoginStandingOf(from, ""), c.standing);
  }
}

// A database server that cannot take a login now (here: the role has no connection free) is
// no refusal of the login: 503 with Retry-After, saying why, and no failed login of the client;
// a wrong password for the role is still refused and counted, and once the role has a
// connection free again its login goes through. (Answered 401 "wrong login or password", it
// would be counted against the client as if it had sent a wrong password.)
TEST_F(AuthTest, ADatabaseThatCannotTakeTheLoginNowRefusesNothing) {
  const std::string login = lode::test::NewLoginName("_one_at_a_time");
  lode::test::Exec(lode::test::SuperConnInfo(Database()),
                   "CREATE ROLE " + login + " LOGIN PASSWORD 'its pw' CONNECTION LIMIT 1 IN ROLE role_verkant");
  Start();
  const Json::Value credentials = Credentials(login, "its pw");
  const std::string first = NewId();
  ASSERT_EQ(lodegate::test::LoginFrom("127.0.3.1", port(), credentials, first).status, 200);

  const Reply busy = lodegate::test::LoginFrom("127.0.3.2", port(), credentials, NewId());
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.header("Retry-After"), "5");
  EXPECT_NE(busy.body.find("The login cannot be connected now"), std::string::npos) << busy.body;
  EXPECT_EQ(Models::LoginStandingOf("127.0.3.2", ""), Models::LoginStanding::kClean);
  const Reply wrong = lodegate::test::LoginFrom("127.0.3.3", port(), Credentials(login, "a wrong pw"), NewId());
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  EXPECT_EQ(Models::LoginStandingOf("127.0.3.3", ""), Models::LoginStanding::kFailing);

  Client owner = NewClient();
  owner.authorization = first;
  EXPECT_EQ(owner.Send("DELETE", "/auth").status, 200);
  // The role's one connection is free once the database has ended the session's backend.
  EXPECT_TRUE(lodegate::test::Eventually(
      [&] { return lodegate::test::LoginFrom("127.0.3.2", port(), credentials, NewId()).status == 200; }));
  EXPECT_EQ(Models::LoginStandingOf("127.0.3.2", ""), Models::LoginStanding::kClean);
}

// A database server that refuses logins before reading them, without a state, because it cannot
// start a process for them (a small server answering as such a postmaster does, to the SSL
// request), is no refusal of them either: each is answered 503 with Retry-After, and however
// many of them a client got, it is not slowed: its standing stays clean and its login with the
// right password right after goes through.
TEST_F(AuthTest, ADatabaseServerThatCannotStartAProcessForTheLoginRefusesNothing) {
  lode::test::BusyServer noProcess("127.0.0.1", 0, "", lode::test::kCannotForkText);
  Start();
  Json::Value credentials = GoodCredentials();
  credentials["server"] = "127.0.0.1:" + std::to_string(noProcess.port());
  for (int i = 0; i < 8; ++i) {
    const Reply busy = lodegate::test::LoginFrom("127.0.4.1", port(), credentials, NewId());
    EXPECT_EQ(busy.status, 503) << i << ": " << busy.body;
    EXPECT_EQ(busy.header("Retry-After"), "5");
    EXPECT_NE(busy.body.find("The login cannot be connected now"), std::string::npos) << busy.body;
  }
  EXPECT_EQ(Models::LoginStandingOf("127.0.4.1", ""), Models::LoginStanding::kClean);
  EXPECT_EQ(lodegate::test::LoginFrom("127.0.4.1", port(), GoodCredentials(), NewId()).status, 200);
  EXPECT_EQ(Models::LoginStandingOf("127.0.4.1", ""), Models::LoginStanding::kClean);
}

// The same from a real database server out of processes: a cluster of its own under a limit of
// processes, its connections held until it refuses one, where this machine can run one.
TEST_F(AuthTest, ADatabaseServerOutOfProcessesRefusesNoLogin) {
  if (const std::string why = lode::test::ProcessLimitedCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kProcesses = 12;
  lode::test::ProcessLimitedCluster cluster(kProcesses);
  const std::string conninfo = "host=" + cluster.host + " port=" + std::to_string(cluster.port) +
                               " dbname=postgres user=" + cluster.user + " password=" + cluster.password +
                               " connect_timeout=60";  // a refusal, never a loaded machine's wait
  std::vector<std::unique_ptr<PGconn, decltype(&PQfinish)>> held;
  std::string refused;
  while (refused.empty() && held.size() < kProcesses) {
    held.emplace_back(PQconnectdb(conninfo.c_str()), &PQfinish);
    if (PQstatus(held.back().get()) == CONNECTION_OK) continue;
    refused = PQerrorMessage(held.back().get());
    held.pop_back();
  }
  ASSERT_NE(refused, "") << held.size() << " connections were made under a limit of " << kProcesses << " processes";
  Start();
  Json::Value credentials = Credentials(cluster.user, cluster.password, "postgres");
  credentials["server"] = cluster.host + ":" + std::to_string(cluster.port);
  for (int i = 0; i < 3; ++i) {
    const Reply busy = lodegate::test::LoginFrom("127.0.4.2", port(), credentials, NewId());
    EXPECT_EQ(busy.status, 503) << i << ": " << busy.body;
    EXPECT_EQ(busy.header("Retry-After"), "5");
  }
  EXPECT_EQ(Models::LoginStandingOf("127.0.4.2", ""), Models::LoginStanding::kClean);
  EXPECT_EQ(lodegate::test::LoginFrom("127.0.4.2", port(), GoodCredentials(), NewId()).status, 200);
}

// Clients send logins naming more names than the server remembers, each a name the resolver
// fails for (their name servers answer SERVFAIL), after an honest login by a name that resolved
// and before the next: each of them is answered 503, and the honest name keeps its address, so
// that its logins are answered 200 while the resolver then fails for it too. (Pushed out by the
// flood, the honest name would have its logins answered 503 through the outage.)
TEST_F(AuthTest, AFloodOfNamesTheResolverFailsForLeavesAnHonestNameItsAddress) {
  const auto& pg = lode::test::Server();
  const std::string port = std::to_string(pg.port);
  lodegate::test::NameTable names(lodegate::test::NameTable::Table{{"honest.test", {pg.host}}});
  constexpr int kFlood = 4100;
  for (int i = 0; i < kFlood; ++i) names.Unanswered("flood-" + std::to_string(i) + ".test");
  Start();
  Json::Value honest = GoodCredentials();
  honest["server"] = "honest.test:" + port;
  ASSERT_EQ(NewClient().Login(honest).status, 200);

  constexpr int kClients = 4;  // one at a time each: none refused for a full lane
  std::vector<std::future<std::map<std::string, int>>> clients;
  for (int c = 0; c < kClients; ++c)
    clients.push_back(std::async(std::launch::async, [&, c] {
      std::map<std::string, int> answers;  // status and Retry-After
      for (int i = c; i < kFlood; i += kClients) {
        Json::Value credentials = GoodCredentials();
        credentials["server"] = "flood-" + std::to_string(i) + ".test:" + port;
        const Reply r =
            lodegate::test::LoginFrom("127.0.3." + std::to_string(c + 1), this->port(), credentials, NewId());
        ++answers[std::to_string(r.status) + (r.headers.count("Retry-After") ? " Retry-After" : "")];
      }
      return answers;
    }));
  std::map<std::string, int> answers;
  for (auto& client : clients)
    for (const auto& [answer, n] : client.get()) answers[answer] += n;
  EXPECT_EQ(answers, (std::map<std::string, int>{{"503 Retry-After", kFlood}}));
  EXPECT_EQ(names.LookedUpByServer("flood-0.test"), 1);
  EXPECT_EQ(names.LookedUpByServer("flood-" + std::to_string(kFlood - 1) + ".test"), 1);

  names.Unanswered("honest.test");
  Models::AgeServerNameLookups(std::chrono::minutes(2));  // its lookup again is due, and fails
  EXPECT_EQ(NewClient().Login(honest).status, 200);
  ASSERT_TRUE(lodegate::test::Eventually(
      [&] { return names.LookedUpByServer("honest.test") == 2 && Models::HeldLookups().names == 0; },
      std::chrono::seconds(30)));
  EXPECT_EQ(NewClient().Login(honest).status, 200);
}

// A NUL would cut the password short on its way to libpq: the right password followed by
// anything logged in.
TEST_F(AuthTest, CredentialsWithANulAreMalformed) {
  Start();
  const auto& pg = lode::test::Server();
  const std::string body = "{\"user\":\"" + pg.user + "\",\"passwd\":\"" + pg.password + "\\u0000junk\",\"server\":\"" +
                           pg.host + ":" + std::to_string(pg.port) + "\",\"database\":\"" + Database() + "\"}";
  const Reply r = NewClient().Send("POST", "/auth", body);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(r.json["message"].asString(), "The request body does not match schema, check wiki.");
  EXPECT_EQ(Models::SessionList::Size(), 0u);
}

// A login that waits for a database that does not answer holds no I/O thread.
TEST_F(AuthTest, ALoginWaitingForItsDatabaseHoldsNoIoThread) {
  Json::Value overrides;
  overrides["app"]["number_of_threads"] = 1;
  EngineTest::Start(overrides);
  lodegate::test::BlackHole blackHole;
  Json::Value credentials = GoodCredentials();
  credentials["server"] = blackHole.server();
  web::LogCapture log;
  auto login = std::async(std::launch::async, [&] { return NewClient().Login(credentials).status; });
  ASSERT_TRUE(lodegate::test::Eventually([&] { return log.contains("---AUTH REQUEST RECEIVED---"); }));

  EXPECT_TRUE(lodegate::test::AnswersServerInfo(port())) << "no answer while a login waited for its database";
  EXPECT_EQ(login.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  blackHole.Close();  // the waiting connection is reset
  EXPECT_EQ(login.get(), 401);
}

// Concurrent logins cannot overrun the limit: the check and the listing are one step.
TEST_F(AuthTest, ConcurrentLoginsKeepTheLimit) {
  Json::Value overrides;
  overrides["app"]["number_of_threads"] = 8;
  overrides["app"]["max_connections"] = 10;
  EngineTest::Start(overrides);
  std::atomic<int> accepted{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Client client = NewClient();
        client.authorization = NewId();
        const int status = client.Login(GoodCredentials()).status;
        (status == 200 ? accepted : status == 429 ? refused : other)++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(accepted, 11);  // "more sessions than the limit" refuses: limit + 1 fit
  EXPECT_EQ(Models::SessionList::Size(), 11u);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir() / "sessions")) files += entry.path().extension() == ".json";
  EXPECT_EQ(files, 11u);
}

TEST_F(AuthTest, SessionLimit) {
  struct Case {
    int64_t maxConnections;
    int accepted;  // logins accepted before the first 429
  };
  // A negative limit reads as a huge unsigned one: no limit.
  for (const Case c : {Case{0, 1}, Case{2, 3}, Case{-1, 6}}) {
    SCOPED_TRACE(c.maxConnections);
    Start(c.maxConnections);
    for (int i = 0; i < 6; ++i) {
      Client client = NewClient();
      client.authorization = NewId();
      const Reply r = client.Login(GoodCredentials());
      if (i < c.accepted) {
        EXPECT_EQ(r.status, 200) << i;
      } else {
        EXPECT_EQ(r.status, 429) << i;
        EXPECT_EQ(r.json["status"].asString(), "429");
        EXPECT_EQ(r.json["message"].asString(), "Too many connections");
        break;
      }
    }
    Stop();
    fs::remove_all(dir() / "sessions");
  }
}

TEST_F(AuthTest, SessionsExpire) {
  Start();
  Models::SetSessionLifetime(2);
  Client idle = NewClient(), active = NewClient();
  idle.authorization = NewId();
  active.authorization = NewId();
  ASSERT_EQ(idle.Login(GoodCredentials()).status, 200);
  ASSERT_EQ(active.Login(GoodCredentials()).status, 200);
  idle.forgetCookie();
  active.forgetCookie();
  EXPECT_EQ(active.Send("GET", "/auth").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));

  // A request finds its session expired, without any login in between; so does the cookie.
  EXPECT_EQ(active.Send("GET", "/auth").status, 401);
  EXPECT_FALSE(fs::exists(SessionFile(active.authorization)));
  // The next login removes the other old session with its file.
  Client next = NewClient();
  ASSERT_EQ(next.Login(GoodCredentials()).status, 200);
  EXPECT_FALSE(fs::exists(SessionFile(idle.authorization)));
  EXPECT_EQ(Models::SessionList::Size(), 1u);
}

TEST_F(AuthTest, RestartReloadsSessionFiles) {
  web::LogCapture log;
  Start();
  Client client = NewClient();
  client.authorization = NewId();
  const std::string id = client.authorization;
  ASSERT_EQ(client.Login(GoodCredentials()).status, 200);
  const int64_t loginTime = Models::SessionList::Find(id)->getTimestamp();

  const fs::path folder = dir() / "sessions";
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(SessionFile(id)), 0600u);
  EXPECT_EQ(ModeOf(folder / ".key"), 0600u);
  const std::string text = ReadFile(SessionFile(id));
  EXPECT_EQ(text.find(lode::test::Server().password), std::string::npos) << text;
  EXPECT_EQ(ParseJson(text)["passwd"].asString(), "");

  // Beside it: an older server's clear file, one without a login time, one damaged, and
  // entries that are no session files at all.
  const std::string clear = NewId(), noTime = NewId(), damaged = NewId(), folderId = NewId();
  Json::Value legacy = GoodCredentials();
  legacy["timestamp"] = Json::Int64(Models::Now());
  std::ofstream(SessionFile(clear)) << Json::writeString(Json::StreamWriterBuilder(), legacy);
  legacy.removeMember("timestamp");
  std::ofstream(SessionFile(noTime)) << Json::writeString(Json::StreamWriterBuilder(), legacy);
  std::ofstream(SessionFile(damaged)) << "{\"user\": ";
  fs::create_directory(SessionFile(folderId));
  fs::copy_file(SessionFile(id), folder / (id + ".json.bak"));
  fs::copy_file(SessionFile(id), folder / "a.json");
  std::ofstream(folder / "a.txt") << "x";
  fs::create_symlink(SessionFile(id), SessionFile(NewId()));

  Restart();
  EXPECT_EQ(Models::SessionList::Size(), 2u);  // id and clear
  client = NewClient();  // the restarted server listens elsewhere
  client.authorization = id;
  EXPECT_EQ(client.Send("GET", "/auth").status, 200);
  // Memory keeps the login time; the file holds the time of the reload.
  EXPECT_EQ(Models::SessionList::Find(id)->getTimestamp(), loginTime);
  EXPECT_GE(ParseJson(ReadFile(SessionFile(id)))["timestamp"].asInt64(), loginTime);

  Client legacyClient = NewClient();
  legacyClient.authorization = clear;
  EXPECT_EQ(legacyClient.Send("GET", "/auth").status, 200);
  const std::string rewritten = ReadFile(SessionFile(clear));
  EXPECT_EQ(rewritten.find(lode::test::Server().password), std::string::npos) << rewritten;
  EXPECT_TRUE(ParseJson(rewritten)["passwd_enc"].isString());
  EXPECT_EQ(ModeOf(SessionFile(clear)), 0600u);

  // Login time 0: expired at once, with its file.
  EXPECT_FALSE(fs::exists(SessionFile(noTime)));
  Client expired = NewClient();
  expired.authorization = noTime;
  EXPECT_EQ(expired.Send("GET", "/auth").status, 401);
  EXPECT_TRUE(fs::exists(SessionFile(damaged)));  // skipped, left for the administrator
  EXPECT_TRUE(log.contains("is not a session file"));
}

// A stored session whose database never answers costs the start nothing: it reconnects
// in the background while the server serves, and only its own requests wait for it.
TEST_F(AuthTest, AStoredSessionWhoseDatabaseNeverAnswersHoldsUpOnlyItself) {
  Start();
  const std::string goodId = NewId();
  {
    Client login = NewClient();
    login.authorization = goodId;
    ASSERT_EQ(login.Login(GoodCredentials()).status, 200);
  }
  lodegate::test::BlackHole blackHole;
  const std::string stuck = NewId();
  Models::SessionFile::Content stored;
  stored.user = lode::test::Server().user;
  stored.passwd = lode::test::Server().password;
  stored.server = blackHole.server();
  stored.database = Database();
  stored.timestamp = Models::Now();
  ASSERT_TRUE(Models::SessionFile::Write(stuck, stored));

  Restart();
  EXPECT_TRUE(lodegate::test::AnswersServerInfo(port()));
  Client good = NewClient();  // the restarted server listens elsewhere
  good.authorization = goodId;
  EXPECT_EQ(good.Send("GET", "/auth").status, 200);

  auto waiting = std::async(std::launch::async, [&] {
    Client c = NewClient();
    c.authorization = stuck;
    return c.Send("GET", "/auth").status;
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the request did not wait for its session to reconnect";
  EXPECT_EQ(good.Send("GET", "/auth").status, 200);
  blackHole.Close();  // the reconnection fails now
  EXPECT_EQ(waiting.get(), 401);
}

TEST_F(AuthTest, RefusedSchemaVersion) {
  web::LogCapture log;
  const std::string old = lode::test::CreateDatabase();
  lode::test::Exec(lode::test::SuperConnInfo(old),
                   "DELETE FROM versioninfo; INSERT INTO versioninfo (vers) VALUES (61)");
  Start();
  Client client = NewClient();
  const Reply r = client.Login(Credentials(lode::test::Server().user, lode::test::Server().password, old));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json["message"].asString(), kRefused);
  EXPECT_FALSE(fs::exists(dir() / "sessions"));  // no file, not even the folder
  bool warned = false;
  for (const std::string& line : log.lines())
    warned |= line.find(" WARN ") != std::string::npos && line.find("Version") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(AuthTest, ParallelRequests) {
  Start();
  constexpr int kThreads = 8, kRounds = 10;

  // One login used by many connections: every request answered, one at a time inside.
  Client owner = NewClient();
  owner.authorization = NewId();
  ASSERT_EQ(owner.Login(GoodCredentials()).status, 200);
  gMostInside.clear();
  std::atomic<int> failures{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        Client c = NewClient();
        c.authorization = owner.authorization;
        for (int i = 0; i < kRounds; ++i) {
          failures += c.Send("GET", "/test/held").status != 200;
          failures += c.Send("GET", "/auth").status != 200;
        }
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(gMostInside[owner.authorization], 1);

  // Different logins side by side, and logins racing for one id.
  const std::string shared = NewId();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        Client c = NewClient();
        c.authorization = t % 2 ? NewId() : shared;
        const Reply login = c.Login(GoodCredentials());
        EXPECT_EQ(login.status, 200) << login.body;
        c.forgetCookie();
        for (int i = 0; i < kRounds; ++i) {
          const Reply r = c.Send("GET", "/auth");
          EXPECT_EQ(r.status, 200) << r.body;
        }
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Models::SessionList::Size(), 1u + kThreads / 2 + 1);
}

TEST_F(AuthTest, LogoutWhileRequestsRun) {
  Start();
  Client owner = NewClient();
  owner.authorization = NewId();
  ASSERT_EQ(owner.Login(GoodCredentials()).status, 200);
  owner.forgetCookie();

  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0}, answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      Client c = NewClient();
      c.authorization = owner.authorization;
      while (!stop) {
        const int status = c.Send("GET", t % 2 ? "/test/held" : "/auth").status;
        unexpected += status != 200 && status != 401;
        ++answered;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(owner.Send("DELETE", "/auth").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(owner.Send("GET", "/auth").status, 401);
  EXPECT_FALSE(fs::exists(SessionFile(owner.authorization)));
}

class DirectoryLoginTest : public AuthTest {
 protected:
  // The stand-in directory library reads its account from this file.
  void SetAccount(const std::string& user, const std::string& password) {
    fs::create_directories(dir());
    const fs::path settings = dir() / "Wardlock.json";
    Json::Value account(Json::objectValue);
    account["domain"] = "TEST";
    account["user"] = user;
    account["password"] = password;
    std::ofstream(settings) << Json::writeString(Json::StreamWriterBuilder(), account);
    chmod(settings.c_str(), 0600);
    setenv("WARDLOCK_SETTINGS", settings.c_str(), 1);
  }
};

TEST_F(DirectoryLoginTest, ConfiguredAccountLogsEveryClientIn) {
  const auto& pg = lode::test::Server();
  web::LogCapture log;
  SetAccount(pg.user, pg.password);
  Json::Value directory(Json::objectValue);
  directory["active_directory"] = true;
  Start(100, directory);
  EXPECT_TRUE(Models::IsActiveDirectory());
  EXPECT_TRUE(log.contains("[AD] OK " + pg.user));

  Json::Value body(Json::objectValue);
  body["server"] = pg.host + ":" + std::to_string(pg.port);
  body["database"] = Database();
  Client client = NewClient();
  client.authorization = NewId();
  ASSERT_EQ(client.Login(body).status, 200);
  // Body credentials do not count.
  Client other = NewClient();
  ASSERT_EQ(other.Login(Credentials("nobody", "nothing")).status, 200);
  client.forgetCookie();
  EXPECT_EQ(client.Send("GET", "/auth").json["name"].asString(), pg.user);
  EXPECT_TRUE(client.Send("GET", "/server_info").json["activeDirectory"].asBool());

  const std::string text = ReadFile(SessionFile(client.authorization));
  EXPECT_EQ(text.find(pg.password), std::string::npos) << text;
  EXPECT_TRUE(ParseJson(text)["directory_login"].asBool());
  EXPECT_FALSE(ParseJson(text).isMember("passwd_enc"));

  // A restart logs the session in again with the directory account.
  Restart();
  Client again = NewClient();
  again.authorization = client.authorization;
  EXPECT_EQ(again.Send("GET", "/auth").status, 200);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find(pg.password), std::string::npos) << line;
}

TEST_F(DirectoryLoginTest, WithoutAccountTheBodyCredentialsCount) {
  web::LogCapture log;
  setenv("WARDLOCK_SETTINGS", (dir() / "missing.json").c_str(), 1);
  Json::Value directory(Json::objectValue);
  directory["active_directory"] = true;
  Start(100, directory);
  EXPECT_FALSE(Models::IsActiveDirectory());
  EXPECT_TRUE(log.contains("[AD] FLASE Учётная запись каталога не настроена"));
  EXPECT_TRUE(NewClient().Send("GET", "/server_info").json["activeDirectory"].asBool());  // as configured

  EXPECT_EQ(NewClient().Login(GoodCredentials()).status, 200);
  Json::Value onlyPlace = GoodCredentials();
  onlyPlace.removeMember("user");
  onlyPlace.removeMember("passwd");
  EXPECT_EQ(NewClient().Login(onlyPlace).status, 422);
}

TEST_F(DirectoryLoginTest, SwitchedOffNeverAsksTheLibrary) {
  web::LogCapture log;
  SetAccount(lode::test::Server().user, lode::test::Server().password);
  EXPECT_FALSE(Models::InitActiveDirectory(false));
  EXPECT_FALSE(Models::IsActiveDirectory());
  EXPECT_EQ(Models::GetDomainUser(), "");
  EXPECT_FALSE(log.contains("[AD]"));
}

TEST_F(AuthTest, ServerInfo) {
  Json::Value custom(Json::objectValue);
  custom["enable_table_auto_clear"] = true;
  Start(100, custom);
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "Etc/GMT-3", 1);
  Client client = NewClient();
  const Reply r = client.Send("GET", "/server_info", "", "");
  if (oldTz)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");

  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["version"].asString(), Constants::kServerVersion);
  EXPECT_EQ(r.json["lodebasedll"].asInt(), 250711);
  EXPECT_EQ(r.json["hostIp"].asString(), "127.0.0.1");
  EXPECT_FALSE(r.json["hostName"].asString().empty());
  EXPECT_EQ(r.json["osName"].asString().rfind("Linux ", 0), 0u) << r.json["osName"].asString();
  EXPECT_NEAR(static_cast<double>(r.json["currentTime"].asUInt64()), static_cast<double>(Models::Now()), 5.0);
  const std::string text = r.json["currentTimeText"].asString();
  ASSERT_GE(text.size(), 8u);
  EXPECT_EQ(text.substr(text.size() - 8), "UTC+0300") << text;
  EXPECT_EQ(text.size(), std::string("2025-08-11 14:03:07 UTC+0300").size()) << text;
  EXPECT_TRUE(r.json["allowDeletionWithoutClearing"].asBool());
  EXPECT_FALSE(r.json["activeDirectory"].asBool());
}

}  // namespace

// Sessions re-created from their files against the fake engine, which logs in with the
// password "secret" only.
#include <gtest/gtest.h>
#include <json/json.h>
#include <web/log.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "Components/DB/Connector.h"
#include "Models/Session.h"
#include "Models/SessionFile.h"
#include "Models/SessionList.h"
#include "lodegate/test/fake_engine.h"
#include "lodegate/test/files.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;

namespace {

class SessionReload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Components::DB::InitConnector(lodegate::test::FakeEnginePath(), {})); }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lodegate_reload_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Models::SetSessionDir(dir_.string() + "/");
  }
  void TearDown() override {
    Models::SessionList::Clear();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// An older server's file with the password in clear is written again with the password
// encrypted. A session whose reconnection fails keeps the file's own login time, so it
// expires when it would have; a reconnected one is written with the time of the reload.
TEST_F(SessionReload, ClearPasswordFilesAreRewrittenEncrypted) {
  struct Case {
    const char* passwd;
    bool connected;
  };
  const int64_t loginTime = Models::Now() - 3600;
  for (const Case c : {Case{"wrong", false}, Case{"secret", true}}) {
    SCOPED_TRACE(c.passwd);
    const std::string id = lodegate::test::NewSessionId();
    const fs::path file = dir_ / (id + ".json");
    Json::Value legacy(Json::objectValue);
    legacy["user"] = "geologist";
    legacy["passwd"] = c.passwd;
    legacy["server"] = "db.local";
    legacy["database"] = "mine";
    legacy["timestamp"] = Json::Int64(loginTime);
    std::ofstream(file) << lodegate::test::WriteJson(legacy);

    const int64_t reloadTime = Models::Now();
    const Models::SessionPtr session = Models::Session::load(id);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->isConnected());  // until it reconnects, once listed
    Models::SessionList::Add(session);
    session->reconnect();
    EXPECT_EQ(session->isConnected(), c.connected);
    EXPECT_EQ(session->getTimestamp(), loginTime);

    const Json::Value written = lodegate::test::ReadJsonFile(file);
    EXPECT_EQ(written["passwd"].asString(), "");
    EXPECT_TRUE(written["passwd_enc"].isString());
    if (c.connected)
      EXPECT_GE(written["timestamp"].asInt64(), reloadTime);
    else
      EXPECT_EQ(written["timestamp"].asInt64(), loginTime);
    const auto back = Models::SessionFile::Read(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->passwd, c.passwd);
    EXPECT_FALSE(back->clearPasswd);
  }
}

// A login's session is written once listed, outside the list's lock: another login of the
// same user may end it (past the login's bound) and remove its file in between. Its late
// write must not bring the file back, or the ended session would log in again at the next
// start; a write under way when it is ended finishes before the file is removed.
TEST_F(SessionReload, ASessionEndedBeforeItsWriteLeavesNoFile) {
  const std::string id = lodegate::test::NewSessionId();
  const auto session = std::make_shared<Models::Session>(id, "geologist", "secret", "127.0.0.1", "mine");
  ASSERT_TRUE(session->isConnected());
  const fs::path file = dir_ / (id + ".json");
  session->save();
  ASSERT_TRUE(fs::exists(file));
  session->retire();
  session->remove();
  EXPECT_FALSE(fs::exists(file));
  session->save();  // the listing login's write, come late
  EXPECT_FALSE(fs::exists(file)) << "an ended session's file was written again";
}

}  // namespace

namespace {

// Start-up with a session folder holding files it cannot read beside a good one: each is
// logged and skipped, the server starts and the good session works.
class StoredSessions : public lodegate::test::FakeEngineTest {};

TEST_F(StoredSessions, FilesThatCannotBeReadAreSkipped) {
  Start();
  const std::string good = lodegate::test::NewSessionId();
  ASSERT_TRUE(lodegate::test::StoreLogin(good, "secret"));
  const std::string fields =
      R"("passwd": "secret", "server": "db.local", "database": "mine", "timestamp": )" + std::to_string(Models::Now());
  const std::string unreadable[] = {
      std::string(5000, '[') + std::string(5000, ']'),  // nested too deep to parse
      R"({"user": )" + std::string(1001, '[') + std::string(1001, ']') + ", " + fields + "}",
      "{\"user\": \"\xff\xfe\", " + fields + "}",  // not UTF-8
      R"({"user": "geo\u0000logist", )" + fields + "}",  // a NUL
      R"({"user": ")" + std::string(300 * 1024, 'a') + "\", " + fields + "}",  // far larger than a session file
  };
  std::vector<std::string> ids;
  for (const std::string& text : unreadable) {
    ids.push_back(lodegate::test::NewSessionId());
    std::ofstream(SessionFile(ids.back())) << text;
  }

  web::LogCapture log;
  Restart();
  lodegate::test::Client client = NewClient();
  client.authorization = good;
  EXPECT_EQ(client.Send("GET", "/auth").status, 200);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    client.authorization = id;
    EXPECT_EQ(client.Send("GET", "/auth").status, 401);
    EXPECT_TRUE(fs::exists(SessionFile(id)));  // left for the administrator
  }
  EXPECT_TRUE(log.contains("is not a session file; skipped"));
  EXPECT_TRUE(log.contains("is larger than 65536 bytes; skipped"));
}

// The stored sessions reconnect side by side on threads the server owns: stopping the
// server waits for the reconnections under way, so none of them outlives it (each one
// rewrites its file while its session is still listed).
TEST_F(StoredSessions, ReconnectionsRunSideBySideAndEndWithTheServer) {
  Start();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(lodegate::test::NewSessionId());
    ASSERT_TRUE(lodegate::test::StoreLogin(ids.back(), "secret"));
  }
  const lodegate::test::FakeEngineControl engine;
  engine.ClearJournal();
  engine.Script(R"({"op": "ConnectDB", "sleep_ms": 500, "every": true})");

  const int64_t reload = Models::Now();
  Restart();
  Stop();
  engine.ClearScripts();
  EXPECT_EQ(engine.MaxConcurrent("ConnectDB"), 3);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_GE(lodegate::test::ReadJsonFile(SessionFile(id))["timestamp"].asInt64(), reload);
  }
}

}  // namespace

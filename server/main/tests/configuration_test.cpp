// Start-up in process on the fake engine: each key of the configuration reaching the
// setting it governs, and the reload of stored sessions stopping at the login limit.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Models/Session.h"
#include "Models/SessionList.h"
#include "lodegate/test/files.h"
#include "lodegate/test/server.h"

namespace fs = std::filesystem;
using lodegate::test::Client;
using lodegate::test::NewSessionId;
using lodegate::test::Reply;

namespace {

class Configuration : public lodegate::test::FakeEngineTest {
 protected:
  // A login under a new id; answers its status.
  int LogIn(const std::string& id) {
    Client client = NewClient();
    client.authorization = id;
    return client.Login(Credentials()).status;
  }
};

TEST_F(Configuration, SessionFolder) {
  struct Case {
    const char* what;
    Json::Value sessionDirPath;  // null: the key is left out
    std::string filePrefix;  // below dir(): the session file is <prefix><id>.json
  };
  const std::vector<Case> cases = {
      {"a folder", (dir() / "data").string() + "/", "data/"},
      {"a prefix without separator", (dir() / "s").string(), "s"},
      {"empty keeps the folder", "", "s"},
      {"missing keeps the folder", Json::Value(), "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value overrides;
    overrides["custom_config"]["session_dir_path"] = c.sessionDirPath;
    Start(overrides);
    const std::string id = NewSessionId();
    ASSERT_EQ(LogIn(id), 200);
    EXPECT_EQ(Models::GetSessionDir(), (dir() / c.filePrefix).string());
    EXPECT_TRUE(fs::is_regular_file(dir() / (c.filePrefix + id + ".json")));
    Stop();
  }
}

TEST_F(Configuration, SessionLifetimeInDays) {
  struct Case {
    Json::Value sessionTtl;  // null: the key is left out
    int64_t seconds;
  };
  const std::vector<Case> cases = {{Json::Value(), 864000}, {0, 86400}, {-3, 86400}, {1, 86400}, {2, 172800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessionTtl.toStyledString());
    Json::Value overrides;
    overrides["custom_config"]["session_ttl"] = c.sessionTtl;
    Start(overrides);
    EXPECT_EQ(Models::SessionLifetime(), c.seconds);
    Stop();
  }
}

// Only the database kind 2 is taken: the fake engine refuses every other kind, so a login
// shows the kind the server passes.
TEST_F(Configuration, DatabaseKindStaysPostgreSQL) {
  for (const Json::Value& kind : {Json::Value(3), Json::Value(0), Json::Value(2), Json::Value(Json::Int64(1) << 33)}) {
    SCOPED_TRACE(kind.toStyledString());
    Json::Value overrides;
    overrides["custom_config"]["geoconnector"] = kind;
    Start(overrides);
    EXPECT_EQ(Models::GetGeoConnector(), 2);
    EXPECT_EQ(LogIn(NewSessionId()), 200);
    Stop();
  }
}

TEST_F(Configuration, LoginLimit) {
  struct Case {
    const char* what;
    Json::Value maxConnections;  // null: the key is left out
    int accepted;  // logins accepted before the first 429
  };
  const std::vector<Case> cases = {
      {"missing reads as 0: one login", Json::Value(), 1},
      {"0", 0, 1},
      {"2: three logins", 2, 3},
      {"negative: no limit", -1, 6},
      {"very negative: no limit", -2147483647, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value overrides;
    overrides["app"]["max_connections"] = c.maxConnections;
    Start(overrides);
    int accepted = 0;
    for (int i = 0; i < 6; ++i) {
      const int status = LogIn(NewSessionId());
      if (status != 200) {
        EXPECT_EQ(status, 429);
        break;
      }
      ++accepted;
    }
    EXPECT_EQ(accepted, c.accepted);
    Stop();
    fs::remove_all(dir() / "sessions");
  }
}

// The reload of stored sessions stops once the list holds more sessions than the limit.
TEST_F(Configuration, ReloadStopsAtTheLoginLimit) {
  Models::SetSessionDir((dir() / "sessions").string() + "/");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lodegate::test::StoreLogin(NewSessionId(), "secret"));
  struct Case {
    int maxConnections;
    size_t reloaded;
  };
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{3, 4}, Case{-1, 5}, Case{10, 5}}) {
    SCOPED_TRACE(c.maxConnections);
    Json::Value overrides;
    overrides["app"]["max_connections"] = c.maxConnections;
    Start(overrides);
    EXPECT_EQ(Models::SessionList::Size(), c.reloaded);
    Stop();
  }
}

}  // namespace

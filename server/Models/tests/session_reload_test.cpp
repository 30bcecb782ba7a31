// Sessions re-created from their files against the fake engine, which logs in with the
// password "secret" only.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Components/DB/Connector.h"
#include "Models/Session.h"
#include "Models/SessionFile.h"
#include "Models/SessionList.h"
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
// expires when it would have; a reconnected one is written with the time of the reload
// once it is listed.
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
    EXPECT_EQ(session->isConnected(), c.connected);
    EXPECT_EQ(session->getTimestamp(), loginTime);
    if (c.connected) Models::SessionList::Add(session);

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

}  // namespace

// The directory library's connector, password encoding and sinks, through the built library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <lode/dynlib.h>
#include <lode/schema_version.h>
#include <lode/test/pg.h>

#include "library.h"

namespace {

namespace pgtest = lode::test;

using wardlock::test::Lib;
using wardlock::test::Recorder;

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Lib().getConnector && Lib().codeDecode && Lib().setExcept && Lib().setInfo && Lib().setSqlExcept &&
                Lib().setSql);
    recorder_ = std::make_shared<Recorder>();
    Register(recorder_);
  }
  void TearDown() override { Register(nullptr); }

  static void Register(const std::shared_ptr<Recorder>& r) { wardlock::test::RegisterSinks(r); }
  static std::shared_ptr<wardlock::IVKConnectDB> NewConnector() { return wardlock::test::NewConnector(); }

  static std::string Server() { return pgtest::Server().host + ":" + std::to_string(pgtest::Server().port); }

  std::shared_ptr<Recorder> recorder_;
};

TEST_F(ConnectorTest, ConnectsAndReadsTheSchemaVersion) {
  auto c = NewConnector();
  std::string error = "stale";
  ASSERT_EQ(c->Connect(wardlock::kPostgreSQL, pgtest::Server().user, pgtest::Server().password, Server(),
                       pgtest::FreshDatabase(), error),
            0)
      << error;
  EXPECT_EQ(error, "");
  int32_t version = 0;
  EXPECT_EQ(c->GetDBVersion(version), 0);
  EXPECT_EQ(version, lode::kSchemaVersion);
  EXPECT_EQ(c->Disconnect(), 0);
  EXPECT_EQ(c->GetDBVersion(version), 1);
  EXPECT_EQ(version, -1);

  const auto lines = recorder_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "info: Подключено к " + Server() + "/" + pgtest::FreshDatabase() + " под логином " + pgtest::Server().user);
  EXPECT_EQ(lines[1], "sql: SELECT max(vers) AS mv FROM public.versioninfo");
}

TEST_F(ConnectorTest, NoVersionRowOrNoTableGivesMinusOne) {
  const std::string empty = pgtest::CreateDatabase();
  pgtest::Exec(pgtest::SuperConnInfo(empty), "DELETE FROM versioninfo");
  const std::string bare = pgtest::DatabaseAtVersion(0);  // no schema at all
  for (const std::string& db : {empty, bare}) {
    SCOPED_TRACE(db);
    auto c = NewConnector();
    std::string error;
    ASSERT_EQ(c->Connect(wardlock::kPostgreSQL, pgtest::Server().user, pgtest::Server().password, Server(), db, error),
              0)
        << error;
    int32_t version = 7;
    EXPECT_EQ(c->GetDBVersion(version), 1);
    EXPECT_EQ(version, -1);
  }
  const auto lines = recorder_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("sql except: ", 0), 0u) << lines.back();
}

TEST_F(ConnectorTest, WrongPasswordAnswersLibpqsTextWithoutThePassword) {
  auto c = NewConnector();
  const std::string wrong = "Wr0ng-Secret-7";
  std::string error;
  EXPECT_EQ(c->Connect(wardlock::kPostgreSQL, pgtest::Server().user, wrong, Server(), pgtest::FreshDatabase(), error),
            1);
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  EXPECT_EQ(error.find(wrong), std::string::npos);
  EXPECT_NE(error.back(), '\n');
  int32_t version = 0;
  EXPECT_EQ(c->GetDBVersion(version), 1);
  EXPECT_EQ(version, -1);
  const auto lines = recorder_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "except: " + error);
}

// Refused before libpq is called: libpq's texts differ from these.
TEST_F(ConnectorTest, RefusesWhatIsNotOneTcpServer) {
  struct Case {
    uint8_t kind;
    std::string server, error;
  };
  const std::string port = std::to_string(pgtest::Server().port);
  const Case cases[] = {
      {1, Server(), "unsupported database kind"},
      {3, Server(), "unsupported database kind"},
      {2, "/var/run/postgresql", "invalid server address \"/var/run/postgresql\""},
      {2, pgtest::Server().socketDir, "invalid server address \"" + pgtest::Server().socketDir + "\""},
      {2, "a,b:5432", "invalid server address \"a,b:5432\""},
      {2, "host=x", "invalid server address \"host=x\""},
      {2, "127.0.0.1:" + port + " dbname=postgres",
       "invalid server address \"127.0.0.1:" + port + " dbname=postgres\""},
      {2, "", "invalid server address \"\""},
      {2, "127.0.0.1:0", "invalid server address \"127.0.0.1:0\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.server);
    auto c = NewConnector();
    std::string error;
    EXPECT_EQ(
        c->Connect(k.kind, pgtest::Server().user, pgtest::Server().password, k.server, pgtest::FreshDatabase(), error),
        1);
    EXPECT_EQ(error, k.error);
  }
}

TEST_F(ConnectorTest, ClearedSinksReceiveNothing) {
  Register(nullptr);
  auto c = NewConnector();
  std::string error;
  EXPECT_EQ(c->Connect(wardlock::kPostgreSQL, "x", "y", "host=x", "d", error), 1);
  EXPECT_TRUE(recorder_->Lines().empty());
}

class CodeDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Lib().codeDecode);
    char folder[] = "/tmp/wardlock_key_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  static int32_t Code(const std::string& source, bool decode, std::string& result) {
    return Lib().codeDecode(&source, decode, &result);
  }
  std::filesystem::path dir_;
};

TEST_F(CodeDecodeTest, RoundTripsUnderAPrivateKey) {
  for (const std::string& plain : {std::string("пароль & | ^ % \" ' : \\ x"), std::string(""), std::string(300, 'p')}) {
    std::string stored, back = "stale";
    ASSERT_EQ(Code(plain, false, stored), 0);
    EXPECT_EQ(stored.rfind("v1:", 0), 0u);
    if (!plain.empty()) {
      EXPECT_EQ(stored.find(plain), std::string::npos);
    }
    EXPECT_EQ(Code(stored, true, back), 0);
    EXPECT_EQ(back, plain);
    std::string again;
    ASSERT_EQ(Code(plain, false, again), 0);
    EXPECT_NE(again, stored);  // a fresh nonce each time
  }
  struct stat key {
  }, folder{};
  ASSERT_EQ(stat((dir_ / "config/Wardlock/key").c_str(), &key), 0);
  ASSERT_EQ(stat((dir_ / "config/Wardlock").c_str(), &folder), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(CodeDecodeTest, ChangedOrForeignTextsDecodeToAnError) {
  std::string stored;
  ASSERT_EQ(Code("secret", false, stored), 0);
  std::string changed = stored;
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  std::string truncated = stored.substr(0, stored.size() - 4);
  const std::string cases[] = {changed, truncated, "secret", "v1:", "v1:!!!!", stored.substr(3)};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string result = "stale";
    EXPECT_EQ(Code(text, true, result), 1);
    EXPECT_EQ(result, "");
  }
  // Another user's key: the stored form does not decode.
  setenv("XDG_CONFIG_HOME", (dir_ / "other").c_str(), 1);
  std::string result;
  EXPECT_EQ(Code(stored, true, result), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other/Wardlock/key"));  // decoding makes no key
}

}  // namespace

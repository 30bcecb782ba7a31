// The stand-in directory library as the server binds it: dlopen from the program's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <lode/dynlib.h>
#include <nlohmann/json.hpp>

#include "wardlock/wardlock.h"

namespace {

// Results of one Ask: available is what GetDomainInformation returned, and the four texts are the
// out-strings of both calls converted to UTF-8.
struct Answer {
  bool available = false;
  std::string info, message, user, password;
};

class WardlockTest : public ::testing::Test {
 protected:
  // The library is opened from the test program's folder under its library name, and both entry
  // points are looked up by name; an ASSERT here ends the test before its body runs. The scratch
  // folder carries the process id, so parallel test processes never share a settings file.
  void SetUp() override {
    std::string error;
    lib_ = lode::DynLib::Open(lode::ExecutableDir() + wardlock::kLibraryName, &error);
    ASSERT_TRUE(lib_.loaded()) << error;
    info_ = lib_.Get<WardlockGetDomainInformationFn>("GetDomainInformation");
    data_ = lib_.Get<WardlockGetMyDomainDataFn>("GetMyDomainData");
    ASSERT_TRUE(info_ && data_);
    dir_ = std::filesystem::temp_directory_path() / ("wardlock_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Clearing the variable first keeps the next test from reading a path whose folder is about to
    // be removed.
    unsetenv(wardlock::kSettingsVariable);
    std::filesystem::remove_all(dir_);
  }

  std::string Settings(const std::string& text, mode_t mode) {
    const auto path = (dir_ / "Wardlock.json").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // chmod and before the library reads the file; trunc makes each call replace the previous
    // contents.
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    setenv(wardlock::kSettingsVariable, path.c_str(), 1);
    return path;
  }

  Answer Ask() {
    Answer a;
    lode::BStr info, message, user, password;
    // Both calls run whatever the first one returns, so the failure cases can check that no user
    // or password was handed out.
    a.available = info_(info.out(), message.out());
    data_(user.out(), password.out());
    a.info = info.utf8();
    a.message = message.utf8();
    a.user = user.utf8();
    a.password = password.utf8();
    return a;
  }

  lode::DynLib lib_;
  WardlockGetDomainInformationFn info_ = nullptr;
  WardlockGetMyDomainDataFn data_ = nullptr;
  std::filesystem::path dir_;
};

TEST_F(WardlockTest, ConfiguredAccountIsHandedOut) {
  // The password mixes Cyrillic letters with escaped quotes, checking that it comes back byte for
  // byte after JSON parsing and UTF-8 conversion.
  Settings(R"({"domain": "CORP", "user": "svc_lode", "password": "пароль \"q\" 1"})", 0600);
  const Answer a = Ask();
  EXPECT_TRUE(a.available);
  const auto info = nlohmann::json::parse(a.info);
  EXPECT_EQ(info["UserLogin"], "svc_lode");
  EXPECT_EQ(info["LDAP"], "");
  EXPECT_EQ(a.message, "");
  EXPECT_EQ(a.user, "svc_lode");
  EXPECT_EQ(a.password, "пароль \"q\" 1");
}

TEST_F(WardlockTest, WithoutDomainTheInformationIsTheUser) {
  Settings(R"({"user": "svc_lode", "password": "x"})", 0600);
  const Answer a = Ask();
  EXPECT_TRUE(a.available);
  EXPECT_EQ(nlohmann::json::parse(a.info)["UserLogin"], "svc_lode");
}

TEST_F(WardlockTest, NoDomainCases) {
  struct Case {
    const char* what;
    const char* text;  // null: no file at all
    mode_t mode;
    const char* reason;
  };
  const Case cases[] = {
      {"no file", nullptr, 0600, "Учётная запись каталога не настроена"},
      {"readable by others", R"({"user": "u", "password": "p"})", 0644, "chmod 0600"},
      {"readable by group", R"({"user": "u", "password": "p"})", 0640, "chmod 0600"},
      {"not JSON", "user=u", 0600, "не объект JSON"},
      {"JSON array", "[1]", 0600, "не объект JSON"},
      {"no user", R"({"password": "p"})", 0600, "нет \"user\""},
      {"user not a string", R"({"user": 5, "password": "p"})", 0600, "должны быть строками"},
  };
  for (const Case& c : cases) {
    // All cases share one fixture, so the trace names the failing case; Settings overwrites the
    // same file on each pass.
    SCOPED_TRACE(c.what);
    if (c.text) {
      Settings(c.text, c.mode);
    } else {
      setenv(wardlock::kSettingsVariable, (dir_ / "missing.json").c_str(), 1);
    }
    const Answer a = Ask();
    EXPECT_FALSE(a.available);
    EXPECT_NE(a.message.find(c.reason), std::string::npos) << a.message;
    EXPECT_EQ(a.user, "");
    EXPECT_EQ(a.password, "");
  }
}

TEST_F(WardlockTest, DefaultSettingsFileLiesBesideTheLibrary) {
  unsetenv(wardlock::kSettingsVariable);
  const std::string beside = lode::ExecutableDir() + "Wardlock.json";
  // With the variable unset, the library falls back to Wardlock.json in the program's folder; a
  // real file there could give an answer, so the test skips.
  if (std::filesystem::exists(beside)) GTEST_SKIP() << beside << " exists on this machine";
  const Answer a = Ask();
  EXPECT_FALSE(a.available);
  EXPECT_NE(a.message.find(beside), std::string::npos) << a.message;
}

TEST_F(WardlockTest, ExportsOnlyTheDirectoryFunctions) {
  EXPECT_EQ(lib_.Symbol("LbAllocString"), nullptr);
  EXPECT_EQ(lib_.Symbol("LbFreeString"), nullptr);
}

}  // namespace

// Session files on disk: modes, encryption of the password, older clear files, damaged
// files. No database needed.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <web/log.h>

#include "Models/Session.h"
#include "Models/SessionList.h"
#include "Models/SessionFile.h"
#include "lodegate/test/files.h"

namespace fs = std::filesystem;
using lodegate::test::ModeOf;
using lodegate::test::ReadFile;
using lodegate::test::ReadJsonFile;
using Models::SessionFile::Content;

namespace {

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Binary mode writes the text byte for byte, and the temporary stream is flushed and closed by the
// end of the statement, so the file is complete before the next Read.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class SessionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep each test in its own folder, so parallel or repeated
    // runs do not share session files or keys.
    root_ = fs::temp_directory_path() / ("lodegate_sessionfile_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything a crashed earlier run left, so every test starts without a key file.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The sessions folder sits two levels below root_, so the first Write must create both levels
    // and the mode of each can be checked.
    dir_ = root_ / "state" / "sessions";
    // The trailing slash matters because the session dir is used as a text prefix, as
    // FolderTextIsAPrefix shows.
    Models::SetSessionDir(dir_.string() + "/");
  }
  void TearDown() override { fs::remove_all(root_); }

  Content Sample() {
    Content c;
    c.user = "geolog";
    // Non-ASCII letters, quotes, a backslash and a newline check escaping and an exact round trip
    // of the password.
    c.passwd = "Пароль \"with\" quotes\\and\nnewline";
    c.server = "127.0.0.1:5432";
    c.database = "mine";
    c.timestamp = 4102444800;  // 2100-01-01: beyond 32 bits
    return c;
  }

  fs::path root_, dir_;
};

// Writes one sample session into a fresh tree and checks the file and folder modes, that the
// password never appears in the file text, the JSON fields, and that Read gives back every field
// unchanged.
TEST_F(SessionFileTest, WrittenPrivateAndEncrypted) {
  const Content sample = Sample();
  ASSERT_TRUE(Models::SessionFile::Write(kId, sample));

  const fs::path file = dir_ / (kId + ".json");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  // The parent "state" was also created by Write, so it must get 0700 too.
  EXPECT_EQ(ModeOf(dir_.parent_path()), 0700u);  // every folder made here
  const fs::path key = dir_ / ".key";
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);

  const std::string text = ReadFile(file);
  // Neither fragment of the password may appear, either plain or JSON-escaped.
  EXPECT_EQ(text.find("Пароль"), std::string::npos) << text;
  EXPECT_EQ(text.find("quotes"), std::string::npos) << text;
  const Json::Value json = ReadJsonFile(file);
  EXPECT_EQ(json["user"].asString(), "geolog");
  EXPECT_EQ(json["passwd"].asString(), "");
  EXPECT_TRUE(json["passwd_enc"].isString());
  EXPECT_EQ(json["server"].asString(), "127.0.0.1:5432");
  EXPECT_EQ(json["database"].asString(), "mine");
  EXPECT_EQ(json["timestamp"].asInt64(), 4102444800);

  const auto back = Models::SessionFile::Read(kId);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user, sample.user);
  EXPECT_EQ(back->passwd, sample.passwd);
  EXPECT_EQ(back->server, sample.server);
  EXPECT_EQ(back->database, sample.database);
  EXPECT_EQ(back->timestamp, sample.timestamp);
  // A file just written holds only passwd_enc, so it must read back as neither a directory login
  // nor a clear password.
  EXPECT_FALSE(back->directoryLogin);
  EXPECT_FALSE(back->clearPasswd);

  // No temporary file is left beside it.
  size_t entries = 0;
  // The bool adds 0 or 1, so this counts every entry except the key.
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename() != ".key";
  EXPECT_EQ(entries, 1u);
}

TEST_F(SessionFileTest, EachWriteUsesAFreshNonce) {
  ASSERT_TRUE(Models::SessionFile::Write(kId, Sample()));
  const std::string first = ReadJsonFile(dir_ / (kId + ".json"))["passwd_enc"].asString();
  ASSERT_TRUE(Models::SessionFile::Write(kId, Sample()));
  const std::string second = ReadJsonFile(dir_ / (kId + ".json"))["passwd_enc"].asString();
  // The same password under the same key gives a different passwd_enc each time, yet it still
  // decrypts to the same text.
  EXPECT_NE(first, second);
  EXPECT_EQ(Models::SessionFile::Read(kId)->passwd, Sample().passwd);
}

TEST_F(SessionFileTest, ExistingFolderKeepsItsMode) {
  fs::create_directories(dir_);
  // An existing folder set to 0755 is not tightened by Write, but the new file still gets 0600.
  chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(Models::SessionFile::Write(kId, Sample()));
  EXPECT_EQ(ModeOf(dir_), 0755u);
  EXPECT_EQ(ModeOf(dir_ / (kId + ".json")), 0600u);
}

TEST_F(SessionFileTest, FolderTextIsAPrefix) {
  // Without a trailing slash the files become root_/s<id>.json and root_/s.key.
  Models::SetSessionDir((root_ / "s").string());
  ASSERT_TRUE(Models::SessionFile::Write(kId, Sample()));
  EXPECT_TRUE(fs::is_regular_file(root_ / ("s" + kId + ".json")));
  EXPECT_TRUE(fs::is_regular_file(root_ / "s.key"));
  EXPECT_TRUE(Models::SessionFile::Read(kId));
}

TEST_F(SessionFileTest, DirectoryLoginWritesNoPassword) {
  Content c = Sample();
  c.directoryLogin = true;
  ASSERT_TRUE(Models::SessionFile::Write(kId, c));
  const Json::Value json = ReadJsonFile(dir_ / (kId + ".json"));
  EXPECT_TRUE(json["directory_login"].asBool());
  EXPECT_EQ(json["passwd"].asString(), "");
  EXPECT_FALSE(json.isMember("passwd_enc"));
  EXPECT_EQ(ReadFile(dir_ / (kId + ".json")).find("quotes"), std::string::npos);
  const auto back = Models::SessionFile::Read(kId);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->directoryLogin);
  EXPECT_EQ(back->passwd, "");
}

TEST_F(SessionFileTest, OlderClearFileIsRead) {
  fs::create_directories(dir_);
  WriteText(dir_ / (kId + ".json"),
            R"({"user": "geolog", "passwd": "secret", "server": "h", "database": "d", "timestamp": 1700000000})");
  const auto back = Models::SessionFile::Read(kId);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->passwd, "secret");
  EXPECT_TRUE(back->clearPasswd);
  EXPECT_EQ(back->timestamp, 1700000000);
}

TEST_F(SessionFileTest, DamagedFilesAreRefusedWithoutThrowing) {
  // Writing kOtherId first creates the key and gives a real ciphertext to reuse below.
  ASSERT_TRUE(Models::SessionFile::Write(kOtherId, Sample()));  // makes the key
  const std::string sealed = ReadJsonFile(dir_ / (kOtherId + ".json"))["passwd_enc"].asString();
  std::string flipped = sealed;
  // A middle '0' becomes '1' and any other character becomes '0', so one hex digit always changes
  // and the text stays valid hex.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == '0' ? '1' : '0';

  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "{\"user\": "},
      {"an array", "[1, 2]"},
      {"user not a text", R"({"user": 5, "passwd": "", "server": "h", "database": "d"})"},
      {"database an object", R"({"user": "u", "server": "h", "database": {}})"},
      {"ciphertext changed", R"({"user": "u", "passwd_enc": ")" + flipped + R"(", "server": "h", "database": "d"})"},
      {"ciphertext of another session",
       R"({"user": "u", "passwd_enc": ")" + sealed + R"(", "server": "h", "database": "d"})"},
      {"ciphertext not hex", R"({"user": "u", "passwd_enc": "zz", "server": "h", "database": "d"})"},
      {"ciphertext too short", R"({"user": "u", "passwd_enc": "00ff", "server": "h", "database": "d"})"},
  };
  // Captures log lines for the checks after the loop.
  web::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(dir_ / (kId + ".json"), c.text);
    EXPECT_FALSE(Models::SessionFile::Read(kId));
  }
  // A missing file is also refused without throwing.
  EXPECT_FALSE(Models::SessionFile::Read("11111111-2222-3333-4444-555555555555"));  // missing
  EXPECT_TRUE(log.contains("is not a session file"));
  EXPECT_TRUE(log.contains("Cannot decrypt the password of session " + kId.substr(0, 8) + "..."));
  // Logs may show only the first 8 characters of the id followed by "...", never the whole id.
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find(kId), std::string::npos) << line;
}

TEST_F(SessionFileTest, TimestampForms) {
  fs::create_directories(dir_);
  // A missing timestamp, a string, or a fraction all read as 0, while a value beyond 32 bits is
  // kept.
  const std::pair<const char*, int64_t> cases[] = {
      {R"({"user": "u", "server": "h", "database": "d"})", 0},
      {R"({"user": "u", "server": "h", "database": "d", "timestamp": "1700000000"})", 0},
      {R"({"user": "u", "server": "h", "database": "d", "timestamp": 1.5})", 0},
      {R"({"user": "u", "server": "h", "database": "d", "timestamp": 99999999999})", 99999999999},
  };
  for (const auto& [text, timestamp] : cases) {
    SCOPED_TRACE(text);
    WriteText(dir_ / (kId + ".json"), text);
    const auto back = Models::SessionFile::Read(kId);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timestamp, timestamp);
    // None of these files has a password field, so the password is always empty.
    EXPECT_EQ(back->passwd, "");
  }
}

TEST_F(SessionFileTest, LostKeyMakesEncryptedFilesUnreadable) {
  ASSERT_TRUE(Models::SessionFile::Write(kId, Sample()));
  // Without the key, the ciphertext in the file cannot be opened, so Read refuses the file.
  fs::remove(dir_ / ".key");
  EXPECT_FALSE(Models::SessionFile::Read(kId));
  // The next write makes a new key; the old file stays unreadable.
  ASSERT_TRUE(Models::SessionFile::Write(kOtherId, Sample()));
  EXPECT_FALSE(Models::SessionFile::Read(kId));
  EXPECT_TRUE(Models::SessionFile::Read(kOtherId));
}

TEST_F(SessionFileTest, ExpiryBoundary) {
  Models::SetSessionLifetime(86400);
  const int64_t now = 1'800'000'000;
  // An age of exactly the lifetime is not old; one second more is old, so the boundary itself
  // counts as not old.
  EXPECT_FALSE(Models::IsOld(now - 86400, now));
  EXPECT_TRUE(Models::IsOld(now - 86401, now));
  EXPECT_FALSE(Models::IsOld(now, now));
  // A lifetime of many years (64-bit) expires nothing recent.
  Models::SetSessionLifetime(int64_t{1} << 40);
  EXPECT_FALSE(Models::IsOld(0, now));
  // The lifetime is shared state, so it is set back after the test to keep the huge value out of
  // later tests.
  Models::SetSessionLifetime(864000);
}

}  // namespace

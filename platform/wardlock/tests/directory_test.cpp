// The directory calls through the built library against the private slapd of the tests
// (scripts/ldaptest): 200 people user001..user200, a few with *, (, ), \ and Cyrillic in
// their names, and one for the operating system's user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <lode/dynlib.h>
#include <nlohmann/json.hpp>

#include "wardlock/directory.h"
#include "wardlock/wardlock.h"

namespace {

using nlohmann::json;

// Reads KEY=VALUE lines from the file named by LODE_TEST_LDAPENV. Each line is split at its first
// '=', so values may contain '='. Lines without '=' are skipped, and a later key overwrites an
// earlier one. Without the variable the map is empty, and SetUp then fails with its message.
std::map<std::string, std::string> LdapEnv() {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("LODE_TEST_LDAPENV");
  if (!path) return env;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// Loads the built library from the executable's folder, takes its GetDirectory and
// GetDomainInformation exports, and creates a temporary folder with a 40-byte key file of mode
// 0600.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = LdapEnv();
    // operator[] inserts an empty value for a missing key, so this one check covers both a missing
    // key and an empty one.
    ASSERT_FALSE(env_["LODE_TEST_LDAPURI"].empty()) << "LODE_TEST_LDAPENV names no directory server (ldaptest)";
    std::string error;
    lib_ = lode::DynLib::Open(lode::ExecutableDir() + wardlock::kLibraryName, &error);
    ASSERT_TRUE(lib_.loaded()) << error;
    auto get = lib_.Get<WardlockGetDirectoryFn>("GetDirectory");
    serverInfo_ = lib_.Get<WardlockGetDomainInformationFn>("GetDomainInformation");
    ASSERT_TRUE(get && serverInfo_);
    ASSERT_EQ(get(&directory_), 0);
    ASSERT_NE(directory_, nullptr);
    std::string folder = (std::filesystem::temp_directory_path() / "wardlock_directory_XXXXXX").string();
    // data() gives mkdtemp writable storage, and it rewrites the XXXXXX inside folder in place.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    dir_ = folder;
    key_ = File("key", std::string(40, 'k'), 0600);
  }
  void TearDown() override {
    // Unsetting the settings variable keeps one test's Wardlock.json from being read after its
    // folder is removed.
    unsetenv(wardlock::kSettingsVariable);
    std::filesystem::remove_all(dir_);
  }

  // Returns the path even when open fails, after recording the failure, so the test goes on to
  // report what the library did with the path.
  std::string File(const std::string& name, const std::string& text, mode_t mode) {
    const auto path = (dir_ / name).string();
    // Created with its mode, and the mode set before the text goes in: a secret is never
    // readable by others, not even for a moment.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return path;
    // open's mode is reduced by the umask and ignored for an existing file. fchmod makes the exact
    // mode hold, such as 0644 or 0640 in the refusal cases.
    EXPECT_EQ(fchmod(fd, mode), 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
  }
  std::string Fifo(const std::string& name) {
    const auto path = (dir_ / name).string();
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }
  // Wardlock.json with the given members, "ldap" from the test directory unless given.
  void Settings(json members) { Settings(std::move(members), Ldap()); }
  // A null members value becomes an empty object, and a null ldap leaves out the "ldap" member
  // entirely. The file is written with mode 0600, which the settings reader requires.
  void Settings(json members, const json& ldap) {
    if (members.is_null()) members = json::object();
    if (!ldap.is_null()) members["ldap"] = ldap;
    setenv(wardlock::kSettingsVariable, File("Wardlock.json", members.dump(), 0600).c_str(), 1);
  }
  // Simple bind with the test directory's bind DN and password file. Entries are inetOrgPerson,
  // with the program's fields mapped to standard attributes.
  json Ldap() const {
    return json{{"uri", env_.at("LODE_TEST_LDAPURI")},
                {"base", env_.at("LODE_TEST_LDAPBASE")},
                {"bind", "simple"},
                {"bind_dn", env_.at("LODE_TEST_LDAPBINDDN")},
                {"bind_password_file", env_.at("LODE_TEST_LDAPPASSWORDFILE")},
                {"object_class", "inetOrgPerson"},
                {"attributes",
                 {{"login", "uid"},
                  {"full_name", "cn"},
                  {"email", "mail"},
                  {"phone", "telephoneNumber"},
                  {"company", "o"},
                  {"job", "title"},
                  {"department", "ou"},
                  {"location", "l"}}}};
  }
  // The directory path the program reports as "LDAP", and the one non-empty search path that is
  // accepted.
  std::string Path() const { return env_.at("LODE_TEST_LDAPURI") + "/" + env_.at("LODE_TEST_LDAPBASE"); }

  struct Search {
    bool ok = false;
    std::string text, error;
    json parsed;
  };
  // The text is parsed only on success, so parsed stays null after a refused search.
  Search Find(const std::string& text, bool exact, const std::string& path = "") {
    Search s;
    s.ok = directory_->DomainSerch(path, text, exact, s.text, s.error);
    if (s.ok) s.parsed = json::parse(s.text);
    return s;
  }
  // "{}" is the answer for nothing found; otherwise the logins are in the "ADUserSerch" array.
  std::vector<std::string> Listed(const std::string& text) {
    const Search s = Find(text, false);
    EXPECT_TRUE(s.ok) << s.error;
    if (s.text == "{}") return {};
    return s.parsed.at("ADUserSerch").get<std::vector<std::string>>();
  }

  std::map<std::string, std::string> env_;
  lode::DynLib lib_;
  std::shared_ptr<wardlock::IVKDirectory> directory_;
  WardlockGetDomainInformationFn serverInfo_ = nullptr;
  std::filesystem::path dir_;
  std::string key_;
};

// For each settings case, both the program's own answer and the server's export are checked. The
// export requires a configured account (user and password), so "no account: the system's user" is
// true for the program and false for the export.
TEST_F(DirectoryTest, DomainInformationOfTheDirectoryUserAndTheServersCondition) {
  const std::string osUser = env_.at("LODE_TEST_LDAPOSUSER");
  json byMail = Ldap();
  // With login mapped to mail, the operating system's user name matches no entry, so the program
  // has nobody to report.
  byMail["attributes"]["login"] = "mail";  // the operating system's user is nobody's mail
  struct Case {
    const char* what;
    json members, ldap;
    bool program;  // the program's answer
    const char* login;  // "UserLogin" when true
    const char* fio;
    bool server;  // the server's export
    const char* reason;  // part of the program's reason when false
  };
  const Case cases[] = {
      {"an account the directory knows",
       {{"user", "иванов"}, {"password", "p"}},
       Ldap(),
       true,
       "иванов",
       "Иванов Иван Иванович",
       true,
       ""},
      {"no account: the system's user", {}, Ldap(), true, osUser.c_str(), "Test Runner", false, ""},
      {"an account the directory lacks", {{"user", "nobody"}, {"password", "p"}}, Ldap(), true, "nobody", "", true, ""},
      {"no account, the system's user unknown", {}, byMail, false, "", "", false, "нет сотрудника"},
      {"no directory: today's account",
       {{"domain", "CORP"}, {"user", "svc"}, {"password", "p"}},
       json(),
       true,
       "svc",
       "",
       true,
       ""},
      {"neither", {{"domain", "CORP"}}, json(), false, "", "", false, "Нет домена"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings(c.members, c.ldap);
    std::string text, error;
    ASSERT_EQ(directory_->GetDomainInformation(text, error), c.program) << error;
    if (c.program) {
      const json j = json::parse(text);
      // Every successful answer has exactly these nine members, each a string, even when nothing
      // was found.
      EXPECT_EQ(j.size(), 9u) << text;
      for (const char* member : {"FIO", "UserLogin", "EMail", "Phone", "Org", "Job", "Dep", "Location", "LDAP"})
        EXPECT_TRUE(j.at(member).is_string()) << member;
      EXPECT_EQ(j["UserLogin"], c.login);
      EXPECT_EQ(j["FIO"], c.fio);
      EXPECT_EQ(j["LDAP"], c.ldap.is_null() ? "" : Path());
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(text, "");
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    lode::BStr info, message;
    EXPECT_EQ(serverInfo_(info.out(), message.out()), c.server);
    if (c.server) {
      // The server's export never asks the directory: the account's login and nothing looked up.
      const json j = json::parse(info.utf8());
      EXPECT_EQ(j.size(), 9u) << info.utf8();
      EXPECT_EQ(j["UserLogin"], c.login);
      EXPECT_EQ(j["FIO"], "");
      EXPECT_EQ(j["LDAP"], c.ldap.is_null() ? "" : Path());
    }
  }

  // An account the directory knows, checked against the complete record with every attribute
  // filled in.
  Settings({{"user", "иванов"}, {"password", "p"}});
  std::string text, error;
  ASSERT_TRUE(directory_->GetDomainInformation(text, error));
  EXPECT_EQ(json::parse(text), (json{{"FIO", "Иванов Иван Иванович"},
                                     {"UserLogin", "иванов"},
                                     {"EMail", "ivanov@lode.test"},
                                     {"Phone", "+7 495 111-22-33"},
                                     {"Org", "ГРП «Север»"},
                                     {"Job", "Главный геолог"},
                                     {"Dep", "Геологический отдел"},
                                     {"Location", "Норильск"},
                                     {"LDAP", Path()}}));
}

// List searches match part of the login or mail regardless of case. Filter characters are taken
// literally, so "*)(uid=*" and "\2a" match nothing. "user01" gives exactly user010 to user019,
// because user001 contains "user00", not "user01".
TEST_F(DirectoryTest, ListSearchesMatchLoginsAndMailsLiterallyUpToTheLimit) {
  Settings({});
  struct Case {
    const char* text;
    std::vector<std::string> logins;
  };
  const Case cases[] = {
      {"user01",
       {"user010", "user011", "user012", "user013", "user014", "user015", "user016", "user017", "user018", "user019"}},
      {"USER200", {"user200"}},
      {"*", {"star*one"}},
      {"(", {"paren(x)"}},
      {")", {"paren(x)"}},
      {"\\", {"back\\slash"}},
      {"иван", {"иванов"}},
      {"ivanov@", {"иванов"}},  // by e-mail
      {"\\2a", {}},
      {"*)(uid=*", {}},
      {"nobody", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Listed(c.text), c.logins);
  }
  // Nothing found is the two characters the dialog looks for.
  EXPECT_EQ(Find("nobody", false).text, "{}");
  // More than 200 people: the first 200 the directory hands out.
  EXPECT_EQ(Listed("").size(), 200u);
}

// An exact lookup fills the person's fields and picks that person: GetUserDomainPassword then
// gives the 20-character password that GenPass gives for the same login.
TEST_F(DirectoryTest, ExactLookupsFindOnePersonAndPickItsPassword) {
  Settings({{"password_key_file", key_}});
  Search s = Find("user007", true);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.parsed["UserLogin"], "user007");
  EXPECT_EQ(s.parsed["SamAccountName"], "user007");
  EXPECT_EQ(s.parsed["FIO"], "User 007");
  EXPECT_EQ(s.parsed["EMail"], "user007@lode.test");
  const std::string password = directory_->GetUserDomainPassword();
  EXPECT_EQ(password.size(), 20u);
  EXPECT_EQ(password, directory_->GenPass("user007", "", ""));

  // In exact mode, patterns and filter text match nobody, give an empty UserLogin, and drop the
  // password of the person picked before.
  for (const char* text : {"nobody", "*)(uid=*", "\\2a", "*", "user00*"}) {
    SCOPED_TRACE(text);
    s = Find(text, true);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.parsed["UserLogin"], "");
    EXPECT_EQ(directory_->GetUserDomainPassword(), "") << "a failed pick keeps no earlier person";
  }
  s = Find("back\\slash", true);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.parsed["UserLogin"], "back\\slash");
}

// Only an empty path or Path() itself is searched. Another port, a longer base and another host
// are all refused with the same message, and settings without "ldap" are refused too.
TEST_F(DirectoryTest, OnlyTheConfiguredDirectoryIsSearched) {
  Settings({});
  EXPECT_TRUE(Find("user001", true, Path()).ok);
  EXPECT_TRUE(Find("user001", true, "").ok);
  for (const std::string& other : {std::string("ldap://127.0.0.1:1/dc=lode,dc=test"), Path() + ",dc=other",
                                   std::string("ldap://example.invalid/dc=lode,dc=test")}) {
    SCOPED_TRACE(other);
    const Search s = Find("user001", false, other);
    EXPECT_FALSE(s.ok);
    EXPECT_NE(s.error.find("Поиск идёт только в настроенном каталоге"), std::string::npos) << s.error;
  }
  Settings({}, json());
  const Search none = Find("user001", false);
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.error.find("нет \"ldap\""), std::string::npos) << none.error;
}

TEST_F(DirectoryTest, BindsAndTheirRefusals) {
  // Reads the password file byte for byte, trailing newline included, so the wrong-password case
  // is exactly that text plus "x".
  const std::string password = [&] {
    std::ifstream in(env_.at("LODE_TEST_LDAPPASSWORDFILE"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // With bind "none" the search runs without the bind password and still finds user001.
  json anonymous = Ldap();
  anonymous["bind"] = "none";
  Settings({}, anonymous);
  EXPECT_EQ(Listed("user001"), std::vector<std::string>{"user001"});

  struct Case {
    const char* what;
    std::string file;
    const char* reason;
  };
  // A password file readable by others or by the group is refused with a chmod 0600 hint. A wrong
  // password gives the server's "Invalid credentials", and a missing file cannot be read. No error
  // may contain the password.
  const Case cases[] = {
      {"readable by others", File("open", password, 0644), "chmod 0600"},
      {"readable by the group", File("group", password, 0640), "chmod 0600"},
      {"a wrong password", File("wrong", password + "x", 0600), "Invalid credentials"},
      {"no file", (dir_ / "missing").string(), "Не удалось прочитать"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json ldap = Ldap();
    ldap["bind_password_file"] = c.file;
    Settings({}, ldap);
    const Search s = Find("user001", false);
    EXPECT_FALSE(s.ok);
    EXPECT_NE(s.error.find(c.reason), std::string::npos) << s.error;
    EXPECT_EQ(s.error.find(password), std::string::npos);
    std::string text, error;
    EXPECT_FALSE(directory_->GetDomainInformation(text, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // Only "none" and "simple" are accepted as bind methods.
  json bad = Ldap();
  bad["bind"] = "sasl";
  Settings({}, bad);
  EXPECT_NE(Find("user001", false).error.find("\"bind\" должен быть \"none\" или \"simple\""), std::string::npos);
}

// Passwords are 20 characters from letters, digits, '-' and '_'. They depend only on the
// lower-cased login, Cyrillic included, and on the key: the full name and mail have no effect.
TEST_F(DirectoryTest, GeneratedPasswordsAreKeyedPerLogin) {
  Settings({{"password_key_file", key_}});
  const std::string a = directory_->GenPass("user007", "User 007", "user007@lode.test");
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos)
      << a;
  EXPECT_EQ(directory_->GenPass("user007", "", ""), a) << "only the login and the key count";
  EXPECT_EQ(directory_->GenPass("USER007", "x", "y"), a) << "the login is lower-cased";
  EXPECT_EQ(directory_->GenPass("ИВАНОВ", "", ""), directory_->GenPass("иванов", "", ""));
  EXPECT_NE(directory_->GenPass("user008", "", ""), a);
  EXPECT_NE(directory_->GenPass("иванов", "", ""), a);

  // A key of mode 0640 is used, and gives a different password than the 'k' key.
  Settings({{"password_key_file", File("other_key", std::string(40, 'o'), 0640)}});
  EXPECT_NE(directory_->GenPass("user007", "", ""), a) << "another site's key";

  struct Case {
    const char* what;
    json members;
  };
  // Cases where GenPass gives "": no key file named, a missing file, a key readable by others, a
  // 31-byte key (the 40-byte one works), and a FIFO. In each case an exact lookup still succeeds
  // but picks no password.
  const Case without[] = {
      {"no key file named", json::object()},
      {"a missing key file", {{"password_key_file", (dir_ / "missing").string()}}},
      {"a key readable by others", {{"password_key_file", File("open_key", std::string(40, 'k'), 0644)}}},
      {"a key of 31 bytes", {{"password_key_file", File("short_key", std::string(31, 'k'), 0600)}}},
      {"a FIFO, refused without waiting for a writer", {{"password_key_file", Fifo("fifo_key")}}},
  };
  for (const Case& c : without) {
    SCOPED_TRACE(c.what);
    Settings(c.members);
    EXPECT_EQ(directory_->GenPass("user007", "User 007", "user007@lode.test"), "");
    ASSERT_TRUE(Find("user007", true).ok);
    EXPECT_EQ(directory_->GetUserDomainPassword(), "");
  }
}

// UserName is the operating system's user and DomainName comes from the settings. OS must equal
// PRETTY_NAME from /etc/os-release: substr(13, size-14) drops the 13 characters PRETTY_NAME=" and
// the closing quote.
TEST_F(DirectoryTest, UserInformationOfThisComputer) {
  Settings({{"domain", "GEO"}});
  std::string text, error;
  ASSERT_TRUE(directory_->GetUserInformation(text, error)) << error;
  json j = json::parse(text);
  EXPECT_EQ(j["UserName"], env_.at("LODE_TEST_LDAPOSUSER"));
  EXPECT_EQ(j["DomainName"], "GEO");
  std::ifstream release("/etc/os-release");
  std::string line, pretty;
  while (std::getline(release, line))
    if (line.rfind("PRETTY_NAME=\"", 0) == 0) pretty = line.substr(13, line.size() - 14);
  if (!pretty.empty()) {
    EXPECT_EQ(j["OS"], pretty);
  }

  // Without a settings file the call still succeeds and still reports a non-empty DomainName.
  setenv(wardlock::kSettingsVariable, (dir_ / "missing.json").c_str(), 1);
  ASSERT_TRUE(directory_->GetUserInformation(text, error)) << error;
  EXPECT_FALSE(json::parse(text)["DomainName"].get<std::string>().empty());

  // An existing settings file of mode 0644 is refused with the chmod 0600 hint instead of being
  // read.
  File("Wardlock.json", "{}", 0644);
  setenv(wardlock::kSettingsVariable, (dir_ / "Wardlock.json").c_str(), 1);
  EXPECT_FALSE(directory_->GetUserInformation(text, error));
  EXPECT_NE(error.find("chmod 0600"), std::string::npos) << error;
}

}  // namespace

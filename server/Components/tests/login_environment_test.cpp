// Logins to the Lodegate program started in an environment that holds the test login's
// password (or another address for the database) the way an operating-system account may
// hold them for its own tools: a login authenticates with what its client sent, and connects
// where the client named.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <lode/test/pg.h>

#include "lodegate/test/server.h"

namespace fs = std::filesystem;
using lodegate::test::Client;
using lodegate::test::RealEnginePath;
using lodegate::test::Reply;
using lodegate::test::ServerProcess;

namespace {

// A field of a password file line: ':' and '\' escaped.
std::string PassFileField(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A file only its owner reads, as libpq wants a password file.
void WriteSecretFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

class ServerAccountCredentials : public lodegate::test::EngineTest {};

TEST_F(ServerAccountCredentials, ALoginUsesWhatItsClientSentOnly) {
  const lode::test::PgServer& pg = lode::test::Server();
  const std::string passFileLine = "*:*:*:" + PassFileField(pg.user) + ":" + PassFileField(pg.password) + "\n";
  const fs::path passFile = dir() / "passwords", serviceFile = dir() / "services";
  WriteSecretFile(passFile, passFileLine);
  WriteSecretFile(serviceFile, "[lodegate]\npassword=" + pg.password + "\n");
  struct Case {
    std::string name;
    ServerProcess::Environment environment;
    std::string homePassFile;  // ~/.pgpass, when not empty
  };
  const std::vector<Case> cases = {
      {"PGPASSWORD", {{"PGPASSWORD", pg.password}}, ""},
      {"PGPASSFILE", {{"PGPASSFILE", passFile.string()}}, ""},
      {"home .pgpass", {}, passFileLine},
      {"PGSERVICE", {{"PGSERVICE", "lodegate"}, {"PGSERVICEFILE", serviceFile.string()}}, ""},
      // The login names 127.0.0.1; nothing listens on this address.
      {"PGHOSTADDR", {{"PGHOSTADDR", "127.0.0.2"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir() / c.name;
    fs::create_directories(folder / "home");
    if (!c.homePassFile.empty()) WriteSecretFile(folder / "home" / ".pgpass", c.homePassFile);
    // Nothing of the machine's own account: a home of the case's own, no inherited variable.
    ServerProcess::Environment environment = {{"HOME", (folder / "home").string()}, {"PGPASSWORD", std::nullopt},
                                              {"PGPASSFILE", std::nullopt},         {"PGSERVICE", std::nullopt},
                                              {"PGSERVICEFILE", std::nullopt},      {"PGHOSTADDR", std::nullopt}};
    for (const auto& [name, value] : c.environment) environment[name] = value;
    const ServerProcess server(folder / "server", RealEnginePath(), lodegate::test::TestConfig(folder / "server"),
                               environment);

    Client honest = server.NewClient();
    const Reply right = honest.Login(Credentials(pg.user, pg.password));
    EXPECT_EQ(right.status, 200) << right.body << server.Output();
    Client blank = server.NewClient();
    const Reply empty = blank.Login(Credentials(pg.user, ""));
    EXPECT_EQ(empty.status, 401) << empty.body;
    EXPECT_EQ(empty.json["message"].asString(), "неверный логин или пароль");
    // Nor a warning of libpq's about its password file on the program's output (the program
    // keeps the C locale, so libpq writes it in English).
    EXPECT_EQ(server.Output().find("password file"), std::string::npos) << server.Output();
  }
}

}  // namespace

// The test cluster as test programs use it: clones, logins, clean-up at exit.
#include "lode/test/pg.h"

#include "lode/schema_version.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace lode::test {
namespace {

// Throws unless there is exactly one row with one non-null value, so any other shape fails the
// test loudly.
std::string One(const std::string& conninfo, const std::string& sql) {
  auto rows = Query(conninfo, sql);
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) throw std::runtime_error("expected one value: " + sql);
  return *rows[0][0];
}

bool DatabaseExists(const std::string& name) {
  // The name goes into the literal as is; generated names hold only letters, digits and
  // underscores.
  return One(SuperConnInfo("postgres"), "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "1";
}

// Empty on success; otherwise the server's or libpq's message, for tests to search.
std::string ErrorOf(const std::string& conninfo, const std::string& sql) {
  try {
    Exec(conninfo, sql);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(PgCluster, FreshDatabaseIsOneCloneOfTheCurrentSchema) {
  const std::string& db = FreshDatabase();
  // Both calls give the same object, since the name is a function-local static.
  EXPECT_EQ(&db, &FreshDatabase());
  EXPECT_NE(db, Server().templateDb);
  // The clone carries the template's schema at the version this build expects.
  EXPECT_EQ(One(ConnInfo(db), "SELECT max(vers) FROM versioninfo"), std::to_string(kSchemaVersion));
  EXPECT_EQ(One(ConnInfo(db), "SELECT current_user || '@' || current_database()"), Server().user + "@" + db);
}

TEST(PgCluster, CreateDatabaseMakesIndependentClones) {
  const std::string a = CreateDatabase();
  const std::string b = CreateDatabase();
  ASSERT_NE(a, b);
  Exec(ConnInfo(a), "CREATE TABLE only_in_a (id integer)");
  // A table made in one clone is absent from the other.
  EXPECT_EQ(One(ConnInfo(b), "SELECT to_regclass('only_in_a') IS NULL"), "t");

  // From another template: template0 has no schema at all.
  const std::string empty = CreateDatabase("template0");
  EXPECT_EQ(One(ConnInfo(empty), "SELECT to_regclass('versioninfo') IS NULL"), "t");
  EXPECT_EQ(ErrorOf(SuperConnInfo(empty), "SELECT 1"), "");  // the superuser through the socket folder
  EXPECT_THROW(CreateDatabase("no_such_template"), std::runtime_error);
}

TEST(PgCluster, LoginsAreChecked) {
  const std::string db = FreshDatabase();
  // The test login: no superuser, but a member of the system's group role.
  EXPECT_EQ(One(ConnInfo(db), "SELECT rolsuper::text || rolcreatedb::text FROM pg_roles WHERE rolname = current_user"),
            "falsetrue");
  // Membership in the group role is checked apart from the role's own flags.
  EXPECT_EQ(One(ConnInfo(db), "SELECT pg_has_role('role_verkant', 'member')"), "t");

  // A wrong password fails over TCP; the superuser cannot use TCP at all.
  const PgServer& s = Server();
  // Uses the TCP host, never the socket folder that SuperConnInfo uses.
  const std::string tcp = "host=" + s.host + " port=" + std::to_string(s.port) + " dbname=" + db;
  EXPECT_NE(ErrorOf(tcp + " user=" + s.user + " password=wrong" + s.password, "SELECT 1")
                .find("password authentication failed"),
            std::string::npos);
  // Any error will do: the superuser gets no way in over TCP, whatever the password.
  EXPECT_NE(ErrorOf(tcp + " user=" + s.superuser + " password=", "SELECT 1"), "");
  // The right password passes, so the failures above come from the credentials, not the
  // connection.
  EXPECT_EQ(ErrorOf(tcp + " user=" + s.user + " password=" + s.password, "SELECT 1"), "");

  // The administration login: a superuser over TCP, with its password only.
  EXPECT_EQ(
      One(AdminConnInfo(db), "SELECT rolsuper::text || '@' || current_user FROM pg_roles WHERE rolname = current_user"),
      "true@" + s.adminUser);
  EXPECT_NE(ErrorOf(tcp + " user=" + s.adminUser + " password=wrong" + s.adminPassword, "SELECT 1")
                .find("password authentication failed"),
            std::string::npos);
}

TEST(PgCluster, NamesForTheCodeUnderTestAreDroppedAtExit) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child ends with std::exit so its exit handlers run and drop what it registered.
  if (child == 0) {
    close(pipefd[0]);
    const std::string name = NewDatabaseName();
    const std::string unused = NewDatabaseName();  // never created: no error at exit
    // Created through the administration login rather than CreateDatabase, so only the registered
    // name links it to the exit handler.
    Exec(AdminConnInfo("postgres"), "CREATE DATABASE " + name);
    // Success also needs two distinct names and the whole name written to the pipe.
    bool ok = name != unused && write(pipefd[1], name.data(), name.size()) == static_cast<ssize_t>(name.size());
    close(pipefd[1]);
    std::exit(ok ? 0 : 1);
  }
  // The parent closes its own write end so that read sees end of file once the child has closed
  // its end.
  close(pipefd[1]);
  std::string made;
  char buffer[256];
  for (ssize_t n; (n = read(pipefd[0], buffer, sizeof buffer)) > 0;) made.append(buffer, n);
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(made.empty());
  // By the time waitpid returns, the child's exit handlers have run, so the database must be gone.
  EXPECT_FALSE(DatabaseExists(made));
}

TEST(PgCluster, ExecAndQueryReportTheServersMessage) {
  EXPECT_NE(ErrorOf(ConnInfo(FreshDatabase()), "SELEC 1").find("syntax error"), std::string::npos);
  EXPECT_THROW(Query(ConnInfo(FreshDatabase()), "SELECT * FROM no_such_table"), std::runtime_error);
  auto rows = Query(ConnInfo(FreshDatabase()), "SELECT 'a', NULL UNION ALL SELECT 'b', 'c' ORDER BY 1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "a");
  EXPECT_FALSE(rows[0][1].has_value());
  EXPECT_EQ(rows[1][1], "c");
}

// A child process drops the databases it made at exit, and only those: a forked child
// (as in a death test) must leave its parent's databases alone.
TEST(PgCluster, DatabasesAreDroppedAtExitByTheirCreatorOnly) {
  const std::string parents = FreshDatabase();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    // Its first database resets the list inherited from the parent, which held the parent's fresh
    // database.
    std::string name = CreateDatabase();
    bool ok = write(pipefd[1], name.data(), name.size()) == static_cast<ssize_t>(name.size());
    close(pipefd[1]);
    std::exit(ok ? 0 : 1);
  }
  close(pipefd[1]);
  std::string childs;
  char buffer[256];
  for (ssize_t n; (n = read(pipefd[0], buffer, sizeof buffer)) > 0;) childs.append(buffer, n);
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(childs.empty());
  EXPECT_FALSE(DatabaseExists(childs));
  // The child's exit left the parent's database in place.
  EXPECT_TRUE(DatabaseExists(parents));
}

// Parses the cluster file as ReadSettings does: key=value, split at the first '='.
std::map<std::string, std::string> ClusterFile() {
  std::map<std::string, std::string> values;
  std::ifstream in(std::getenv("LODE_TEST_PGENV"));
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

TEST(PgClusterDeathTest, SettingsComeFromTheFileOrTheVariables) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: Server() not read yet
  ASSERT_NE(std::getenv("LODE_TEST_PGENV"), nullptr);
  const auto file = ClusterFile();
  // Nine keys, the same set LoadServer reads, so the file can be copied whole into the
  // environment.
  ASSERT_EQ(file.size(), 9u);

  // With only the variables, filled from the file's values, every PgServer field matches the file.
  EXPECT_EXIT(
      {
        unsetenv("LODE_TEST_PGENV");
        for (const auto& [key, value] : file) setenv(key.c_str(), value.c_str(), 1);
        const PgServer& s = Server();
        bool same =
            s.host == file.at("LODE_TEST_PGHOST") && std::to_string(s.port) == file.at("LODE_TEST_PGPORT") &&
            s.user == file.at("LODE_TEST_PGUSER") && s.password == file.at("LODE_TEST_PGPASSWORD") &&
            s.templateDb == file.at("LODE_TEST_PGTEMPLATE") && s.superuser == file.at("LODE_TEST_PGSUPERUSER") &&
            s.socketDir == file.at("LODE_TEST_PGSOCKETDIR") && s.adminUser == file.at("LODE_TEST_PGADMINUSER") &&
            s.adminPassword == file.at("LODE_TEST_PGADMINPASSWORD");
        std::exit(same ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");

  // With neither source, Fail exits, and its message names LODE_TEST_PGENV.
  EXPECT_EXIT(
      {
        unsetenv("LODE_TEST_PGENV");
        for (const auto& entry : file) unsetenv(entry.first.c_str());
        Server();
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "LODE_TEST_PGENV");

  // A file that cannot be read ends the process at once; the variables are never looked at.
  EXPECT_EXIT(
      {
        setenv("LODE_TEST_PGENV", "/nonexistent/cluster.env", 1);
        Server();
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "is the cluster started");
}

}  // namespace
}  // namespace lode::test

/*
 * Builds, once per process, a private ODBC setup for tests: a temporary folder holding an
 * odbcinst.ini with a PostgreSQL and a SQLite driver, and an odbc.ini with sources for this
 * process's fresh database and a SQLite file. It then points ODBCSYSINI and ODBCINI at that
 * folder. OdbcPgSource appends more PostgreSQL sources to the same odbc.ini and calls OdbcConfig
 * first itself. An exit handler removes the folder.
 */
#include "lode/test/odbc.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lode/test/pg.h"

namespace lode::test {

const OdbcTestConfig& OdbcConfig() {
  // Never destroyed: the folder is removed at exit, after the static destructors ran.
  static const OdbcTestConfig& config = *[] {
    namespace fs = std::filesystem;
    auto* config = new OdbcTestConfig;
    OdbcTestConfig& c = *config;
    // The process id keeps concurrent test programs apart, e.g. lode-odbc-4321 under the temporary
    // directory.
    c.folder = (fs::temp_directory_path() / ("lode-odbc-" + std::to_string(getpid()))).string();
    fs::create_directories(c.folder);
    c.sqliteFile = c.folder + "/source.db";
    std::ofstream(c.folder + "/odbcinst.ini")
        << "[PostgreSQL Unicode]\nDriver=" LODE_PSQLODBC_DRIVER "\n\n[SQLite3]\nDriver=" LODE_SQLITEODBC_DRIVER "\n";
    const PgServer& s = Server();
    std::ofstream(c.folder + "/odbc.ini")
        << "[lode_pg]\nDriver=PostgreSQL Unicode\nServername=" << s.host << "\nPort=" << s.port
        << "\nDatabase=" << FreshDatabase() << "\n\n[lode_sqlite]\nDriver=SQLite3\nDatabase=" << c.sqliteFile << "\n";
    setenv("ODBCSYSINI", c.folder.c_str(), 1);
    setenv("ODBCINI", (c.folder + "/odbc.ini").c_str(), 1);
    // The handler calls OdbcConfig again, which only returns the already built object.
    std::atexit([] { std::filesystem::remove_all(OdbcConfig().folder); });
    return config;
  }();
  return config;
}

std::string OdbcPgSource(const std::string& database) {
  static int count = 0;
  const OdbcTestConfig& c = OdbcConfig();
  // Each call appends a new section (lode_pg_1, lode_pg_2 and so on), so names handed out earlier
  // stay valid.
  const std::string name = "lode_pg_" + std::to_string(++count);
  const PgServer& s = Server();
  std::ofstream(c.folder + "/odbc.ini", std::ios::app)
      << "\n[" << name << "]\nDriver=PostgreSQL Unicode\nServername=" << s.host << "\nPort=" << s.port
      << "\nDatabase=" << database << "\n";
  return name;
}

}  // namespace lode::test

// ODBC configuration of a test program: its own odbcinst.ini and odbc.ini in a temporary
// folder (ODBCSYSINI, ODBCINI), with the data source "lode_pg" on the test cluster
// through psqlODBC and "lode_sqlite" on a SQLite file through the SQLite ODBC driver.
// Call before the program's first ODBC call.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lode/test/pg.h"

namespace lode::test {

struct OdbcTestConfig {
  std::string folder;
  std::string sqliteFile;
};

inline const OdbcTestConfig& OdbcConfig() {
  // Never destroyed: the folder is removed at exit, after the static destructors ran.
  static const OdbcTestConfig& config = *[] {
    namespace fs = std::filesystem;
    auto* config = new OdbcTestConfig;
    OdbcTestConfig& c = *config;
    c.folder = (fs::temp_directory_path() / ("lode-odbc-" + std::to_string(getpid()))).string();
    fs::create_directories(c.folder);
    c.sqliteFile = c.folder + "/source.db";
    const char* drivers = "/usr/lib/x86_64-linux-gnu/odbc";
    std::ofstream(c.folder + "/odbcinst.ini")
        << "[PostgreSQL Unicode]\nDriver=" << drivers << "/psqlodbcw.so\n\n[SQLite3]\nDriver=" << drivers
        << "/libsqlite3odbc.so\n";
    const PgServer& s = Server();
    std::ofstream(c.folder + "/odbc.ini")
        << "[lode_pg]\nDriver=PostgreSQL Unicode\nServername=" << s.host << "\nPort=" << s.port
        << "\nDatabase=" << FreshDatabase() << "\n\n[lode_sqlite]\nDriver=SQLite3\nDatabase=" << c.sqliteFile << "\n";
    setenv("ODBCSYSINI", c.folder.c_str(), 1);
    setenv("ODBCINI", (c.folder + "/odbc.ini").c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(OdbcConfig().folder); });
    return config;
  }();
  return config;
}

}  // namespace lode::test

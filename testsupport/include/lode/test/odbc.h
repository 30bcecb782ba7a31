// ODBC configuration of a test program: its own odbcinst.ini and odbc.ini in a temporary
// folder (ODBCSYSINI, ODBCINI), with the data source "lode_pg" on the test cluster through
// psqlODBC and "lode_sqlite" on a SQLite file through the SQLite ODBC driver. Call before
// the program's first ODBC call; the folder is removed at exit.
#pragma once

#include <string>

namespace lode::test {

struct OdbcTestConfig {
  std::string folder;
  std::string sqliteFile;  // the database of "lode_sqlite"; created by the first connection
};

const OdbcTestConfig& OdbcConfig();

// A new data source on database (of the test cluster) through psqlODBC, added to the
// program's odbc.ini: its name. The driver manager reads the file at each connect.
std::string OdbcPgSource(const std::string& database);

}  // namespace lode::test

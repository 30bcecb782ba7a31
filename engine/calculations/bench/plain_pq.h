// What the benchmarks' plain libpq baselines share: one statement on their own connection.
#pragma once

#include <libpq-fe.h>

#include <stdexcept>
#include <string>

namespace lode::test {

// Runs sql; throws with the server's message (and the statement's start) when it fails.
inline void PqRun(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  const ExecStatusType s = PQresultStatus(r);
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) throw std::runtime_error(error + sql.substr(0, 200));
}

}  // namespace lode::test

// Writes "sqlPG/example.sql" from a database filled through the engine on the test
// cluster: scripts/pgtest start <build>, then
//   LODE_TEST_PGENV=<build>/pgtest/cluster.env <build>/bin/vkadmin_example_generator sql/sqlPG/example.sql
#include <cstdio>

#include "example_data.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <example.sql>\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!vkadmin::example::WriteExampleDump(argv[1], error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}

# Tests that need PostgreSQL. The fixture pg_cluster (testsupport/CMakeLists.txt) starts a
# private cluster under <build>/pgtest with a template database of the current schema and
# stops it when the tests are done.
#
#   lode_add_pg_test(<target> [args...])
#
# registers the whole test program as one CTest test: one process, which clones its own
# database from the template (lode::test::FreshDatabase, lode_testsupport_pg). Every such
# test carries the label pg (ctest -L pg runs all of them with the fixture).

set(LODE_PGTEST_ENV ${CMAKE_BINARY_DIR}/pgtest/cluster.env)

function(lode_add_pg_test target)
  add_test(NAME ${target} COMMAND ${target} ${ARGN})
  set_tests_properties(${target} PROPERTIES
    FIXTURES_REQUIRED pg_cluster
    LABELS pg
    ENVIRONMENT "LODE_TEST_PGENV=${LODE_PGTEST_ENV}")
endfunction()

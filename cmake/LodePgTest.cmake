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

#   lode_add_sharded_pg_test(<target> <shards>)
#
# registers a long test program as <shards> CTest tests, <target>_1of<shards> and on, each
# running its share of the program's tests (GoogleTest's own sharding): they run side by side
# and each stays well within the per-test timeout on a loaded machine.
function(lode_add_sharded_pg_test target shards)
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(name ${target}_${number}of${shards})
    add_test(NAME ${name} COMMAND ${target})
    set_tests_properties(${name} PROPERTIES
      FIXTURES_REQUIRED pg_cluster
      LABELS pg
      ENVIRONMENT "LODE_TEST_PGENV=${LODE_PGTEST_ENV};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

#   lode_add_fd_quarantine_test(<target> [PG])
#
# registers the whole test program once more as <target>_fd_quarantine, run with the
# descriptor quarantine preloaded (lode_fd_quarantine): a descriptor the program closes is
# held a while before its number may be handed out again, and a close, shutdown, write or
# send of it meanwhile ends the program with the stack. Such a stale use otherwise hits
# whoever got the number next, now and then. PG: the program needs the test cluster (and is
# registered by lode_add_pg_test already, whose run and this one take turns).
function(lode_add_fd_quarantine_test target)
  set(name ${target}_fd_quarantine)
  add_test(NAME ${name} COMMAND ${target})
  # The sanitizers' runtime need not come first among the libraries loaded: the quarantine
  # is the one ahead of it, and it is built without them.
  set(environment "LD_PRELOAD=$<TARGET_FILE:lode_fd_quarantine>" "ASAN_OPTIONS=verify_asan_link_order=0")
  set(labels fd_quarantine)
  if(ARGN STREQUAL "PG")
    list(APPEND environment "LODE_TEST_PGENV=${LODE_PGTEST_ENV}")
    list(APPEND labels pg)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED pg_cluster)
    # The program's two runs take turns: its tests listen at fixed addresses beside the
    # cluster's port.
    set_tests_properties(${target} ${name} PROPERTIES RESOURCE_LOCK ${target})
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" LABELS "${labels}")
endfunction()

# Engine core, second half: the engine session, the query builder with its PostgreSQL and
# ODBC dialects, and the system-table helpers. Included by engine/CMakeLists.txt.
target_sources(lodebase_core PRIVATE
  core/sql/statement_text.cpp
  core/sql/pg_text.cpp
  core/sql/odbc_text.cpp
  core/sql/object_name.cpp
  core/sql/identifier.cpp
  core/sql/connector_base.cpp
  core/sql/postgresql.cpp
  core/sql/odbc.cpp
  core/sql/connector_factory.cpp
  core/systables/clauses.cpp
  core/systables/systables.cpp
  core/session/geodb.cpp
)
target_link_libraries(lodebase_core PUBLIC OpenSSL::Crypto lode_schema_version)

# Text-level tests: statement texts, names and identifiers; no database needed.
add_executable(engine_sql_text_tests
  core/sql/tests/statement_text_test.cpp
  core/sql/tests/connector_state_test.cpp
  core/systables/tests/clauses_test.cpp
  core/session/tests/session_state_test.cpp
)
target_link_libraries(engine_sql_text_tests PRIVATE lodebase_core GTest::gtest_main)
gtest_discover_tests(engine_sql_text_tests)

# Against the test cluster (fixture pg_cluster): the connectors and the catalogue helpers.
include(LodePgTest)
add_executable(engine_pg_connector_tests
  core/sql/tests/pg_connector_test.cpp
  core/systables/tests/systables_pg_test.cpp
  core/sql/tests/odbc_connector_test.cpp
)
target_link_libraries(engine_pg_connector_tests PRIVATE lodebase_core lode_testsupport_pg GTest::gtest_main)
lode_add_pg_test(engine_pg_connector_tests)

# The session as a host sees it: the built library loaded with dlopen, every call through
# the public interfaces (nothing of lodebase_core is linked in).
add_executable(engine_session_tests core/session/tests/session_abi_test.cpp)
target_include_directories(engine_session_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(engine_session_tests PRIVATE lode_platform lode_testsupport_pg GTest::gtest_main)
target_compile_definitions(engine_session_tests PRIVATE LODEBASE_PATH="$<TARGET_FILE:lodebase>")
add_dependencies(engine_session_tests lodebase)
lode_add_pg_test(engine_session_tests)

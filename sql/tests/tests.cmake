# Tests of the schema scripts (against the test cluster) and of Resource.vkz.
include(LodePgTest)

add_executable(sql_schema_tests ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp)
target_compile_definitions(sql_schema_tests PRIVATE LODE_SQL_DIR="${CMAKE_CURRENT_SOURCE_DIR}/sqlPG")
target_link_libraries(sql_schema_tests PRIVATE lode_testsupport_pg GTest::gtest_main)
lode_add_pg_test(sql_schema_tests)

add_test(NAME sql_resource_archive
  COMMAND ${CMAKE_COMMAND}
    -DARCHIVE=${LODE_RESOURCE_ARCHIVE}
    -DSCRIPTS=${CMAKE_CURRENT_SOURCE_DIR}/sqlPG
    -DWORK=${CMAKE_CURRENT_BINARY_DIR}/archive_check
    -P ${CMAKE_CURRENT_LIST_DIR}/check_archive.cmake)

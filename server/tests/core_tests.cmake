# Tests of the server core. Included from core.cmake.
set(LODEGATE_TESTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)

# Fake engine libraries, each named like the real one in a folder of its own.
function(lodegate_fake_engine target stamp)
  add_library(${target} SHARED ${LODEGATE_TESTS_DIR}/fake_engine/fake_engine.cpp)
  target_link_libraries(${target} PRIVATE lodebase_api lode_platform)
  target_compile_definitions(${target} PRIVATE FAKE_ENGINE_STAMP=${stamp} ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME lodebase_x86_64
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake_engine/${target})
endfunction()
lodegate_fake_engine(lodegate_fake_engine 250711)
lodegate_fake_engine(lodegate_fake_engine_250712 250712)
lodegate_fake_engine(lodegate_fake_engine_250710 250710)
lodegate_fake_engine(lodegate_fake_engine_no_reset 250711 FAKE_ENGINE_WITHOUT_RESET_LOGGER)

set(LODEGATE_TEST_PATHS
  FAKE_ENGINE="$<TARGET_FILE:lodegate_fake_engine>"
  FAKE_ENGINE_250712="$<TARGET_FILE:lodegate_fake_engine_250712>"
  FAKE_ENGINE_250710="$<TARGET_FILE:lodegate_fake_engine_250710>"
  FAKE_ENGINE_NO_RESET="$<TARGET_FILE:lodegate_fake_engine_no_reset>"
  LODEGATE_BIN="$<TARGET_FILE:Lodegate>")
if(TARGET lodebase)
  list(APPEND LODEGATE_TEST_PATHS REAL_ENGINE="$<TARGET_FILE:lodebase>")
endif()

# Helpers, constants, configuration lookups.
add_executable(core_unit_tests
  ${LODEGATE_TESTS_DIR}/core_util_test.cpp
  ${LODEGATE_TESTS_DIR}/core_constants_test.cpp)
target_link_libraries(core_unit_tests PRIVATE lodegate_core GTest::gtest_main)
gtest_discover_tests(core_unit_tests)

# Engine binding and common filters in process, over loopback HTTP.
add_executable(core_http_tests
  ${LODEGATE_TESTS_DIR}/core_connector_test.cpp
  ${LODEGATE_TESTS_DIR}/core_filter_test.cpp)
target_link_libraries(core_http_tests PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,lodegate_core>" lode::http_client
                      GTest::gtest_main)
target_compile_definitions(core_http_tests PRIVATE ${LODEGATE_TEST_PATHS})
add_dependencies(core_http_tests lodegate_fake_engine lodegate_fake_engine_250712)
gtest_discover_tests(core_http_tests)

# The Lodegate program itself, started as a subprocess.
add_executable(core_startup_tests ${LODEGATE_TESTS_DIR}/core_startup_test.cpp)
target_link_libraries(core_startup_tests PRIVATE lode::http_client GTest::gtest_main)
target_compile_definitions(core_startup_tests PRIVATE ${LODEGATE_TEST_PATHS})
add_dependencies(core_startup_tests Lodegate lodegate_fake_engine lodegate_fake_engine_250712
                 lodegate_fake_engine_250710 lodegate_fake_engine_no_reset)
if(TARGET lodebase)
  add_dependencies(core_startup_tests lodebase)
endif()
gtest_discover_tests(core_startup_tests)

# Server core: start-up and configuration, engine binding and log routing, the common
# filters, request helpers and API constants. Other components add their sources to
# lodegate_core from their own .cmake files.
add_library(lodegate_core STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/main/Config.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/main/Startup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Components/DB/Connector.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Components/CommonFilter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Components/Util/Util.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Components/Util/WritePermissions.cpp
)
target_include_directories(lodegate_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The engine's interfaces only: the library itself is loaded at run time.
target_link_libraries(lodegate_core PUBLIC lodebase_api lode_web lode_platform lode::jsoncpp OpenSSL::Crypto)
target_compile_definitions(lodegate_core PRIVATE LODEGATE_BUILD_TAG="${CMAKE_BUILD_TYPE}")

add_executable(Lodegate ${CMAKE_CURRENT_SOURCE_DIR}/main/main.cpp)
# Whole archive: filters register themselves by class name from their own object files,
# which nothing else references.
target_link_libraries(Lodegate PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,lodegate_core>")
set_target_properties(Lodegate PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LODE_BIN_DIR})

include(${CMAKE_CURRENT_SOURCE_DIR}/tests/core_tests.cmake OPTIONAL)

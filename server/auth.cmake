# Login sessions and their files, the authentication routes, directory login, server
# information and the user query, and the filter language. Part of lodegate_core.
if(TARGET lodegate_core)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_sources(lodegate_core PRIVATE
    Models/Session.cpp
    Models/SessionFile.cpp
    Models/SessionList.cpp
    Models/ActiveDirectory.cpp
    Components/DB/Authentification.cpp
    Components/Common.cpp
    Components/Util/FilterParser.cpp)
  target_link_libraries(lodegate_core PUBLIC OpenSSL::Crypto wardlock_api)

  add_executable(filterparser_tests tests/filterparser_test.cpp)
  target_link_libraries(filterparser_tests PRIVATE lodegate_core GTest::gtest_main)
  gtest_discover_tests(filterparser_tests)
endif()

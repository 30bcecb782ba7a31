# Login sessions and their files, the authentication routes, directory login, server
# information and the user query, and the filter language. Part of lodegate_core.
if(TARGET lodegate_core)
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

  add_executable(auth_sessionfile_tests tests/auth_sessionfile_test.cpp)
  target_link_libraries(auth_sessionfile_tests PRIVATE lodegate_core GTest::gtest_main)
  gtest_discover_tests(auth_sessionfile_tests)

  # Over HTTP against the real engine and a database of the test cluster. The whole
  # archive, so the filters register themselves as in the server.
  if(TARGET lode_testsupport_pg)
    include(LodePgTest)
    add_executable(auth_tests tests/auth_test.cpp)
    target_link_libraries(auth_tests PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,lodegate_core>" lode_testsupport_pg
                          lode::http_client GTest::gtest_main Threads::Threads)
    add_dependencies(auth_tests wardlock)
    if(TARGET lodebase)
      add_dependencies(auth_tests lodebase)
    endif()
    lode_add_pg_test(auth_tests)
  endif()
  add_executable(auth_noengine_tests tests/auth_noengine_test.cpp)
  target_link_libraries(auth_noengine_tests PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,lodegate_core>"
                        lode::http_client GTest::gtest_main Threads::Threads)
  gtest_discover_tests(auth_noengine_tests)
endif()

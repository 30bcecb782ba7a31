# Tests that need a directory server. The fixture ldap_server (testsupport/CMakeLists.txt)
# starts a private slapd under <build>/ldaptest and stops it when the tests are done.
#
#   lode_add_ldap_test(<target> [args...])
#
# registers the whole test program as one CTest test, which finds the server through the
# file LODE_TEST_LDAPENV names (scripts/ldaptest). Every such test carries the label ldap.

set(LODE_LDAPTEST_ENV ${CMAKE_BINARY_DIR}/ldaptest/ldap.env)

function(lode_add_ldap_test target)
  add_test(NAME ${target} COMMAND ${target} ${ARGN})
  set_tests_properties(${target} PROPERTIES
    FIXTURES_REQUIRED ldap_server
    LABELS ldap
    ENVIRONMENT "LODE_TEST_LDAPENV=${LODE_LDAPTEST_ENV}")
endfunction()

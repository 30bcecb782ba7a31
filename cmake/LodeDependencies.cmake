# Every external library the project uses, looked up once. All are required: a machine
# without one stops at configure time with the package to install (scripts/setup's list).
#
#   lode::libpq  lode::odbc  lode::sqlite3   database client libraries
#   lode::jsoncpp  lode::microhttpd          the server's JSON and HTTP libraries
#   lode::http_client                        cpp-httplib, the HTTP client of the tests
#   lode::pg_query                           the PostgreSQL parser (static archive)
#   lode::zip                                libzip, the administration program's script archive
#   lode::ldap                               OpenLDAP's client library (the directory library's searches)
#   OpenSSL::Crypto  ZLIB::ZLIB  ICU::uc  nlohmann_json::nlohmann_json  Threads::Threads
#   GTest::gtest_main  GTest::gmock  benchmark::benchmark (with LODE_BENCHMARKS)
#   LODE_PSQLODBC_DRIVER  LODE_SQLITEODBC_DRIVER  the ODBC drivers the tests connect through
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
if(LODE_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

function(lode_pkg_target name module)
  pkg_check_modules(LODE_PKG_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(lode::${name} ALIAS PkgConfig::LODE_PKG_${name})
endfunction()
lode_pkg_target(libpq libpq)
lode_pkg_target(odbc odbc)
lode_pkg_target(sqlite3 sqlite3)
lode_pkg_target(jsoncpp jsoncpp)
lode_pkg_target(microhttpd libmicrohttpd)
lode_pkg_target(zip libzip)
lode_pkg_target(ldap ldap)
# The client's class layout depends on the defines its library was built with (OpenSSL,
# zlib, brotli): pkg-config carries them, so link this target, never the bare library.
lode_pkg_target(http_client cpp-httplib)

# The ODBC drivers of the packages odbc-postgresql and libsqliteodbc.
set(LODE_ODBC_DRIVER_DIRS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/odbc /usr/lib/odbc)
find_file(LODE_PSQLODBC_DRIVER psqlodbcw.so PATHS ${LODE_ODBC_DRIVER_DIRS} NO_DEFAULT_PATH REQUIRED)
find_file(LODE_SQLITEODBC_DRIVER libsqlite3odbc.so PATHS ${LODE_ODBC_DRIVER_DIRS} NO_DEFAULT_PATH REQUIRED)

# The PostgreSQL parser, which ships neither pkg-config nor CMake files. The static archive
# goes into the engine library, whose version script keeps all of it local: the shared one
# exports symbols that libpq exports too.
find_path(LODE_PG_QUERY_INCLUDE pg_query.h REQUIRED)
find_library(LODE_PG_QUERY_LIBRARY NAMES libpg_query.a REQUIRED)
add_library(lode::pg_query STATIC IMPORTED GLOBAL)
set_target_properties(lode::pg_query PROPERTIES IMPORTED_LOCATION ${LODE_PG_QUERY_LIBRARY}
                                                INTERFACE_INCLUDE_DIRECTORIES ${LODE_PG_QUERY_INCLUDE})

# The administration program's windows (Qt 6 Widgets) and the display server of its smoke run.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Concurrent Test)
find_program(LODE_XVFB_RUN xvfb-run REQUIRED)

# The directory server of the tests (scripts/ldaptest) and its client tools.
find_program(LODE_SLAPD slapd PATHS /usr/sbin NO_DEFAULT_PATH REQUIRED)
find_program(LODE_LDAPADD ldapadd REQUIRED)

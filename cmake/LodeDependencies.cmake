# Every external library the project uses, looked up once. All are required: a machine
# without one stops at configure time with the package to install (scripts/setup's list).
#
#   lode::libpq  lode::odbc  lode::sqlite3   database client libraries
#   lode::jsoncpp  lode::microhttpd          the server's JSON and HTTP libraries
#   lode::http_client                        cpp-httplib, the HTTP client of the tests
#   OpenSSL::Crypto  ZLIB::ZLIB  ICU::uc  nlohmann_json::nlohmann_json  Threads::Threads
#   GTest::gtest_main  GTest::gmock  benchmark::benchmark (with LODE_BENCHMARKS)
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
# The client's class layout depends on the defines its library was built with (OpenSSL,
# zlib, brotli): pkg-config carries them, so link this target, never the bare library.
lode_pkg_target(http_client cpp-httplib)

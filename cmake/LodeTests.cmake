# How test programs are built and listed.
#
# gtest_discover_tests runs each test program once at build time to list its tests. A
# sanitizer build on a busy or small machine can take longer than GoogleTest's default 5 s
# for that, so discovery waits up to a minute unless the call says otherwise.
include(GoogleTest)
function(gtest_discover_tests target)
  _gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${ARGN})
endfunction()

# In the sanitizer build, test code (the *_tests programs and the test-support libraries)
# compiles at -O0 without debug information: it is most of the build and runs little, and
# a sanitizer's report still names its functions, while the code under test keeps -O1 and
# its line tables. lode_test_code_at_O0(<dir>) walks every target below dir.
function(lode_test_code_at_O0 dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(target MATCHES "_tests$" OR source_dir MATCHES "/testsupport(/|$)")
      target_compile_options(${target} PRIVATE -O0 -g0)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    lode_test_code_at_O0(${subdir})
  endforeach()
endfunction()

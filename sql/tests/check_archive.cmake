# Checks Resource.vkz: a zip archive that holds, under names found regardless of letter
# case, every entry the administration program asks for, and exactly the current scripts.
#   cmake -DARCHIVE=<Resource.vkz> -DSCRIPTS=<sql/sqlPG> -DSCHEMA_VERSION=<n> -DWORK=<scratch dir>
#         -P check_archive.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${ARCHIVE}")
  message(FATAL_ERROR "no archive ${ARCHIVE}")
endif()
file(READ "${ARCHIVE}" magic LIMIT 4 HEX)
if(NOT magic STREQUAL "504b0304")
  message(FATAL_ERROR "${ARCHIVE} is no zip archive (starts with ${magic})")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf "${ARCHIVE}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot list ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" entries "${listing}")
set(files)        # file entries as stored
set(lower_files)  # the same in lower case, for lookups regardless of case
foreach(entry IN LISTS entries)
  if(entry AND NOT entry MATCHES "/$")
    list(APPEND files "${entry}")
    string(TOLOWER "${entry}" lower)
    list(APPEND lower_files "${lower}")
  endif()
endforeach()

# The entries the administration program asks for.
set(required sqlPG/schema_0.sql sqlPG/migration_50_fix_roles.sql sqlPG/extensions.sql sqlPG/create_roles.sql
    sqlPG/example.sql)
foreach(n RANGE 50 ${SCHEMA_VERSION})
  list(APPEND required "sqlPG/migration_${n}.sql")
endforeach()
foreach(name IN LISTS required)
  string(TOUPPER "${name}" asked)  # asked for in another case than stored
  string(TOLOWER "${asked}" key)
  if(NOT key IN_LIST lower_files)
    message(FATAL_ERROR "${ARCHIVE} has no entry ${asked}")
  endif()
endforeach()

# Exactly the scripts of the source folder, with the same contents.
get_filename_component(sql_dir "${SCRIPTS}" DIRECTORY)
file(GLOB sources RELATIVE "${sql_dir}" "${SCRIPTS}/*")
list(SORT sources)
list(SORT files)
if(NOT sources STREQUAL files)
  message(FATAL_ERROR "${ARCHIVE} holds [${files}] but the scripts are [${sources}]; rebuild it")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${ARCHIVE}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot extract ${ARCHIVE}")
endif()
foreach(name IN LISTS sources)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/${name}" "${sql_dir}/${name}"
    RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${name} in ${ARCHIVE} differs from the script; rebuild it")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
list(LENGTH files count)
message(STATUS "${ARCHIVE}: ${count} entries, all present and current")

# Engine core, part 1: conventions, logger, JSON writer, object model, row filter, typed
# value arrays and the library with its entry points.
target_sources(lodebase_core PRIVATE
  core/base/conventions.cpp
  core/base/json_writer.cpp
  core/base/kernellogger.cpp
  core/base/text.cpp
  core/object/com_object.cpp
  core/object/geo_object.cpp
  core/filter/geo_filter.cpp
  core/geoarray/geoarray.cpp
)
target_link_libraries(lodebase_core PUBLIC lode_db nlohmann_json::nlohmann_json ICU::uc)

# The engine library: every object of lodebase_core goes in (sessions and table kinds are
# reached only through factories), and only the nine entry points are exported.
add_library(lodebase SHARED core/exports/exports.cpp)
set_target_properties(lodebase PROPERTIES
  OUTPUT_NAME lodebase_x86_64
  PREFIX ""
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lodebase.map)
target_link_libraries(lodebase PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,lodebase_core>")
target_link_options(lodebase PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/lodebase.map
  -Wl,-z,defs)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/core/tests/CMakeLists.txt)
  add_subdirectory(core/tests)
endif()

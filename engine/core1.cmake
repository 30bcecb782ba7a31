# Engine core, part 1: conventions, logger, JSON writer, object model, row filter, typed
# value arrays and the library's entry points.
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)

target_sources(lodebase_core PRIVATE
  core/base/conventions.cpp
  core/base/json_writer.cpp
  core/base/kernellogger.cpp
  core/base/text.cpp
  core/object/com_object.cpp
  core/object/geo_object.cpp
)
target_link_libraries(lodebase_core PUBLIC nlohmann_json::nlohmann_json ICU::uc)

// The example database of "sqlPG/example.sql": a database of the current schema with a
// project, its tables and rows made through the built engine, dumped as the administration
// program dumps a database. Needs the test cluster (lode/test/pg.h).
#pragma once

#include <string>

namespace vkadmin::example {

// The example's names, which the tests look for.
inline constexpr const char* kProjectName = "Месторождение «Пример»";
inline constexpr const char* kTechProjectName = "Рудник «Северный»";
inline constexpr const char* kBoreholeTableName = "Скважины";
inline constexpr const char* kGradeColumns[] = {"au", "ag", "cu"};
inline constexpr int kBoreholes = 4;
inline constexpr int kStationsPerHole = 3;
inline constexpr int kSamplesPerHole = 5;

// Writes the dump to path; false with the reason in error.
bool WriteExampleDump(const std::string& path, std::string& error);

}  // namespace vkadmin::example

// The names of the catalogue tables' columns: the engine names them only through these
// lists, whose order matters (some statements take a whole list or its leading run).
#pragma once

#include <array>

namespace lode::engine::catalogue {

inline constexpr std::array<const char*, 4> kGeoProjectsColumns = {"GP_ID", "GP_NAME", "GP_POSITION", "GP_UPDATE"};
inline constexpr std::array<const char*, 9> kGeoTablesColumns = {
    "GT_PROJECTID", "GT_ID", "GT_PID", "GT_NAME", "GT_TYPE", "GT_TABLE", "GT_POSITION", "GT_UPDATE", "GT_UPDATE_DATA"};
inline constexpr std::array<const char*, 22> kGeoColumnsColumns = {
    "GC_PROJECTID", "GC_TABLEID", "GC_ID",    "GC_COLUMN", "GC_NAME",      "GC_TYPEDATE", "GC_TYPECOL",  "GC_ISUSERCOL",
    "GC_ISCOMP",    "GC_DEFAULT", "GC_DATA",  "GC_MIN",    "GC_MAX",       "GC_MEASURE",  "GC_POSITION", "GC_COLOR",
    "GC_FORMULA",   "GC_PID",     "GC_ITEMS", "GC_ISATTR", "GC_NULL_FLAG", "GC_UPDATE"};
inline constexpr std::array<const char*, 2> kGeoParamsColumns = {"GPR_ID", "GPR_JSON"};

}  // namespace lode::engine::catalogue

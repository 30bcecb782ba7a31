/*
 * Turns interface identifiers and kind codes into the readable names used in journal entries and
 * in the objects' JSON.
 */
#include "object.h"

#include <lodebase/columns.h>
#include <lodebase/projects.h>
#include <lodebase/session.h>
#include <lodebase/tables.h>

#include "catalogue.h"

namespace fake {

std::string InterfaceName(const GUID& iid) {
#define FAKE_INTERFACE(name) \
  { name::kIid, #name }
  // The macro pairs each known interface's kIid with its spelled name; the search is linear and
  // returns the first match.
  static const std::pair<GUID, const char*> kNames[] = {
      FAKE_INTERFACE(IUnknown),          FAKE_INTERFACE(IGeoCommonInterface), FAKE_INTERFACE(IGeoInterface),
      FAKE_INTERFACE(IGeoListInterface), FAKE_INTERFACE(IGeoListEditor),      FAKE_INTERFACE(IGeoProjects),
      FAKE_INTERFACE(IGeoTables),        FAKE_INTERFACE(IGeoTablesEditor),    FAKE_INTERFACE(IGeoProject),
      FAKE_INTERFACE(IGeoProjectEditor), FAKE_INTERFACE(IGeoColumns),         FAKE_INTERFACE(IGeoTable),
      FAKE_INTERFACE(IGeoTableEditor),   FAKE_INTERFACE(IGeoComponents),      FAKE_INTERFACE(IGeoColumn),
      FAKE_INTERFACE(IGeoColumnEditor),  FAKE_INTERFACE(IGeoColumnItem),      FAKE_INTERFACE(IGeoCondition),
      FAKE_INTERFACE(IGeoParams),        FAKE_INTERFACE(IGeoConnectDB),       FAKE_INTERFACE(IGeoUserInfo),
  };
#undef FAKE_INTERFACE
  for (const auto& [id, name] : kNames)
    if (id == iid) return name;
  // An interface not in the table is named by the text of its GUID.
  return IdText(iid);
}

std::string GroupName(int32_t group) {
  switch (group) {
    case ggProjects: return "Projects";
    case ggProject: return "Project";
    case ggTechProjects: return "TechProjects";
    case ggTechProject: return "TechProject";
    case ggTable: return "Table";
    case ggTableBook: return "Book";
    case ggTableBorehole: return "Borehole";
    case ggTableBoreholeInclin: return "Inclinometry";
    case ggTableBoreholeSample: return "BoreholeSample";
    case ggColID: return "ID";
    case ggColPID: return "PID";
    // Unlisted codes are named by range: above 100 gives "Column", anything else "Table". For
    // example, 105 gives "Column", while 50 and 100 give "Table", which matches GeoObject's
    // IsColumn test of group > 100.
    default: return group > 100 ? "Column" : "Table";
  }
}

}  // namespace fake

// Which projects of a database a user may open: the rows of userproj, read for the user
// dialog and rewritten by its save.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vkadmin/connect_types.h"

namespace vkadmin {

struct TProject {
  int64_t AInd = 0;  // idproject
  std::string APrName;
  int32_t APrUser = 0;  // the owner (all projects) or the user of the access row
  int32_t APrUserMode = 0;  // rsmode of the access row, 1 = access; 0 without a row
};
using TProjectList = std::vector<TProject>;
using PProjectList = TProjectList*;

// Columns of cell texts, each by row: the project grid of the user dialog (1 project id,
// 2 database name, 4 access "True"/"False").
using TGridArray = std::vector<std::vector<std::string>>;

// UserID -1: every project with its owner; otherwise every project with the user's access
// row, mode 0 where there is none.
TConResult GetVKProjects(const TConnectParams& fConParams, PProjectList a, int32_t UserID);
// Deletes the user's access rows. Database errors throw lode::db::Error.
void DelVKProjects(const wardlock::IVKUserInfo& AUser, const TConnectParams& fConParams);
// Replaces the user's access rows by the grid rows of dbName, ticked ones with mode 1 and
// the others with mode 0, in one transaction: a failure leaves the rows as they were and
// throws lode::db::Error. Nothing happens for an entry without a connection object.
void SetVKProjects(const wardlock::IVKUserInfo& AUser, const std::string& dbName, const TConnectParams& fConParams,
                   const TGridArray& aGridArray);

}  // namespace vkadmin

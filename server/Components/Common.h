// Server information and the user query: GET "/server_info" and GET "/auth".
#pragma once

#include <string>

namespace Components::Common {

// Keeps the two switches that "/server_info" reports and registers both routes. Call once
// at start-up, first among the route groups.
void InitCommon(bool enableTableAutoClear, bool activeDirectory);

// The operating system as "<system> <version>", for example "Linux 6.1.0-18-amd64".
std::string OsName();

}  // namespace Components::Common

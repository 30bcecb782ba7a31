// The program's named text resources: SQL it carries itself (admin/core/resources, one
// UTF-8 file per resource, built into the program).
#pragma once

#include <string>

namespace vkadmin {

// The resource's text; names match without regard to letter case. False when there is none.
bool LoadResText(const std::string& ResName, std::string& Text);

}  // namespace vkadmin

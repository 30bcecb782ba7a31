/*
 * Looks up a named text in the built-in resource table, matching names without regard to case, and
 * clears the output when no name matches.
 */
#include "vkadmin/text_resources.h"

#include <strings.h>

#include "vkadmin/resources.h"

namespace vkadmin {

bool LoadResText(const std::string& ResName, std::string& Text) {
  for (const resources::Resource& r : resources::kAll) {
    if (r.name.size() == ResName.size() && strncasecmp(r.name.data(), ResName.data(), ResName.size()) == 0) {
      Text = r.text;
      return true;
    }
  }
  Text.clear();
  return false;
}

}  // namespace vkadmin

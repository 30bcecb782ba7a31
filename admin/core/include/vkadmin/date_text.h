// Date-times as the program shows and caches them: "DD.MM.YYYY HH:MM:SS", local time.
#pragma once

#include <cstdint>
#include <string>

namespace vkadmin {

// Unix seconds, shown in local time.
std::string UnixTimeText(int64_t seconds);
// An OLE date (days since 1899-12-30), already local time as the database keeps it.
std::string OleDateText(double oleDate);

}  // namespace vkadmin

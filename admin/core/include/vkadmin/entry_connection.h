// The server entry dialog's connection test.
#pragma once

#include "vkadmin/connect_types.h"

namespace vkadmin {

// Refuses an entry equal to one of list (ConnectHash, password included) before any
// traffic; otherwise opens a connection to the entry's database and closes it again.
// EMessage holds the dialog's text in every case; log gets the success line, or the
// failure line with the connection's error.
TConResult TestEntryConnection(const TConnectParams& entry, const TConnectArray& list, const TEventWriteLogMsg& log);

}  // namespace vkadmin

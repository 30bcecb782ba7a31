// Where the library's entry points get engine sessions from.
#pragma once

#include "core/object/com_object.h"
#include "lodebase/session.h"

namespace lode::engine {

// A new, unconnected engine session (TgeoDB), with one reference owned by the caller.
// Defined with the session (engine/core/session).
ComPtr<IGeoConnectDB> NewSession();

}  // namespace lode::engine

// Everything a host needs to use the engine: the entry points and the public interfaces.
// (The engine's own interfaces live in engine/core/iface and are not for hosts.)
#pragma once

#include "lodebase/base.h"
#include "lodebase/columns.h"
#include "lodebase/exchange.h"
#include "lodebase/exports.h"
#include "lodebase/projects.h"
#include "lodebase/session.h"
#include "lodebase/tables.h"
#include "lodebase/types.h"

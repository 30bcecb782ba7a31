// The JSON parameters of a project as an IGeoParams: the object works on the parameters
// its project holds in memory, which the project's WriteDB stores.
#pragma once

#include <lodebase/columns.h>
#include <lodebase/ref.h>

#include <memory>
#include <mutex>

#include "catalogue.h"

namespace fake {

struct ParamsData {
  std::mutex mutex;
  Json json = Json::object();
};

lode::Ref<IGeoParams> OpenParams(std::shared_ptr<ParamsData> data, const GUID& ownerId);

}  // namespace fake

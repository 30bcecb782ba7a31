// The engine's JSON document model: members keep their insertion order. Text is written
// by lode::engine::WriteJson (engine/core/base/json_writer.h), never by dump().
#pragma once

#include <nlohmann/json.hpp>

namespace lode::engine {
using Json = nlohmann::ordered_json;
}

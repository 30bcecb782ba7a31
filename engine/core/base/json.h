// The engine's JSON document model: members keep their insertion order. Text is written
// by lode::engine::WriteJson (engine/core/base/json_writer.h), never by dump().
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace lode::engine {
using Json = nlohmann::ordered_json;

// An object with room for n members. The members of an ordered object sit in a vector
// that copies them, values and all, whenever it grows (its elements cannot be moved
// without the risk of a throw), so an object built member by member makes room first.
inline Json JsonObject(size_t room) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(room);
  return j;
}
}  // namespace lode::engine

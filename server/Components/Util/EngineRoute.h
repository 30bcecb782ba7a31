// What the routes over engine objects share: the request body as an object, name checks
// that refuse bad text instead of throwing, the identifier a filter opens from the path,
// and an object's JSON text.
#pragma once

#include <json/value.h>
#include <lode/guid.h>
#include <lodebase/base.h>
#include <web/request.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Components/Util/Reply.h"

namespace Util {

// The request's JSON body when it is a JSON object; null otherwise (no body, a body that
// is not JSON or not sent as JSON, an array, a scalar): every route answers all of these
// as a request without a body.
std::shared_ptr<Json::Value> ObjectBody(const web::HttpRequestPtr& req);

// What a route answers when ObjectBody() is null: that the body nests too deep, when it
// does (it was sent, only refused), or the route's own no-body text.
std::string NoBodyMessage(const web::HttpRequestPtr& req,
                          const std::string& otherwise = "Request does not have body. Body is required.");

// CheckRUFormat for text from a request: text that is not UTF-8 fails the check (logged)
// instead of throwing, and so does text with a NUL, which the database would cut there.
// (Other texts a route hands to the engine are checked with IsWholeText.)
bool CheckRUText(const std::string& text, int min, int max);

// Text from a request as a log line or a message can carry it: bytes that are not UTF-8
// replaced.
std::string Printable(const std::string& text);
// A JSON value as a message quotes it: a string's text (Printable), true or false, a
// number as written, "" for null, an array or an object as compact JSON.
std::string ValueText(const Json::Value& value);

// An identifier as a path carries it: its text (the store key, equal to the route's path
// parameter) and its GUID.
struct PathId {
  std::string text;
  GUID guid;
};

// The identifier after the first occurrence of prefix: the whole path segment up to the
// next "/". When it is not GUID text (or prefix is absent) answers 400 as GUIDFilter does,
// {"status": "400", "message": " ID doesn't fit GUID format:<segment>"}, and gives none.
std::optional<PathId> TakePathId(const web::HttpRequestPtr& req, const std::string& prefix, Reply& reply);

// The body of a request that creates a table: "grouptable" and "nametable".
struct NewTable {
  int32_t group;
  std::string name;  // trimmed
};
// Reads it, or answers 422 and gives none: no body; a member missing (missingMessage, which
// differs between the routes); a member of the wrong kind; a group outside groups or a name
// outside 1 to 500 characters. The group is checked before anyone narrows it to a byte.
std::optional<NewTable> ReadNewTable(const web::HttpRequestPtr& req, Reply& reply, const std::set<int>& groups,
                                     const std::string& missingMessage);

// The object's ToJSON (recursive: ToJSONRecursive) text as UTF-8; its result code is not
// looked at.
std::string EngineJson(IGeoInterface* object, bool recursive = false);

}  // namespace Util

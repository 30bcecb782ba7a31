// The engine's conventions: result-code names, kind codes and their display names, GUID
// text forms and integer keys carried as GUIDs, and the process-wide schema prefix.
#pragma once

#include <string>
#include <string_view>

#include "lodebase/types.h"

namespace lode::engine {

// "S_OK", "E_EXCEPT", ... or "Unknown error code: <signed decimal>".
std::string ResultCodeName(HRESULT code);

// The Russian display name of a kind, or "Group_<code>".
std::string GroupDisplayName(int32_t group);
std::u16string GroupDisplayNameWide(int32_t group);
// Table kinds: 11, 13, 20..25, 30..32, 40..44 (not 12). Column kinds: 100..104, 111,
// 120..123, 130, 131, 140, 150.
bool IsTableGroup(int32_t group);
bool IsColumnGroup(int32_t group);

// 36 upper-case characters without braces (JSON, SQL parameters, stored columns).
std::string GuidToClearString(const GUID& g);
std::u16string GuidToClearWideString(const GUID& g);
// 38 characters with braces (log and error texts).
std::string GuidToBraced(const GUID& g);
// Accepts the text with or without braces, digits in either case.
bool TryStrToGuid(std::string_view s, GUID& g);
bool TryWideStrToGuid(std::u16string_view s, GUID& g);

// An integer key as a GUID: its 32 bits in the last 8 hex digits; 26 gives
// {00000000-0000-0000-0000-00000000001A}.
GUID IntToGUID(int32_t value);
// The 32 hex digits as one number: its low 32 bits when it fits in 64 bits, else -9999999.
int32_t GUIDToInt(const GUID& g);
inline constexpr int32_t kGuidToIntOverflow = -9999999;

// The schema prefix of data-table names: one value for the process, guarded for threads.
std::u16string SchemaPrefix();
void SetSchemaPrefix(std::u16string_view prefix);

}  // namespace lode::engine

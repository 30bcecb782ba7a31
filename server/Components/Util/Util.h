// Helpers every route group uses: engine string conversion, request body getters, name
// and identifier checks, GUID texts, layout codes, error replies and file digests. They
// keep no state and may be called from any thread.
#pragma once

#include <json/json.h>
#include <lode/bstr.h>
#include <lode/guid.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Util {

// Blank, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr char kWhitespace[] = " \t\n\r\f\v";

// ---- Engine strings ----

// UTF-16 engine string (its own length, embedded NULs included) to UTF-8; null gives "".
// Throws std::invalid_argument on an unpaired surrogate.
std::string BstrToString(const char16_t* text);
// UTF-8 to a newly allocated engine string the caller frees (LbFreeString, or adopt it
// into a lode::BStr). Throws std::invalid_argument on invalid UTF-8.
LbStr StringToBstr(const std::string& text);

std::string BoolToString(bool value);  // "true" / "false"

// UTF-8 without a NUL: a text the engine takes whole (a NUL would cut it short on its way
// to the database).
bool IsWholeText(const std::string& text);

// The text in Windows-1251. A character that code page lacks makes the whole answer
// "Ошибка преобразования.". Throws std::invalid_argument on invalid UTF-8. Does not touch
// the process locale.
std::string WideToNarrow(const std::string& text);

// ---- Format checks: each trims a copy, logs one error line on rejection ----

// A Latin letter followed by min..max of [a-zA-Z0-9_()%].
bool CheckENFormat(const std::string& text, int min, int max);
// One line of min..max UTF-16 code units (no line feed, carriage return, U+2028, U+2029).
// Throws std::invalid_argument on invalid UTF-8.
bool CheckRUFormat(const std::string& text, int min, int max);
// False when the text holds any of \ / : ? " * > < | or a control character anywhere.
// Throws std::invalid_argument on invalid UTF-8.
bool CheckFilenameFormat(const std::string& text);

// ---- GUID texts ----

// 8-4-4-4-12 hexadecimal digits in any letter case; no braces, nothing around it.
bool IsUUID(const std::string& text);
std::optional<GUID> ParseGUID(const std::string& text);
// 36 upper-case characters without braces.
std::string GUIDToString(const GUID& guid);
std::string NewGUIDString();

// ---- Data layouts ----

// The engine's codes of the five table-data layouts.
enum DataLayout : int32_t { kByCol = 0, kByRow = 1, kByObj = 2, kByArray = 3, kByArrayObj = 4 };
// "byrow" 1, "byobj" 2, "byarray" 3, "byarrayobj" 4, anything else (case-sensitive) 0.
int32_t LayoutCode(const std::string& word);

// ---- Request body getters ----
// The body is the request's parsed JSON (null when it had none). A getter answers the
// member's value, or clears ok and answers the empty value when the body is missing or not
// an object, the member is missing, or it holds another kind. ok is never set to true.

bool GetJsonBool(const std::shared_ptr<Json::Value>& body, const std::string& key, bool& ok);
// Any JSON number.
double GetJsonDouble(const std::shared_ptr<Json::Value>& body, const std::string& key, bool& ok);
// A number with an integral value in the signed 32-bit range (3.0 is taken, 3.5 is not).
int32_t GetJsonInt(const std::shared_ptr<Json::Value>& body, const std::string& key, bool& ok);
// A string, trimmed of kWhitespace.
std::string GetJsonString(const std::shared_ptr<Json::Value>& body, const std::string& key, bool& ok);

// The (at most) 36 characters after the first occurrence of prefix in path; "" when absent.
std::string GetIdFromPath(const std::string& path, const std::string& prefix);

// The number of a path's "/<digits>" segment (an item, a row); none when it does not fit a
// signed 32-bit integer.
std::optional<int32_t> ItemNumber(const std::string& digits);

// ---- Error replies ----

// {"status": status, "message": message}
Json::Value ErrorJSON(const std::string& status, const std::string& message);
// The error reply whose message is the engine object's last-error text; reading it clears
// it. Any engine interface will do: every one has GetLastError.
template <class EngineInterface>
Json::Value ServerErrorJSON(const std::string& status, EngineInterface* object);
Json::Value ServerErrorJSON(const std::string& status, std::nullptr_t);
// The body of an error reply: Json::StyledWriter's text (3-blank indent, trailing "\n").
std::string StyledJSON(const Json::Value& value);

// ---- Files and texts ----

// The bytes as lower-case hexadecimal digits, two per byte.
std::string ToHex(const void* data, size_t size);

// MD5 of the file's bytes, 32 lower-case hex digits. Throws std::runtime_error
// "Error opening the file" when it cannot be opened.
std::string FileMD5(const std::string& path);

// Removes every byte of set from the end, then from the start; answers text itself.
std::string& Trim(std::string& text, const std::string& set = kWhitespace);

// ---- implementation of the template ----

template <class EngineInterface>
Json::Value ServerErrorJSON(const std::string& status, EngineInterface* object) {
  if (object == nullptr) return ServerErrorJSON(status, nullptr);
  lode::BStr text;
  object->GetLastError(text.out());
  return ErrorJSON(status, BstrToString(text.get()));
}

}  // namespace Util

// The UTF-8 / UTF-16 codec of the engine, its hosts and the database layer.
#pragma once

#include <string>
#include <string_view>

namespace lode {

// Strict conversions: invalid UTF-8 (overlong forms, surrogates, truncated sequences)
// and unpaired surrogates throw std::invalid_argument.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
bool IsValidUtf8(std::string_view text);

// Lossy conversions for texts that must get through whatever they hold (logs, driver
// texts): each invalid UTF-8 sequence and each unpaired surrogate becomes U+FFFD.
std::u16string Utf8ToUtf16Lossy(std::string_view text);
std::string Utf16ToUtf8Lossy(std::u16string_view text);
void AppendUtf8Lossy(std::string& out, std::u16string_view text);
// Appends one code point (up to U+10FFFF, not a surrogate) in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);
// Writes the units of Utf8ToUtf16Lossy(text) to out, which holds at least text.size()
// units (never more are needed); answers how many it wrote.
size_t Utf8ToUtf16LossyInto(std::string_view text, char16_t* out);

}  // namespace lode

// The engine's JSON reader for the texts it stores (object parameters, list items, GC_DATA):
// the same documents as the JSON library's parse with exceptions off, read in one pass
// without the library's per-character bookkeeping. Every column of every table read parses
// several such texts.
#pragma once

#include <string_view>

#include "core/base/json.h"

namespace lode::engine {

// The document of text; a value of type discarded when text is not one JSON value
// (surrounded by blanks at most) of valid UTF-8, or nests deeper than kMaxJsonDepth.
// Numbers read as the library reads them: an integer without sign as unsigned, with a
// minus sign as signed, a fraction or exponent (or an integer beyond 64 bits) as double.
// A key given twice keeps its first place and its last value.
Json ParseJson(std::string_view text);

inline constexpr int kMaxJsonDepth = 512;

}  // namespace lode::engine

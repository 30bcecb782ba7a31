// Generated names of database objects (trigger functions).
#pragma once

#include <string>
#include <string_view>

namespace lode::engine::sql {

// Prefix_<first 3 characters of A>_<first 3 of B>_<16 hex digits>: the digits are the
// second half of the lower-case MD5 of the UTF-8 text A+B. Case of A and B is kept.
std::string MakeObjectName(std::string_view prefix, std::string_view a, std::string_view b);

// Lower-case hexadecimal MD5 digest of the bytes.
std::string Md5Hex(std::string_view bytes);

}  // namespace lode::engine::sql

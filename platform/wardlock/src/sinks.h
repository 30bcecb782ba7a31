// The library's message sinks (registered through the SetVKUserEvent* exports). A sink that
// throws is ignored; none is called with a parameter value or a password.
#pragma once

#include <string>

namespace wardlock::detail {

void Except(const std::string& text);
void Info(const std::string& text);
void SqlExcept(const std::string& text);
void Sql(const std::string& text);

}  // namespace wardlock::detail

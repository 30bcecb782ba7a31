// What the directory calls share with the server's exports, and what their tests pin.
#pragma once

#include <string>

namespace wardlock::detail {

// value as an LDAP filter value (RFC 4515): *, (, ), \ and NUL escaped, so that a search
// text can never change the filter.
std::string EscapeFilterValue(const std::string& value);

// The first 20 characters of base64url(HMAC-SHA-256(key, lower-cased login)); "" for a key
// shorter than 32 bytes or an empty login.
std::string GeneratePassword(const std::string& key, const std::string& login);

// The directory account's JSON as GetDomainInformation gives it. accountRequired: the
// server's condition, a configured "user"; the directory is then not asked, and the JSON
// holds the account's login and the directory's path only.
bool DomainInformation(std::string& json, std::string& error, bool accountRequired);

}  // namespace wardlock::detail

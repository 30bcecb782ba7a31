// Requests from other loopback addresses (127.0.0.2 and up), as clients on other hosts send
// them: each on a connection of its own, closed once the reply has come.
//
//   const Reply r = lodegate::test::LoginFrom("127.0.0.3", port, credentials, NewSessionId());
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "lodegate/test/client.h"

namespace lodegate::test {

// The reply (status 0 when none came within wait, or the connection failed).
Reply SendFrom(const std::string& from, uint16_t port, const std::string& method, const std::string& path,
               const std::string& body = "", const std::string& authorization = "",
               std::chrono::seconds wait = std::chrono::seconds(60));
// POST "/auth" with the credentials and, when not empty, the session id in "Authorization".
Reply LoginFrom(const std::string& from, uint16_t port, const Json::Value& credentials,
                const std::string& authorization, std::chrono::seconds wait = std::chrono::seconds(60));

}  // namespace lodegate::test

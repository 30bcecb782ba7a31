// How long a client address's next login waits after its failed ones: guessing passwords
// from one address gets slower and slower, while a single typo costs nothing. A success
// forgets the address's failures; so does an hour without one.
#pragma once

#include <chrono>
#include <string>

namespace Models {

// No wait after one failed login; from the second on 250 ms, doubled with each further
// failure up to 8 s.
inline constexpr std::chrono::milliseconds kFirstLoginDelay{250};
inline constexpr std::chrono::milliseconds kMaxLoginDelay{8000};
inline constexpr std::chrono::minutes kFailedLoginsKept{60};

// The wait before a login from client (its address) goes on; zero when it need not wait.
std::chrono::milliseconds LoginDelay(const std::string& client);
// A login from client was refused by the database (a wrong password, an unknown user, or a
// server that could not be reached).
void LoginFailed(const std::string& client);
// A login from client was accepted: its failures are forgotten.
void LoginSucceeded(const std::string& client);
// Forgets every address's failures (a new start of the server).
void ForgetFailedLogins();

}  // namespace Models

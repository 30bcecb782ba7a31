// How an address's logins are paced after its failed ones: guessing passwords from one
// address gets slower and slower, while a single typo costs nothing. From the second failure
// on, the address's logins go one after another, spaced 250 ms apart, the spacing doubled
// with each further failure up to 8 s; a login whose turn would come more than 30 s later is
// refused instead, told when to try again, once it has waited the spacing (so that a client
// that tries again at once sends no more than one login a spacing). A success forgets the address's failures; so
// does an hour without one.
#pragma once

#include <chrono>
#include <string>

namespace Models {

inline constexpr std::chrono::milliseconds kFirstLoginSpacing{250};
inline constexpr std::chrono::milliseconds kMaxLoginSpacing{8000};
inline constexpr std::chrono::seconds kMaxLoginWait{30};
inline constexpr std::chrono::minutes kFailedLoginsKept{60};

using LoginClock = std::chrono::steady_clock;

// The spacing of an address's logins after this many failures in a row.
std::chrono::milliseconds LoginSpacing(unsigned failures);

struct LoginTurn {
  std::chrono::milliseconds wait{0};  // before the login goes on, or before it is refused
  bool refused = false;  // its turn would come later than kMaxLoginWait
  std::chrono::milliseconds retryAfter{0};  // when refused: when its turn would have come
};
// Takes the next turn of a login from client (its address). Call once per login.
LoginTurn TakeLoginTurn(const std::string& client, LoginClock::time_point now = LoginClock::now());
// A login from client was refused by the database (a wrong password, an unknown user, or a
// server that could not be reached).
void LoginFailed(const std::string& client, LoginClock::time_point now = LoginClock::now());
// A login from client was accepted: its failures are forgotten.
void LoginSucceeded(const std::string& client);
// Forgets every address's failures (a new start of the server).
void ForgetFailedLogins();

}  // namespace Models

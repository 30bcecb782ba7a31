// The process-wide list of login sessions, their limit and lifetime, and expiry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Models/Session.h"

namespace Models {

// The process-wide list of login sessions, in order of addition. It holds shared
// references: a request that holds a session keeps it alive after it left the list.
namespace SessionList {
// Appends a session (a reloaded one); older entries with the same id leave the list
// (retired). The sessions of its login past the bound of one login are ended (retired, their
// files removed), least recently used first, which may be the session itself.
void Add(const SessionPtr& session);
// What became of a login's session.
enum class Listing {
  kListed,
  kLimitReached,  // the list holds more live sessions than the limit
  kIdTaken,  // the id is live for another login (user, server or database differ)
};
// The same for a login, unless the list holds more live sessions than the limit (older
// entries of the same id not counted) or, for an id the client chose, a live entry of its
// id belongs to another login: then the list is left as it was. An id the server gave (the
// client's framework session id) is the client's own and replaces any entry. Stored
// sessions whose reconnection failed are no live logins: the oldest of them leave the list
// (retired, their files left alone) as far as the new login needs their places. The check
// and the append are one step, so concurrent logins cannot overrun the limit together. Past
// the bound of one login, the login's least recently used sessions are ended (retired,
// their files removed) and make room for this one.
Listing AddWithinLimit(const SessionPtr& session, bool idChosenByClient);
// The session with this id (in any letter case), or null.
SessionPtr Find(const std::string& id);
// Takes every entry with this id (in any letter case) out of the list (retired) and answers them.
std::vector<SessionPtr> Remove(const std::string& id);
// Takes this very session out of the list (retired); false when it was not in it.
bool Drop(const SessionPtr& session);
// Writes the session's file if it is listed, under the list's lock: a logout or expiry
// that took it out and deleted the file meanwhile is never undone.
void Save(const Session& session);
// Takes the sessions that are old at now out of the list (retired) and answers them.
std::vector<SessionPtr> RemoveOld(int64_t now);
size_t Size();
void Clear();
}  // namespace SessionList

// Session limit ("app"/"max_connections"; negative: no limit) and lifetime in seconds.
void SetSessionLimit(int64_t limit);
// The sessions one login (one user on one server and database, Session::sameLoginAs) keeps
// at most ("app"/"sessions_per_user"; 0: no bound).
inline constexpr size_t kDefaultSessionsPerUser = 16;
void SetSessionsPerUser(size_t bound);
size_t SessionsPerUser();
bool SessionLimitReached();  // the list holds more live sessions than the limit (see AddWithinLimit)
void SetSessionLifetime(int64_t seconds);
int64_t SessionLifetime();
// A session is old when its login time lies strictly before now - lifetime.
bool IsOld(int64_t loginTime, int64_t now);

// Expires old sessions: takes them out of the list and deletes their files.
void RemoveOldSessions();

}  // namespace Models

// What every refresh of a computed column runs under, on PostgreSQL: refreshes of one column
// take turns (a session-level advisory lock keyed by the column, so across sessions and
// server processes alike), every statement of the refresh is bounded by a statement
// timeout, and a refresh the database broke off (timeout, deadlock, lock wait, lost
// connection) says so instead of blaming the formula.
//
// A refresh writes in one transaction of its own (the column ends refreshed, or as it was);
// the lock is held by the database session, not by a transaction, since it is taken
// before that transaction and the refresh's reads begin.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lodebase/columns.h"
#include "tables/column_editor.h"

namespace lode::engine {

// The timeout kRefreshTimeoutVariable (lodebase/columns.h) asks for, read at every refresh: its whole-number value up to the maximum; the
// default when it is unset, empty or not a whole number (logged).
int32_t RefreshTimeoutSeconds();

// The advisory lock's two keys for a column: a constant that sets the engine's refresh
// locks apart, and a hash of the column's ID.
struct RefreshLockKey {
  int32_t space;
  int32_t column;
};
RefreshLockKey RefreshLockKeyOf(const GUID& column);

// What the database's refusal says happened when it is not the refreshed expression's own
// doing (the SQLSTATE's class), without the result code; empty for the formula's errors.
// timeoutSeconds names the timeout of a cancelled statement (0: none was set);
// waitingForLock tells a statement that waited for the column's lock. A cancellation
// within less than the timeout (ranMilliseconds: the wait for the lock, or the refresh
// since) came from someone (pg_cancel_backend), not from the timeout: the database gives
// both one SQLSTATE, and its texts follow the server's language.
std::string InterruptionText(std::string_view sqlState, int32_t timeoutSeconds, bool waitingForLock,
                             int64_t ranMilliseconds);

// Whether a refresh waits for another refresh of its column: kRefreshWaitVariable is not "0".
bool RefreshWaitsForTheColumn();

// The refresh body of a computed column kind inside GuardHr (as "who"), under the lock and
// the timeout. A refresh the database broke off answers the body's failure code (or
// E_SEQUENCE_OPERATIONS where the body answered S_OK or S_EMPTY_LIST) with the last error
// "<who>: <what happened>. <code>"; the database's own text goes to the log. One that is not
// to wait for the column (RefreshWaitsForTheColumn) while another session holds its lock
// answers E_BUSY, the body not run. Without a PostgreSQL connector the body runs as it is.
HRESULT GuardedRefresh(TGeoColumnEditor* column, std::string_view who, const std::function<HRESULT()>& body);

}  // namespace lode::engine

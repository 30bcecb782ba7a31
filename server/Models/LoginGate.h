// The lookup of a request's login session and the login check of the common filter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <web/request.h>
#include <web/session.h>

#include "Models/Session.h"

namespace Models {

// The client's framework session entry of its login: a weak reference, so it never keeps a
// session that left the list.
inline const web::AttributeKey<std::weak_ptr<Session>> kGeoSessionKey{"GeoSession"};

// The login session of a request, or null: the one the request holds (see
// AcquireLoginSession), else the client's framework session entry "GeoSession", else the
// session whose id is the "Authorization" header. A session past its lifetime counts as
// absent and is dropped.
SessionPtr GeoSession(const web::HttpRequestPtr& req);
// GeoSession finds a session and it is connected.
bool IsLoggedIn(const web::HttpRequestPtr& req);
// The user name of the request's login (its engine session's user information); none
// without a connected session. The stores count a login's disk use by it.
std::optional<std::string> LoginUserName(const web::HttpRequestPtr& req);

// The login check of the common filter.
enum class LoginCheck {
  kLoggedIn,  // the request now holds its session (below)
  kNotLoggedIn,  // no session, or its login failed: 401 without a body
  kNoConnector,  // a session without an engine connector: 500 without a body
  kLoginBusy,  // a long-running request while as many of its login's wait already: 429
  kClientGone,  // it waited for its login's place, and its client has gone: 503, unrun
};
// Runs done with the outcome. On kLoggedIn the request holds its session until
// ReleaseLoginSession, or at the latest until the request's attributes are destroyed: a
// shared reference (logout or expiry cannot free it under the request) and the session's
// request gate. While another request of the same login holds the gate, done runs only
// once that one leaves, on the worker pool; no thread waits meanwhile. Call
// ReleaseLoginSession once the reply has been given, i.e. when the filter chain callback
// returns. A request on the long-running lane also takes a place of its login's share
// (LoginShare.h), waiting for one the same way.
void AcquireLoginSession(const web::HttpRequestPtr& req, std::function<void(LoginCheck)> done);
void ReleaseLoginSession(const web::HttpRequestPtr& req);

}  // namespace Models

/*
 * Implements the four shared filters. Each begins with PassOptions, so OPTIONS requests skip every
 * check. DebugFilter, ContentTypeFilter and GUIDFilter decide at once, either answering through
 * fcb or calling fccb. CommonFilter instead hands its decision to AcquireLoginSession, whose
 * callback may run later on the worker pool. Only on kLoggedIn does it build a guard that releases
 * the login session once the rest of the chain has returned.
 */
#include "Components/CommonFilter.h"

#include <web/log.h>

#include <array>

#include "Components/Constants.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"
#include "Models/LoginShare.h"

namespace Components::Common::Filter {

void DebugFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&&, web::FilterChainCallback&& fccb) {
  if (PassOptions(req, "DebugFilter", fccb)) return;
  const std::string& testName = req->getHeader(Constants::Header::kDebug);
  // The client-sent name passes through ClientText before logging; an absent header logs nothing.
  if (!testName.empty()) LOG_DEBUG << "[ TEST NAME " << web::ClientText(testName) << " ]";
  fccb();
}

void CommonFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                            web::FilterChainCallback&& fccb) {
  if (PassOptions(req, "CommonFilter", fccb)) return;
  // Runs now, or once an earlier request of the same login has left (on the worker pool).
  Models::AcquireLoginSession(
      req, [req, fcb = std::move(fcb), fccb = std::move(fccb)](Models::LoginCheck check) mutable {
        Util::Reply reply(fcb, "CommonFilter");
        switch (check) {
          case Models::LoginCheck::kNotLoggedIn: return reply.empty(web::k401Unauthorized, "not ActiveSession");
          case Models::LoginCheck::kNoConnector: return reply.empty(web::k500InternalServerError, "no engine session");
          case Models::LoginCheck::kLoginBusy:
            // The message reports both per-login limits; with limits of 2 and 4 it reads "2 run
            // and 4 wait already."
            return reply.error(
                {web::k429TooManyRequests, "429"},
                "Too many long-running requests of this login: " + std::to_string(Models::LongRunningPerLogin()) +
                    " run and " + std::to_string(Models::LongRunningQueuePerLogin()) +
                    " wait already. Try again when one of them has finished.");
          case Models::LoginCheck::kClientGone:
            LOG_INFO << "Request on " << web::ClientText(req->path()) << " dropped unrun: its client has gone";
            return reply.empty(web::k503ServiceUnavailable, "its client has gone");
          case Models::LoginCheck::kLoggedIn: break;
        }
        // The request holds its login session (and its request gate) until the reply is given.
        struct LoginHold {
          // A reference is enough because the captured req outlives hold. Its destructor runs
          // after fccb returns or throws, so the session is released on both paths, but never for
          // the failure cases above, which return before hold exists.
          const web::HttpRequestPtr& req;
          ~LoginHold() { Models::ReleaseLoginSession(req); }
        } hold{req};
        LOG_INFO << "[CommonFilter] "
                 << "OK "
                 << "Path: " << web::ClientText(req->path());
        fccb();
      });
}

void ContentTypeFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb,
                                 web::FilterChainCallback&& fccb) {
  if (PassOptions(req, "ContentTypeFilter", fccb)) return;
  const int code = req->contentType();
  LOG_DEBUG << "[ContentTypeFilter] " << code;
  if (code == web::CT_NONE || code == web::CT_TEXT_HTML) {
    LOG_INFO << "[ContentTypeFilter] "
             << "OK TEXT/HTML or NONE " << code;
    // The path is appended after "/#", so "/table/x" redirects to "/#/table/x".
    fcb(web::HttpResponse::newRedirectionResponse("/#" + req->path(), web::k303SeeOther));
    return;
  }
  if (code == web::CT_APPLICATION_JSON) {
    LOG_INFO << "[ContentTypeFilter] "
             << "OK APPLICATION/JSON";
    fccb();
    return;
  }
  Util::Reply(fcb, "ContentTypeFilter")
      .error(web::k405MethodNotAllowed, "Incorrect Content-Type " + std::to_string(code));
}

void GUIDFilter::doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) {
  if (PassOptions(req, "GUIDFilter", fccb)) return;
  using namespace Constants;
  // Order matters. "/project/" comes before "/project/tech/", so a technical path is first skipped
  // as a project (its identifier contains "tech") and then checked as a technical project.
  const std::array<const std::string*, 5> prefixes{&Prefix::kProject, &Prefix::kTechProject, &Prefix::kTable,
                                                   &Prefix::kColumn, &Prefix::kFile};
  const std::string& path = req->path();
  for (const std::string* prefix : prefixes) {
    // find searches the whole path, so "/table/<id>/column/<id>" is checked under both prefixes.
    if (path.find(*prefix) == std::string::npos) continue;
    const std::string id = Util::GetIdFromPath(path, *prefix);
    // These words end the scan and pass the request at once, skipping any later prefix; in
    // "/table/<id>/column/new" the table id is still checked first.
    if ((*prefix == Prefix::kColumn && id == "new") || (*prefix == Prefix::kFile && id == "import")) {
      fccb();
      return;
    }
    // A technical project's path; its identifier is the one after "/project/tech/".
    if (*prefix == Prefix::kProject && id.find("tech") != std::string::npos) continue;
    if (Util::ParseGUID(id)) {
      LOG_INFO << "[GUIDFilter] " << *prefix << web::ClientText(id);
      continue;
    }
    const std::string message = " ID doesn't fit GUID format:" + id;
    // The second text adds the prefix and wraps the identifier in ClientText; either way the
    // answer is 400 and the chain stops.
    return Util::Reply(fcb, "GUIDFilter")
        .error(web::k400BadRequest, message, *prefix + " ID doesn't fit GUID format:" + web::ClientText(id));
  }
  // Paths containing none of the prefixes pass too.
  fccb();
}

}  // namespace Components::Common::Filter

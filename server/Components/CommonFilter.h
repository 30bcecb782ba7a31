// The four filters every route group shares, and the convention by which filters hand
// what they prepare to the handler.
//
// Filters run in the order a route lists them; a filter either answers the request
// (ending the chain) or calls the chain callback, inside which the later filters and the
// handler run and reply. Every filter lets OPTIONS through; the framework answers it.
//
// Per-request objects (engine objects, parameter records) go into the request's own
// attribute store, never into the client's framework session: two concurrent requests of
// one client must not see each other's objects, and nothing may outlive its request.
// RequestEntry stores an entry and removes it when the filter's scope ends, also on an
// exception.
#pragma once

#include <web/filter.h>
#include <web/log.h>

#include <string>
#include <type_traits>
#include <utility>

namespace Components::Common::Filter {

// Traces the test name a client may send in the "debug" header; never blocks.
class DebugFilter : public web::HttpFilter<DebugFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

// Requires a connected login session: 401 with an empty body without one, 500 with an
// empty body when the session has no engine session.
class CommonFilter : public web::HttpFilter<CommonFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

// Requires the JSON content type: no content type or text/html is redirected (303) to
// "/#" + path; any other type answers 405 "Incorrect Content-Type <code>".
class ContentTypeFilter : public web::HttpFilter<ContentTypeFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

// Requires the identifiers after "/project/", "/project/tech/", "/table/", "/column/" and
// "/file/" to be GUIDs (400 otherwise); "/column/new" and "/file/import" pass.
class GUIDFilter : public web::HttpFilter<GUIDFilter> {
 public:
  void doFilter(const web::HttpRequestPtr& req, web::FilterCallback&& fcb, web::FilterChainCallback&& fccb) override;
};

// Every filter's first step: an OPTIONS request is logged ("[<logName>] HttpMethod::Options")
// and passed on at once (true); the framework answers it after the chain.
inline bool PassOptions(const web::HttpRequestPtr& req, const char* logName, web::FilterChainCallback& fccb) {
  if (req->method() != web::Options) return false;
  LOG_INFO << "[" << logName << "] "
           << "HttpMethod::Options";
  fccb();
  return true;
}

// One entry of the request's attribute store for the life of a filter's scope:
//   RequestEntry entry(req, TableKey(tid), table);   // before fccb()
//   fccb();                                           // the handler reads req->attributes()->get(TableKey(tid))
// A leftover entry under the key is replaced.
template <class T>
class RequestEntry {
 public:
  RequestEntry(const web::HttpRequestPtr& req, web::AttributeKey<T> key, std::type_identity_t<T> value)
      : req_(req), key_(std::move(key)) {
    req_->attributes()->insert(key_, std::move(value));
  }
  RequestEntry(const RequestEntry&) = delete;
  RequestEntry& operator=(const RequestEntry&) = delete;
  ~RequestEntry() { req_->attributes()->erase(key_); }

 private:
  web::HttpRequestPtr req_;
  web::AttributeKey<T> key_;
};

}  // namespace Components::Common::Filter

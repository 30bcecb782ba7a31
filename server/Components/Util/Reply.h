// One way to answer a request: the reply and its "Response NNN" log line together.
//
//   Util::Reply reply(callback);             // in a filter: Util::Reply reply(fcb, "GUIDFilter")
//   reply.jsonContentType();                 // handlers that set it first: errors carry it too
//   lode::Ref<IGeoProjects> projects;
//   if (HRESULT r = connector->GetProjects(projects.out()); r != S_OK)
//     return reply.engineError(r, connector, "Cannot get projects");
//   reply.engineJson(web::k200OK, text);
//
// Log lines: a refusal (status 400 and above) is one error-level line, "Response ", the
// status, ": ", the reason phrase, a blank, a line feed and the detail
// ("Response 422: Unprocessable Entity \nRequest does not have body. Body is required.");
// a success is one information-level line ("Response 204: No Content"), written only when
// the log level admits it. Without a detail the line ends after the reason phrase. A filter
// puts its tag in brackets in front ("[GUIDFilter] Response 400: Bad Request \n...").
//
// Error bodies are the error reply {"status": tag, "message": text} written as indented
// JSON text, with the framework's default content type unless jsonContentType() was asked
// for; the login route answers every reply as a JSON response (jsonResponses()).
#pragma once

#include <json/value.h>
#include <lode/bstr.h>
#include <lodebase/types.h>
#include <web/app.h>
#include <web/response.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Components/Util/Util.h"

namespace Util {

// The HTTP status of a refusal and the "status" member of its error reply: the bare number
// ("422") or a tag ("404 Kernel", "500 Kernel UnknownError").
struct ErrorStatus {
  ErrorStatus(web::HttpStatusCode code);  // the bare number as tag
  ErrorStatus(web::HttpStatusCode code, std::string tag) : code(code), tag(std::move(tag)) {}
  web::HttpStatusCode code;
  std::string tag;
};

// Engine result codes to refusals, as most routes answer them:
//   E_DUPLICATE_NAME        422 "422 Kernel"
//   E_SEQUENCE_OPERATIONS   422 "422 Kernel E_SEQUENCE_OPERATIONS"
//   E_SYSTEM_ELEMENT        403 "403 Kernel E_SYSTEM_ELEMENT"
//   E_EMPTY_LIST, S_EMPTY_LIST  404 "404 Kernel"
//   S_FALSE                 500 "500 Kernel S_FALSE"
//   any other code          500 "500 Kernel UnknownError"
// A route that answers a code otherwise names only that code:
//   const Util::EngineStatuses kLookup{{S_FALSE, {web::k404NotFound, Constants::Tag::k404Kernel}}};
// A route that answers every code it does not name as "500 Kernel UnknownError" says so:
//   const auto kCreate = Util::EngineStatuses::Only({{E_DUPLICATE_NAME, {web::k422UnprocessableEntity, ...}}});
class EngineStatuses {
 public:
  EngineStatuses() = default;
  EngineStatuses(std::initializer_list<std::pair<HRESULT, ErrorStatus>> overrides) : overrides_(overrides) {}
  static EngineStatuses Only(std::initializer_list<std::pair<HRESULT, ErrorStatus>> named);
  ErrorStatus operator()(HRESULT result) const;

 private:
  std::vector<std::pair<HRESULT, ErrorStatus>> overrides_;
  bool onlyNamed_ = false;
};

// "Response 422: Unprocessable Entity"
std::string ResponseLine(web::HttpStatusCode code);

class Reply {
 public:
  // callback: the handler's reply callback or the filter's; logTag: the filter's name,
  // written in brackets in front of each line.
  explicit Reply(web::ResponseCallback& callback, std::string logTag = {});

  // From here on every reply carries the JSON content type, refusals included.
  Reply& jsonContentType();
  // From here on every reply is a JSON response (compact text, JSON content type).
  Reply& jsonResponses();
  // Every later reply carries this header.
  Reply& header(std::string name, std::string value);
  // The next reply is logged with this whole line instead of its "Response" line, where a
  // route's log line has a form of its own.
  Reply& logAs(std::string line);
  // The next reply's line is written at information level, a refusal's too, where a route
  // does not count that refusal as an error.
  Reply& infoLevel();
  // The next reply writes no log line, where a route's description gives that reply none.
  Reply& unlogged();
  // The message of the next engine error should the engine give no text of its own, where
  // the engine leaves the reason unsaid.
  Reply& orMessage(std::string text);

  // ---- refusals ----
  // The error reply with a message of the route's own; detail is what the log line says
  // after the line feed (the message itself unless given).
  void error(const ErrorStatus& status, const std::string& message);
  void error(const ErrorStatus& status, const std::string& message, const std::string& detail);
  // The error reply whose message is the engine object's last-error text (reading it
  // clears it; see ServerErrorJSON).
  // Where the engine gives no text and the route named one (orMessage), the message is the
  // route's.
  template <class EngineInterface>
  void engineError(const ErrorStatus& status, EngineInterface* object, const std::string& detail) {
    Json::Value body = ServerErrorJSON(status.tag, object);
    std::optional<std::string> own = std::exchange(silentText_, std::nullopt);
    if (own && body["message"].asString().empty()) body["message"] = std::move(*own);
    sendError(status, body, detail);
  }
  // The same with the status and tag of an engine result code.
  template <class EngineInterface>
  void engineError(HRESULT result, EngineInterface* object, const std::string& detail,
                   const EngineStatuses& statuses = {}) {
    engineError(statuses(result), object, detail);
  }
  // A refusal without a body.
  void empty(web::HttpStatusCode code, const std::optional<std::string>& detail);

  // ---- answers ----
  // A JSON value as a JSON response (any status; a status of 400 and above is logged as a
  // refusal).
  void json(web::HttpStatusCode code, const Json::Value& body, const std::optional<std::string>& detail = {});
  // JSON text the engine made, sent unchanged with the JSON content type.
  void engineJson(web::HttpStatusCode code, std::string text) { jsonText(code, std::move(text)); }
  // The same from the engine string itself: a long one (an import's report) goes out as it
  // is converted, so that the server never holds it twice.
  void engineJson(web::HttpStatusCode code, lode::BStr text);
  // JSON text made as a JSON response writes it (a stored record), sent unchanged with the
  // JSON content type.
  void jsonText(web::HttpStatusCode code, std::string text);
  // JSON text made as it goes out (see HttpResponse::newStreamResponse), with the JSON
  // content type: a reply too large to hold whole.
  void jsonStream(web::HttpStatusCode code, web::HttpResponse::BodyReader read);
  // 204 without a body.
  void noContent();

  // Sends a response as it is, without a log line (a redirection, or a reply whose route
  // logs it in a form of its own).
  void send(const web::HttpResponsePtr& response);

 private:
  void sendError(const ErrorStatus& status, const Json::Value& body, const std::string& detail);
  void log(web::HttpStatusCode code, const std::optional<std::string>& detail);
  web::HttpResponsePtr newResponse(web::HttpStatusCode code) const;

  enum class Form { kText, kJsonText, kJsonResponse };
  web::ResponseCallback& callback_;
  std::string logTag_;
  Form form_ = Form::kText;
  std::optional<std::string> line_;  // logAs
  bool infoLevel_ = false;
  bool unlogged_ = false;
  std::optional<std::string> silentText_;  // orMessage
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace Util

#include "Components/Util/Reply.h"

#include <lode/utf.h>
#include <web/log.h>

#include <algorithm>
#include <memory>

#include "Components/Constants.h"

namespace Util {

ErrorStatus::ErrorStatus(web::HttpStatusCode code) : code(code), tag(std::to_string(static_cast<int>(code))) {}

EngineStatuses EngineStatuses::Only(std::initializer_list<std::pair<HRESULT, ErrorStatus>> named) {
  EngineStatuses statuses(named);
  statuses.onlyNamed_ = true;
  return statuses;
}

ErrorStatus EngineStatuses::operator()(HRESULT result) const {
  for (const auto& [code, status] : overrides_)
    if (code == result) return status;
  if (onlyNamed_) return {web::k500InternalServerError, Constants::Tag::k500KernelUnknownError};
  switch (result) {
    case E_DUPLICATE_NAME: return {web::k422UnprocessableEntity, Constants::Tag::k422Kernel};
    case E_SEQUENCE_OPERATIONS: return {web::k422UnprocessableEntity, Constants::Tag::k422KernelSequenceOperations};
    case E_SYSTEM_ELEMENT: return {web::k403Forbidden, Constants::Tag::k403KernelSystemElement};
    case E_EMPTY_LIST:
    case S_EMPTY_LIST: return {web::k404NotFound, Constants::Tag::k404Kernel};
    case S_FALSE: return {web::k500InternalServerError, Constants::Tag::k500KernelSFalse};
    default: return {web::k500InternalServerError, Constants::Tag::k500KernelUnknownError};
  }
}

std::string ResponseLine(web::HttpStatusCode code) {
  return "Response " + std::to_string(static_cast<int>(code)) + ": " + std::string(web::ReasonPhrase(code));
}

Reply::Reply(web::ResponseCallback& callback, std::string logTag) : callback_(callback) {
  if (!logTag.empty()) logTag_ = "[" + logTag + "] ";
}

Reply& Reply::jsonContentType() {
  form_ = Form::kJsonText;
  return *this;
}

Reply& Reply::jsonResponses() {
  form_ = Form::kJsonResponse;
  return *this;
}

Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::logAs(std::string line) {
  line_ = std::move(line);
  return *this;
}

Reply& Reply::orMessage(std::string text) {
  silentText_ = std::move(text);
  return *this;
}

Reply& Reply::infoLevel() {
  infoLevel_ = true;
  return *this;
}

Reply& Reply::unlogged() {
  unlogged_ = true;
  return *this;
}

void Reply::error(const ErrorStatus& status, const std::string& message) { error(status, message, message); }

void Reply::error(const ErrorStatus& status, const std::string& message, const std::string& detail) {
  sendError(status, ErrorJSON(status.tag, message), detail);
}

void Reply::empty(web::HttpStatusCode code, const std::optional<std::string>& detail) {
  log(code, detail);
  send(newResponse(code));
}

void Reply::json(web::HttpStatusCode code, const Json::Value& body, const std::optional<std::string>& detail) {
  log(code, detail);
  auto resp = web::HttpResponse::newHttpJsonResponse(body);
  resp->setStatusCode(code);
  send(resp);
}

void Reply::engineJson(web::HttpStatusCode code, lode::BStr text) {
  // Below this many code units the text goes whole, with its length.
  constexpr size_t kStreamedFrom = size_t{1} << 20;
  // Code units converted at a time: a block of the stream at most.
  constexpr size_t kUnitsAtOnce = 16 * 1024;
  if (text.view().size() < kStreamedFrom) return jsonText(code, BstrToString(text.get()));
  struct Stream {
    lode::BStr text;
    size_t next = 0;  // the first code unit not converted yet
    std::string pending;  // converted, not sent yet
    size_t sent = 0;  // of pending
  };
  auto shared = std::make_shared<Stream>();
  shared->text = std::move(text);
  jsonStream(code, [stream = std::move(shared)](char* buffer, size_t size) -> long {
    Stream& s = *stream;
    if (s.sent == s.pending.size()) {
      const std::u16string_view all = s.text.view();
      if (s.next == all.size()) return 0;
      size_t end = std::min(all.size(), s.next + kUnitsAtOnce);
      // A surrogate pair is converted whole.
      if (end < all.size() && all[end - 1] >= 0xD800 && all[end - 1] <= 0xDBFF) ++end;
      s.pending.clear();
      s.sent = 0;
      lode::AppendUtf8Lossy(s.pending, all.substr(s.next, end - s.next));
      s.next = end;
    }
    const size_t n = std::min(size, s.pending.size() - s.sent);
    std::copy_n(s.pending.data() + s.sent, n, buffer);
    s.sent += n;
    return static_cast<long>(n);
  });
}

void Reply::jsonText(web::HttpStatusCode code, std::string text) {
  log(code, std::nullopt);
  auto resp = web::HttpResponse::newHttpResponse(code, web::CT_APPLICATION_JSON);
  resp->setBody(std::move(text));
  send(resp);
}

void Reply::jsonStream(web::HttpStatusCode code, web::HttpResponse::BodyReader read) {
  log(code, std::nullopt);
  auto resp = web::HttpResponse::newStreamResponse(std::move(read), web::CT_APPLICATION_JSON);
  resp->setStatusCode(code);
  send(resp);
}

void Reply::noContent() { empty(web::k204NoContent, std::nullopt); }

void Reply::send(const web::HttpResponsePtr& response) {
  for (const auto& [name, value] : headers_) response->addHeader(name, value);
  callback_(response);
}

void Reply::sendError(const ErrorStatus& status, const Json::Value& body, const std::string& detail) {
  log(status.code, detail);
  if (form_ == Form::kJsonResponse) {
    auto resp = web::HttpResponse::newHttpJsonResponse(body);
    resp->setStatusCode(status.code);
    send(resp);
    return;
  }
  auto resp = newResponse(status.code);
  resp->setBody(StyledJSON(body));
  send(resp);
}

void Reply::log(web::HttpStatusCode code, const std::optional<std::string>& detail) {
  const bool refusal = code >= web::k400BadRequest && !std::exchange(infoLevel_, false);
  const std::optional<std::string> own = std::exchange(line_, std::nullopt);
  if (std::exchange(unlogged_, false)) return;
  if (!refusal && web::Logger::logLevel() > web::Logger::kInfo) return;
  std::string line = own ? *own : logTag_ + ResponseLine(code);
  if (!own && detail) line += " \n" + *detail;
  if (refusal)
    LOG_ERROR << line;
  else
    LOG_INFO << line;
}

web::HttpResponsePtr Reply::newResponse(web::HttpStatusCode code) const {
  auto resp = form_ == Form::kText ? web::HttpResponse::newHttpResponse()
                                   : web::HttpResponse::newHttpResponse(code, web::CT_APPLICATION_JSON);
  resp->setStatusCode(code);
  return resp;
}

}  // namespace Util

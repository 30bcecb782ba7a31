#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal.h"

namespace web {

namespace {
// More query parameters than this are refused (400): a client has no use for them (the
// routes read a few each), and libmicrohttpd keeps a record of each in the connection's
// memory pool (below).
constexpr std::size_t kMaxQueryParameters = 128;
// A head of more bytes, or of more header lines and cookies together, is refused (431).
// Browsers send up to some 180 cookies a site.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxHeadFields = 256;
// libmicrohttpd reads a head into the first half of the connection's memory pool and keeps a
// record of some 50 bytes for each header line and cookie, and a copy of the Cookie header,
// in the other half. 64 KiB hold any head within both bounds, with room to spare (a head of
// 16 KiB fits with some 500 cookies or 750 header lines), and a request line of some 60 KiB,
// so that a query of a few thousand short parameters still reaches the access handler and
// its 400 (OnUri keeps their records out of the pool). A head that does not fit is refused
// by libmicrohttpd itself (414/431). The pool is mapped afresh for each connection and
// zeroed after each request: some 16 pages a new connection touches.
constexpr std::size_t kConnectionMemory = 64 * 1024;
// Seconds a request with too many parameters has to go quiet before libmicrohttpd closes it.
constexpr unsigned kRefusedQueryTimeout = 1;
constexpr auto k431RequestHeaderFieldsTooLarge = static_cast<HttpStatusCode>(431);
// A body refused as it arrives is read on and dropped for at most so long, at the pace an
// accepted body keeps (see BodyDrain).
constexpr auto kRefusedBodyTime = std::chrono::seconds(30);
constexpr auto k507InsufficientStorage = static_cast<HttpStatusCode>(507);
// How long a stop waits for the replies of the requests it answers to go out, and for a
// client that reads nothing of a reply being sent.
constexpr auto kRepliesAtStop = std::chrono::seconds(2);
// A reply being sent when the stop begins is written out whole while its client reads
// on at this pace or faster (on average, once the first kRepliesAtStop are over; only time
// in which the client holds the reply up counts, see ReplyWatch), for at most kReplyTimeAtStop.
// The rate a request body is held to is a bound against clients that trickle, far below
// what ends a download of tens of megabytes within that time.
constexpr std::uint64_t kReplyRateAtStop = 1024 * 1024;
constexpr auto kReplyTimeAtStop = std::chrono::seconds(60);
// How often the stop looks at the replies it waits for.
constexpr auto kRepliesLookedAtEvery = std::chrono::milliseconds(100);

// Whether the client of a connection whose request waits has closed it (or it broke).
// Bytes it sent meanwhile (a pipelined request) are left where they are.
bool ClientGone(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}
}  // namespace

// Fills in the private parts of requests.
class RequestBuilder {
 public:
  static HttpRequest& Of(Exchange& ex) { return *ex.req; }

  // Answers how many parameters the query holds; those beyond kMaxQueryParameters are
  // counted but not read.
  static std::size_t SetQuery(HttpRequest& req, std::string_view uri) {
    auto q = uri.find('?');
    if (q == std::string_view::npos) return 0;
    std::string_view query = uri.substr(q + 1);
    auto hash = query.find('#');
    if (hash != std::string_view::npos) query = query.substr(0, hash);
    req.query_ = query;
    std::size_t count = 0;
    for (; !query.empty(); ++count) {
      if (count == kMaxQueryParameters) return count + 1 + std::count(query.begin(), query.end(), '&');
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      std::string key = detail::PercentDecode(pair.substr(0, eq), true);
      std::string value =
          eq == std::string_view::npos ? std::string() : detail::PercentDecode(pair.substr(eq + 1), true);
      req.params_.insert_or_assign(std::move(key), std::move(value));
    }
    return count;
  }

  static void SetMethod(HttpRequest& req, std::string_view method) {
    static constexpr std::pair<std::string_view, HttpMethod> kMethods[] = {
        {"GET", Get},         {"POST", Post},   {"PUT", Put}, {"DELETE", Delete},
        {"OPTIONS", Options}, {"PATCH", Patch}, {"HEAD", Get}};
    req.method_ = Invalid;
    for (const auto& [name, m] : kMethods)
      if (name == method) req.method_ = m;
    req.isHead_ = method == "HEAD";
    if (req.method_ == Invalid) req.methodName_ = method;
  }

  static void SetPath(HttpRequest& req, std::string_view url) {
    req.pathHasEncodedSeparator_ = detail::HasEncodedSeparator(url);
    req.path_ = detail::PercentDecode(url, false);
    if (req.path_.empty()) req.path_ = "/";
  }

  static MHD_Result AddHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(key, value ? value : "");
    return MHD_YES;
  }

  static void SetFromConnection(HttpRequest& req, MHD_Connection* c, bool secure, int jsonStackLimit,
                                const std::shared_ptr<const std::string>& uploadPath) {
    req.headers_.reserve(16);
    MHD_get_connection_values(c, MHD_HEADER_KIND, &AddHeader, &req.headers_);
    MHD_get_connection_values(c, MHD_COOKIE_KIND, &AddHeader, &req.cookies_);
    req.contentType_ = ParseContentType(req.getHeader("content-type"));
    req.secure_ = secure;
    req.jsonStackLimit_ = jsonStackLimit;
    // Only multipart bodies carry files to save; other requests skip the shared count.
    if (req.contentType_ == CT_MULTIPART_FORM_DATA) req.uploadPath_ = uploadPath;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info && info->client_addr) {
      const sockaddr* sa = info->client_addr;
      if (sa->sa_family == AF_INET) {
        std::memcpy(req.peerSockAddr_.data(), sa, sizeof(sockaddr_in));
        req.peerPort_ = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
      } else if (sa->sa_family == AF_INET6) {
        std::memcpy(req.peerSockAddr_.data(), sa, sizeof(sockaddr_in6));
        req.peerPort_ = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
      }
    }
  }

  static void SetSession(HttpRequest& req, SessionPtr session) { req.session_ = std::move(session); }
  static void SetLane(HttpRequest& req, int lane) { req.lane_ = lane; }
  static void SetExchange(HttpRequest& req, const ExchangePtr& ex) { req.exchange_ = ex; }
  static void ReleaseAttributes(HttpRequest& req) {
    if (req.attributes_) req.attributes_->clear();
  }
  static std::string& Body(HttpRequest& req) { return req.body_; }
  // Header lines and cookies.
  static std::size_t HeadFields(const HttpRequest& req) { return req.headers_.size() + req.cookies_.size(); }
  static void SetStreamedForm(HttpRequest& req, std::shared_ptr<detail::StreamedForm> form) {
    req.streamedForm_ = std::move(form);
  }
};

// ---------------------------------------------------------------- helpers

namespace {

std::string ReadFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || text.str().empty()) throw std::runtime_error(std::string("Cannot read the TLS ") + what + " " + path);
  return std::move(text).str();
}

// The reply's body goes out from the reply itself, which the library keeps until it has
// sent it: no copy of a body that may be large.
void ReleaseReply(void* reply) { delete static_cast<HttpResponsePtr*>(reply); }

// The most a streamed body's reader is asked for at once.
constexpr std::size_t kStreamBlock = 64 * 1024;

ssize_t ReadStreamedBody(void* reply, uint64_t, char* buffer, size_t size) {
  try {
    const long n = (*static_cast<HttpResponsePtr*>(reply))->bodyReader()(buffer, size);
    if (n > 0) return std::min<ssize_t>(n, static_cast<ssize_t>(size));
    if (n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  } catch (const std::exception& e) {
    LOG_ERROR << "A streamed reply broke off: " << e.what();
  }
  return MHD_CONTENT_READER_END_WITH_ERROR;
}

MHD_Response* ToMhdResponse(const HttpResponsePtr& reply, unsigned& status) {
  const HttpResponse& resp = *reply;
  status = resp.statusCode() >= 100 && resp.statusCode() <= 999 ? resp.statusCode() : 500;
  MHD_Response* r = nullptr;
  if (!resp.sendFilePath().empty()) {
    int fd = ::open(resp.sendFilePath().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      r = MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), fd);
      if (!r) ::close(fd);  // the response owns the descriptor only once it exists
    } else {
      if (fd >= 0) ::close(fd);
      status = 404;
      r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      return r;
    }
  } else if (resp.bodyReader()) {
    auto* kept = new HttpResponsePtr(reply);
    r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &ReadStreamedBody, kept, &ReleaseReply);
    if (!r) delete kept;
  } else if (resp.body().empty()) {
    r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else {
    const std::string& body = resp.body();
    auto* kept = new HttpResponsePtr(reply);
    r = MHD_create_response_from_buffer_with_free_callback_cls(body.size(), const_cast<char*>(body.data()),
                                                               &ReleaseReply, kept);
    if (!r) delete kept;
  }
  if (!r) return nullptr;
  if (!resp.contentTypeString().empty())
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, resp.contentTypeString().c_str());
  for (const auto& [name, value] : resp.headers())
    if (MHD_add_response_header(r, name.c_str(), value.c_str()) != MHD_YES)
      LOG_WARN << "Response header " << name << " refused";
  for (const auto& cookie : resp.setCookies()) MHD_add_response_header(r, MHD_HTTP_HEADER_SET_COOKIE, cookie.c_str());
  return r;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The comma-separated items of every header of this name, trimmed, empty ones left out.
std::vector<std::string_view> ListItems(const HttpRequest& req, std::string_view name) {
  std::vector<std::string_view> items;
  for (const auto& [key, value] : req.headers()) {
    if (!lode::EqualsNoCaseAscii(key, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = Trimmed(rest.substr(0, comma));
      if (!item.empty()) items.push_back(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return items;
}

// Message framing as RFC 9112 section 6 asks of a server: a body length that two headers
// tell differently, or a Transfer-Encoding that does not end in chunked or comes with a
// Content-Length, could be read one way here and another way by a proxy in front. kUnknown
// when the framing is sound.
HttpStatusCode FramingFault(const HttpRequest& req) {
  const std::vector<std::string_view> lengths = ListItems(req, "content-length");
  const std::vector<std::string_view> codings = ListItems(req, "transfer-encoding");
  for (std::string_view length : lengths)
    if (length != lengths.front() || length.find_first_not_of("0123456789") != std::string_view::npos)
      return k400BadRequest;
  if (codings.empty()) return kUnknown;
  if (!lengths.empty() || !lode::EqualsNoCaseAscii(codings.back(), "chunked")) return k400BadRequest;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (lode::EqualsNoCaseAscii(codings[i], "chunked")) return k400BadRequest;  // chunked twice
  // A coding before chunked (gzip, chunked) would need decoding that is not offered.
  return codings.size() > 1 ? k501NotImplemented : kUnknown;
}

// A reply as it goes on the wire, for the few written past libmicrohttpd (refuseBody).
std::string WireReply(const HttpResponse& resp) {
  const unsigned status = resp.statusCode() >= 100 && resp.statusCode() <= 999 ? resp.statusCode() : 500;
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + MHD_get_reason_phrase_for(status) + "\r\n";
  auto line = [&text](std::string_view name, std::string_view value) {
    if (value.find_first_of("\r\n") != std::string_view::npos) return;  // as MHD_add_response_header refuses
    text.append(name).append(": ").append(value).append("\r\n");
  };
  if (!resp.contentTypeString().empty()) line("Content-Type", resp.contentTypeString());
  for (const auto& [name, value] : resp.headers())
    if (!lode::EqualsNoCaseAscii(name, "connection") && !lode::EqualsNoCaseAscii(name, "content-length"))
      line(name, value);
  for (const auto& cookie : resp.setCookies()) line("Set-Cookie", cookie);
  line("Connection", "close");
  line("Content-Length", std::to_string(resp.body().size()));
  text += "\r\n";
  text += resp.body();
  return text;
}

// Writes what the socket takes now without waiting: a short reply on a connection that
// has sent nothing else fits its send buffer, and a client that reads nothing holds no
// I/O thread. The write side is then shut so that the reply ends before the close.
void SendAndShut(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

// The head as the client sent it: request line, header lines and the blank line after them.
std::size_t HeadBytes(std::string_view method, std::string_view url, const HttpRequest& req) {
  std::size_t bytes = method.size() + 1 + url.size() + std::string_view(" HTTP/1.1\r\n").size() + 2;
  if (!req.query().empty()) bytes += 1 + req.query().size();
  for (const auto& [name, value] : req.headers()) bytes += name.size() + 2 + value.size() + 2;
  return bytes;
}

std::uint64_t ContentLength(MHD_Connection* connection) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (!value) return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(value, &end, 10);
  return (errno == 0 && end != value) ? n : 0;
}

}  // namespace

bool Exchange::clientGone() {
  // Under the lock: a request with a connection and no reply keeps its socket open.
  std::lock_guard lock(mutex);
  return connection && !replied && clientFd >= 0 && ClientGone(clientFd);
}

void Exchange::resumeLocked() {
  if (!connection || !transport) return;
  std::lock_guard lock(transport->mutex);
  if (transport->closed) return;
  suspended = false;
  MHD_resume_connection(connection);
}

// ---------------------------------------------------------------- callbacks

HttpServer::Connection* HttpServer::ConnectionOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Connection*>(info->socket_context) : nullptr;
}

MHD_Result HttpServer::Queue(MHD_Connection* connection, Exchange& ex, std::unique_lock<std::mutex>& lock) {
  // A reply claimed on another thread may still be on its way: never queued without it.
  ex.awaitResponseLocked(lock);
  if (!ex.response) return MHD_NO;  // nobody replied: nothing to send
  ex.queued = true;
  unsigned status = 500;
  MHD_Response* r = ToMhdResponse(ex.response, status);
  if (!r) return MHD_NO;
  // The stop closes every connection: the reply says so, and libmicrohttpd closes the
  // connection after it, so that a client knows the requests it sent behind this one (on the
  // same connection) were not run.
  if (ex.app->stop.begun()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result result = MHD_queue_response(connection, status, r);
  MHD_destroy_response(r);
  if (result == MHD_YES) {
    if (Connection* c = ConnectionOf(connection)) detail::ReplyWatch::Begin(c->reply);  // until completed
  }
  return result;
}

void* HttpServer::OnUri(void* cls, const char* uri, MHD_Connection* connection) {
  auto* listener = static_cast<Listener*>(cls);
  HttpServer& self = *listener->server;
  auto* holder = new ExchangePtr(std::make_shared<Exchange>());
  Exchange& ex = **holder;
  ex.app = &self.app_;
  ex.connection = connection;
  RequestBuilder::SetExchange(*ex.req, *holder);
  const std::size_t parameters = RequestBuilder::SetQuery(*ex.req, uri ? uri : "");
  ex.tooManyParameters = parameters > kMaxQueryParameters;
  if (ex.tooManyParameters || (uri && std::strlen(uri) > kMaxHeadBytes)) {
    // Refused in any case (400, or 431 past the head bound, from the access handler).
    // libmicrohttpd parses the query after this callback into records in the connection's
    // memory, and leaves the connection without a reply once they overflow it; the
    // framework has its own copy, so the library is left an empty query and keeps none.
    if (uri) {
      if (char* query = std::strchr(const_cast<char*>(uri), '?')) query[1] = '\0';
    }
    // Should the access handler not be reached all the same, the connection is closed soon.
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, kRefusedQueryTimeout);
  }
  if (Connection* c = ConnectionOf(connection)) {
    if (c->pending) self.release(c->pending);  // a request libmicrohttpd gave up on
    c->pending = holder;
    if (c->served) {
      self.armHead(*c, connection, self.app_.settings.headTimeout);  // a head after a keep-alive wait
    }
  }
  return holder;
}

void HttpServer::armHead(Connection& c, MHD_Connection* connection, unsigned seconds) {
  if (seconds == 0) return headWatch_.disarm(c.head);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return;
  headWatch_.arm(c.head, info->connect_fd, detail::HeadWatch::Clock::now() + std::chrono::seconds(seconds));
}

void HttpServer::OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                              MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<HttpServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* c = new Connection;
    *socketContext = c;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
      self->replies_.open(c->reply, info->connect_fd);
    self->armHead(*c, connection, self->app_.settings.headTimeout);
    return;
  }
  auto* c = static_cast<Connection*>(*socketContext);
  if (!c) return;
  self->headWatch_.disarm(c->head);  // before libmicrohttpd closes the socket
  self->replies_.close(c->reply);
  if (c->pending) self->release(c->pending);  // never completed: libmicrohttpd gave up on it
  delete c;
  *socketContext = nullptr;
}

void HttpServer::initExchange(Exchange& ex, MHD_Connection* connection, const char* method, bool secure) {
  HttpRequest& req = *ex.req;
  RequestBuilder::SetMethod(req, method);
  RequestBuilder::SetFromConnection(req, connection, secure, app_.settings.jsonStackLimit, app_.uploadPath);
  auto [session, isNew] = app_.sessions.findOrCreate(req.getCookie(app_.settings.sessionCookieKey));
  RequestBuilder::SetSession(req, std::move(session));
  ex.newSession = isNew;
}

MHD_Result HttpServer::refuse(MHD_Connection* connection, Exchange& ex, HttpStatusCode code) {
  return refuse(connection, ex, HttpResponse::newHttpResponse(code, CT_TEXT_HTML));
}

MHD_Result HttpServer::refuse(MHD_Connection* connection, Exchange& ex, HttpResponsePtr resp) {
  resp->addHeader("Connection", "close");  // what is left of the request is not read
  ex.reply(std::move(resp));
  std::unique_lock lock(ex.mutex);
  return Queue(connection, ex, lock);
}

MHD_Result HttpServer::refuseArrival(MHD_Connection* connection, Exchange& ex) {
  ex.refuseAtStop();
  std::unique_lock lock(ex.mutex);
  return Queue(connection, ex, lock);
}

MHD_Result HttpServer::refuseBody(MHD_Connection* connection, const ExchangePtr& ex, HttpResponsePtr resp, bool tls) {
  ex->tooLarge = true;  // the rest of the body is dropped unread
  if (tls) {
    ex->refusal = std::move(resp);
    return MHD_YES;
  }
  ex->reply(resp);
  {
    std::lock_guard lock(ex->mutex);
    ex->queued = true;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return MHD_NO;
  SendAndShut(info->connect_fd, WireReply(*resp));
  // The rest of the body, up to as much again as the route takes in a body, is read and
  // dropped before the connection closes, so that a client still sending sees the reply.
  const Connection* c = ConnectionOf(connection);
  const std::uint64_t taken = c ? c->bodyBytes : 0;
  const std::uint64_t length = ContentLength(connection);
  std::uint64_t rest = ex->upload ? app_.settings.maxUploadSize : app_.settings.maxBodySize;
  if (length > 0) rest = std::min(rest, length > taken ? length - taken : 0);
  if (rest == 0) return MHD_NO;  // the whole body is in: libmicrohttpd closes the connection
  {
    std::lock_guard lock(ex->mutex);
    if (!suspendUnlessStoppingLocked(connection, ex)) return MHD_NO;
    ex->draining = true;
  }
  auto drained = [ex] {
    std::lock_guard lock(ex->mutex);
    ex->drained = true;
    ex->resumeLocked();  // its next read ends it
  };
  // Held to the pace of an accepted body: a client that stalls now and then (its threads
  // building other bodies) still reads its reply. The connection counts against its
  // address's bound until the drain ends.
  const detail::BodyDrain::Pace pace{std::chrono::seconds(app_.settings.bodyIdleTimeout), app_.settings.bodyMinRate,
                                     c ? c->bodyStart : detail::BodyDrain::Clock::now(), taken};
  if (!drain_.add(info->connect_fd, rest, pace, detail::BodyDrain::Clock::now() + kRefusedBodyTime, drained))
    drained();  // stopping
  return MHD_YES;
}

bool HttpServer::suspendLocked(MHD_Connection* connection, const ExchangePtr& ex) {
  return suspendListedLocked(connection, ex, /*refusable=*/true);
}

bool HttpServer::suspendUnlessStoppingLocked(MHD_Connection* connection, const ExchangePtr& ex) {
  return suspendListedLocked(connection, ex, /*refusable=*/false);
}

bool HttpServer::suspendListedLocked(MHD_Connection* connection, const ExchangePtr& ex, bool refusable) {
  std::lock_guard lock(state_->mutex);  // stop() sees every suspension made before it
  if (state_->stopping) return false;
  {
    // Under the registry's lock: either quiesce() finds the request listed, or the request
    // finds the stop begun.
    std::lock_guard registry(suspendedMutex_);
    if (refusable && ex->refusedLocked()) return false;
    if (!ex->listedSuspended) {
      ex->listedSuspended = true;
      suspended_.insert(ex);
    }
  }
  ex->suspended = true;
  ex->transport = state_;
  MHD_suspend_connection(connection);
  return true;
}

MHD_Result HttpServer::OnAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* /*version*/, const char* uploadData, size_t* uploadDataSize,
                                void** conCls) {
  try {
    return Access(cls, connection, url, method, uploadData, uploadDataSize, conCls);
  } catch (const std::exception& e) {
    LOG_ERROR << "Request on " << ClientText(url ? url : "") << " dropped: " << e.what();
  } catch (...) {
    LOG_ERROR << "Request on " << ClientText(url ? url : "") << " dropped: unknown exception";
  }
  return MHD_NO;
}

MHD_Result HttpServer::Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char* uploadData, size_t* uploadDataSize, void** conCls) {
  auto* listener = static_cast<Listener*>(cls);
  HttpServer& self = *listener->server;
  auto* holder = static_cast<ExchangePtr*>(*conCls);
  if (!holder) {  // no URI callback ran (should not happen); start the exchange here
    holder = static_cast<ExchangePtr*>(OnUri(cls, url, connection));
    *conCls = holder;
  }
  const ExchangePtr& ex = *holder;
  if (ex->tooLarge) {  // refused: while its body drains, the drain reads the socket
    std::lock_guard lock(ex->mutex);
    if (ex->drained) return MHD_NO;
    if (ex->draining) {
      *uploadDataSize = 0;
      return MHD_YES;
    }
  }

  if (!ex->initialized) {  // first call: the head is complete; answer here only to refuse
    ex->initialized = true;
    const detail::Settings& settings = self.app_.settings;
    if (Connection* c = ConnectionOf(connection)) {
      self.headWatch_.disarm(c->head);
      c->bodyStart = detail::HeadWatch::Clock::now();
      c->bodyBytes = 0;
    }
    // A body may take its time, but not stall.
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, settings.bodyIdleTimeout);
    RequestBuilder::SetPath(*ex->req, url ? url : "/");
    self.initExchange(*ex, connection, method, listener->settings.https);
    if (const HttpStatusCode fault = FramingFault(*ex->req); fault != kUnknown)
      return self.refuse(connection, *ex, fault);
    if (ex->tooManyParameters) return self.refuse(connection, *ex, k400BadRequest);
    // Refused before a byte of its body is read (nor a 100 Continue sent): the stop waits
    // for no body.
    if (self.app_.stop.begun()) return self.refuseArrival(connection, *ex);
    if (HeadBytes(method ? method : "", url ? url : "", *ex->req) > kMaxHeadBytes ||
        RequestBuilder::HeadFields(*ex->req) > kMaxHeadFields)
      return self.refuse(connection, *ex, k431RequestHeaderFieldsTooLarge);
    std::uint64_t length = ContentLength(connection);
    if (self.app_.streamsUpload(*ex->req)) {
      if (self.app_.uploadCheck && !self.app_.uploadCheck(ex->req)) {
        LOG_INFO << "Upload on " << ClientText(ex->req->path()) << " refused before its body: no login";
        return self.refuse(connection, *ex, k401Unauthorized);
      }
      if (length > settings.maxUploadSize) {
        ex->tooLarge = true;
        return self.refuse(connection, *ex, k413RequestEntityTooLarge);
      }
      // Another kind of body is read as usual, under client_max_body_size.
      ex->upload = detail::MultipartStream::Start(ex->req->getHeader("content-type"), self.app_.uploadPath,
                                                  {settings.maxUploadParts, 1});
      if (ex->upload) {
        RequestBuilder::SetStreamedForm(*ex->req, ex->upload->form());
        if (self.app_.uploadMeter) ex->meter = self.app_.uploadMeter(ex->req);
        if (ex->meter && length > 0 && !ex->meter->expect(length)) {
          LOG_INFO << "Upload on " << ClientText(ex->req->path()) << " refused before its body: no room for " << length
                   << " bytes";
          HttpResponsePtr resp = ex->meter->refusal();
          ex->upload->abandon();
          ex->meter.reset();
          // Refused by its declared length: a client that writes its whole body before it
          // reads must be able to finish writing to see the answer.
          return self.refuseBody(connection, ex,
                                 resp ? resp : HttpResponse::newHttpResponse(k507InsufficientStorage, CT_TEXT_HTML),
                                 listener->settings.https);
        }
        if (ex->meter) {
          ex->upload->setMeter([meter = std::weak_ptr<UploadMeter>(ex->meter)](std::uint64_t bytes) {
            const std::shared_ptr<UploadMeter> held = meter.lock();
            return held && held->take(bytes);
          });
        }
        return MHD_YES;
      }
    }
    if (length > settings.maxBodySize) {
      ex->tooLarge = true;
      return self.refuse(connection, *ex, k413RequestEntityTooLarge);
    }
    if (length > 0) RequestBuilder::Body(*ex->req).reserve(length);
    return MHD_YES;
  }

  if (*uploadDataSize > 0) {
    std::size_t n = *uploadDataSize;
    *uploadDataSize = 0;
    if (Connection* c = ConnectionOf(connection); c && !self.bodyInTime(*c, connection, n)) {
      LOG_DEBUG << "A request body came slower than the minimum rate; its connection is closed";
      return MHD_NO;  // no reply can be queued while a body streams in
    }
    if (ex->queued || ex->tooLarge) {  // discarded
      // Over TLS the refusal waits for the body's end; a body that goes on past what the
      // route takes at all (a chunked one has no end of its own) loses it and its connection.
      const std::uint64_t bound = ex->upload ? self.app_.settings.maxUploadSize : self.app_.settings.maxBodySize;
      if (ex->refusal && (ex->discarded += n) > bound) {
        LOG_DEBUG << "A refused body went on past " << bound << " bytes; its connection is closed";
        return MHD_NO;
      }
      return MHD_YES;
    }
    // A body still arriving when the stop begins: its request is refused, unrun, before
    // the rest of it comes in.
    if (self.app_.stop.begun()) {
      if (ex->upload) ex->upload->abandon();
      ex->meter.reset();
      std::string().swap(RequestBuilder::Body(*ex->req));
      return self.refuseBody(connection, ex, detail::Stop::Refusal(), listener->settings.https);
    }
    if (ex->upload) {
      using Fed = detail::MultipartStream::Fed;
      ex->uploadBytes += n;
      const Fed fed =
          ex->uploadBytes > self.app_.settings.maxUploadSize ? Fed::kFieldsTooLarge : ex->upload->feed(uploadData, n);
      if (fed == Fed::kOk) return MHD_YES;
      ex->upload->abandon();
      LOG_INFO << "Upload on " << ClientText(ex->req->path()) << " refused in its body: "
               << (fed == Fed::kTooManyFiles   ? "a second file"
                   : fed == Fed::kTooManyParts ? "too many parts"
                   : fed == Fed::kNoRoom       ? "no room for its file"
                                               : "too large");
      HttpResponsePtr resp;
      if (fed == Fed::kTooManyFiles && self.app_.uploadRefusal) resp = self.app_.uploadRefusal(ex->req);
      if (fed == Fed::kNoRoom && ex->meter) resp = ex->meter->refusal();
      if (!resp && fed == Fed::kNoRoom) resp = HttpResponse::newHttpResponse(k507InsufficientStorage, CT_TEXT_HTML);
      ex->meter.reset();  // its files are gone
      if (!resp) resp = HttpResponse::newHttpResponse(k413RequestEntityTooLarge, CT_TEXT_HTML);
      return self.refuseBody(connection, ex, std::move(resp), listener->settings.https);
    }
    std::string& body = RequestBuilder::Body(*ex->req);
    if (body.size() + n > self.app_.settings.maxBodySize) {  // a body without Content-Length
      std::string().swap(body);
      return self.refuseBody(connection, ex, HttpResponse::newHttpResponse(k413RequestEntityTooLarge, CT_TEXT_HTML),
                             listener->settings.https);
    }
    body.append(uploadData, n);
    return MHD_YES;
  }
  if (ex->tooLarge && !ex->queued)
    return ex->refusal ? self.refuse(connection, *ex, std::move(ex->refusal))
                       : self.refuse(connection, *ex, k413RequestEntityTooLarge);
  if (ex->upload) {  // the whole body is in: the form is complete, or its files go
    ex->upload->finish();
    ex->upload.reset();
  }
  return self.finalCall(connection, ex);
}

bool HttpServer::bodyInTime(Connection& c, MHD_Connection* connection, std::size_t n) {
  const detail::Settings& settings = app_.settings;
  c.bodyBytes += n;
  if (settings.bodyMinRate == 0) return true;
  using namespace std::chrono;
  const auto deadline = c.bodyStart + seconds(settings.bodyIdleTimeout) +
                        duration_cast<steady_clock::duration>(duration<double>(
                            static_cast<double>(c.bodyBytes) / static_cast<double>(settings.bodyMinRate)));
  const auto left = deadline - detail::HeadWatch::Clock::now();
  if (left <= steady_clock::duration::zero()) return false;
  // A body that stops here is closed by libmicrohttpd at its deadline, on this thread.
  const auto leftSeconds = static_cast<unsigned>(std::min<std::int64_t>(ceil<seconds>(left).count(), UINT32_MAX));
  const unsigned timeout =
      settings.bodyIdleTimeout == 0 ? leftSeconds : std::min(settings.bodyIdleTimeout, leftSeconds);
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, timeout);
  return true;
}

// The body is complete (or the connection was resumed): dispatch, or send the reply.
MHD_Result HttpServer::finalCall(MHD_Connection* connection, const ExchangePtr& ex) {
  {
    std::unique_lock lock(ex->mutex);
    if (ex->queued) return MHD_YES;
    if (ex->response) return Queue(connection, *ex, lock);
    if (ex->dispatched) {  // woken without a reply: wait again
      if (suspendLocked(connection, ex)) return MHD_YES;
      return queueUnavailable(connection, ex, lock);
    }
    // A request whose body is complete once the stop has begun never runs.
    if (app_.stop.begun()) {
      lock.unlock();
      return refuseArrival(connection, *ex);
    }
    ex->dispatched = true;
    ex->chainsRunning = 1;
  }
  // The reply goes out under the usual limit, whatever the body's rate left of it.
  if (app_.settings.bodyMinRate > 0)
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, app_.settings.bodyIdleTimeout);

  // Looked at while the request waits for a step on another thread.
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    std::lock_guard lock(ex->mutex);
    ex->clientFd = info->connect_fd;
  }
  if (const int lane = app_.route(*ex); lane >= 0) {  // off the I/O thread, on the route's lane
    RequestBuilder::SetLane(*ex->req, lane);
    {
      std::unique_lock lock(ex->mutex);
      if (!suspendLocked(connection, ex)) {  // the stop has begun meanwhile: never dispatched
        ex->chainsRunning = 0;
        return queueUnavailable(connection, ex, lock);
      }
    }
    // A pool that is stopping drops the job; stop() then answers the request.
    const auto posted = app_.postStep(
        app_.lane(lane), ex, [ex] { ex->app->dispatch(ex); }, [ex] { ex->chainFinished(); }, /*bounded=*/true);
    if (posted == detail::WorkerPool::Posted::kFull) {
      LOG_WARN << "Request on " << ClientText(ex->req->path()) << " refused: its lane is full";
      ex->reply(HttpResponse::newUnavailableResponse());
      ex->chainFinished();
    }
    return MHD_YES;
  }

  app_.dispatch(ex);
  std::unique_lock lock(ex->mutex);
  // A chain a filter continued on another thread may still be running: then its end resumes
  // (a request the stop refused leaves it running: it never reaches its handler).
  --ex->chainsRunning;
  if (ex->response && (ex->chainsRunning == 0 || ex->refusedAtStop)) return Queue(connection, *ex, lock);
  if (suspendLocked(connection, ex)) {  // the handler replies later, or the route runs again
    if (ex->chainsRunning == 0) ex->chainEndedLocked();
    return MHD_YES;
  }
  return queueUnavailable(connection, ex, lock);
}

// The server is stopping and the request has no reply yet: the stop's refusal for one that
// has not begun, else 503 (a later reply of the handler is dropped). lock holds ex.mutex on
// entry and on return.
MHD_Result HttpServer::queueUnavailable(MHD_Connection* connection, const ExchangePtr& ex,
                                        std::unique_lock<std::mutex>& lock) {
  // A reply being finished on another thread: the connection waits for it, listed for the
  // stop, and is resumed once it is there.
  if (ex->replied && !ex->response && suspendUnlessStoppingLocked(connection, ex)) return MHD_YES;
  const bool begun = ex->begun;
  lock.unlock();
  if (!begun) return refuseArrival(connection, *ex);
  ex->replyUnlessReplied(HttpResponse::newHttpResponse(k503ServiceUnavailable, CT_TEXT_HTML));
  lock.lock();
  return Queue(connection, *ex, lock);
}

void HttpServer::release(ExchangePtr* holder) {
  // A body cut off in its middle: its files go before the meter that counts them.
  if (Exchange& ex = **holder; ex.upload || ex.meter) {
    if (ex.upload) ex.upload->abandon();
    ex.upload.reset();
    ex.meter.reset();
  }
  bool listed, held;
  {
    std::lock_guard lock((*holder)->mutex);
    (*holder)->connection = nullptr;
    listed = (*holder)->listedSuspended;
    held = (*holder)->chainsRunning > 0;
  }
  if (listed) {  // most requests never wait: no registry lock for them
    std::lock_guard lock(suspendedMutex_);
    suspended_.erase(*holder);
    if (suspended_.empty()) suspendedLeft_.notify_all();
  }
  // What a chain still holds (a request refused at the stop while a queue keeps it) goes
  // with the request, after the chain.
  if (!held) RequestBuilder::ReleaseAttributes(*(*holder)->req);
  delete holder;
}

void HttpServer::OnCompleted(void* cls, MHD_Connection* connection, void** conCls, MHD_RequestTerminationCode) {
  auto* self = static_cast<HttpServer*>(cls);
  auto* holder = static_cast<ExchangePtr*>(*conCls);
  Connection* c = ConnectionOf(connection);
  if (c) {
    if (c->pending == holder) c->pending = nullptr;
    c->served = true;
    c->reply.sending = false;
    // Back to waiting for the next request: the keep-alive idle timeout, and a bound on a
    // head whose request line itself trickles in.
    const detail::Settings& settings = self->app_.settings;
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, settings.idleTimeout);
    self->armHead(*c, connection, settings.idleTimeout == 0 ? 0 : settings.idleTimeout + settings.headTimeout);
  }
  if (!holder) return;
  self->release(holder);
  *conCls = nullptr;
}

void HttpServer::OnLog(void* cls, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::size_t len = std::strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = '\0';
  auto* self = static_cast<HttpServer*>(cls);
  if (self->starting_) {
    if (!self->startError_.empty()) self->startError_ += "; ";
    self->startError_ += text;
  }
  LOG_DEBUG << "microhttpd: " << text;
}

MHD_Result HttpServer::OnAcceptPolicy(void* cls, const sockaddr*, socklen_t) {
  return static_cast<HttpServer*>(cls)->accepting_.load() ? MHD_YES : MHD_NO;
}

size_t HttpServer::OnUnescape(void*, MHD_Connection*, char* text) {
  return std::strlen(text);  // paths and queries are decoded by the framework itself
}

// ---------------------------------------------------------------- lifecycle

void HttpServer::startListener(Listener& l) {
  const detail::Settings& s = app_.settings;
  sockaddr_storage addr{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  std::string address = l.settings.address.empty() ? "0.0.0.0" : l.settings.address;
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(l.settings.port);
  } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(l.settings.port);
    flags |= MHD_USE_IPv6;
  } else {
    throw std::runtime_error("Invalid listener address " + address);
  }

  std::vector<MHD_OptionItem> options;
  options.push_back({MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&OnLog), this});  // first
  options.push_back({MHD_OPTION_SOCK_ADDR, 0, &addr});
  options.push_back({MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnUri), &l});
  options.push_back({MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), this});
  options.push_back({MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), this});
  options.push_back({MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr});
  options.push_back({MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&OnUnescape), this});
  options.push_back({MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(s.idleTimeout), nullptr});
  if (s.maxConnections > 0 && s.connectionLimit > 0)
    options.push_back({MHD_OPTION_CONNECTION_LIMIT,
                       static_cast<intptr_t>(std::max({s.connectionLimit, s.maxConnections, s.threads})), nullptr});
  if (s.maxConnectionsPerIp > 0)
    options.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(s.maxConnectionsPerIp), nullptr});
  if (s.threads > 1) options.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(s.threads), nullptr});
  if (l.settings.https) {
    flags |= MHD_USE_TLS;
    l.cert = ReadFile(l.settings.certFile, "certificate");
    l.key = ReadFile(l.settings.keyFile, "key");
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, l.cert.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, l.key.data()});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});

  starting_ = true;
  startError_.clear();
  l.daemon = MHD_start_daemon(flags, 0, &OnAcceptPolicy, this, &OnAccess, &l, MHD_OPTION_ARRAY, options.data(),
                              MHD_OPTION_END);
  starting_ = false;
  if (!l.daemon)
    throw std::runtime_error("Cannot listen on " + address + ":" + std::to_string(l.settings.port) +
                             (startError_.empty() ? "" : ": " + startError_));
  const MHD_DaemonInfo* info = MHD_get_daemon_info(l.daemon, MHD_DAEMON_INFO_BIND_PORT);
  l.port = info ? info->port : l.settings.port;
}

void HttpServer::start() {
  headWatch_.start();
  drain_.start();
  try {
    for (const auto& settings : app_.settings.listeners) {
      auto l = std::make_unique<Listener>();
      l->server = this;
      l->settings = settings;
      startListener(*l);
      listeners_.push_back(std::move(l));
    }
  } catch (...) {
    stop();
    throw;
  }
}

void HttpServer::quiesce() {
  accepting_ = false;
  app_.stop.begin();
  // The requests waiting are answered now; their queues let them go unrun.
  std::vector<ExchangePtr> waiting;
  {
    std::lock_guard lock(suspendedMutex_);
    waiting.assign(suspended_.begin(), suspended_.end());
  }
  for (const auto& ex : waiting) ex->refuseAtStop();
}

void HttpServer::stop() {
  accepting_ = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  // Nothing may stay suspended when the daemons stop.
  std::vector<ExchangePtr> waiting;
  {
    std::lock_guard lock(suspendedMutex_);
    waiting.assign(suspended_.begin(), suspended_.end());
  }
  for (const auto& ex : waiting)
    ex->finishForShutdown(HttpResponse::newHttpResponse(k503ServiceUnavailable, CT_TEXT_HTML));
  // Their replies go out before the daemons close the connections: each request leaves the
  // registry once its reply is written (or its client has gone), a body refused as it
  // arrived once it is drained (its client, still sending, would otherwise meet a reset
  // that may lose the reply). So do the replies being sent, to clients that keep reading.
  const auto begun = std::chrono::steady_clock::now();
  for (;;) {
    const bool sending = replies_.keepPace(kRepliesAtStop, kReplyRateAtStop) > 0;
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(suspendedMutex_);
    if (!sending && (suspended_.empty() || now >= begun + kRepliesAtStop)) break;
    if (now >= begun + kReplyTimeAtStop) {
      LOG_WARN << "The stop cuts off the replies still being sent after "
               << std::chrono::duration_cast<std::chrono::seconds>(kReplyTimeAtStop).count() << " s";
      break;
    }
    suspendedLeft_.wait_for(lock, kRepliesLookedAtEvery);
  }
  // The drain gives its sockets up before they are resumed and closed.
  drain_.stop();
  {
    std::lock_guard lock(suspendedMutex_);
    waiting.assign(suspended_.begin(), suspended_.end());
  }
  for (const auto& ex : waiting) {
    std::lock_guard lock(ex->mutex);
    if (ex->draining && ex->suspended) {
      ex->drained = true;
      ex->resumeLocked();
    }
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  for (auto& l : listeners_) {
    if (l->daemon) MHD_stop_daemon(l->daemon);
    l->daemon = nullptr;
  }
  listeners_.clear();
  headWatch_.stop();
}

HttpServer::~HttpServer() { stop(); }

std::vector<std::uint16_t> HttpServer::ports() const {
  std::vector<std::uint16_t> ports;
  for (const auto& l : listeners_) ports.push_back(l->port);
  return ports;
}

}  // namespace web

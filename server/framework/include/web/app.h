#pragma once
// The application: configuration, routes, filters, advice, and the run loop.
//
// Routing, in this order:
//  1. Patterns without "{" and without regex groups are static routes, matched against
//     the decoded path case-insensitively.
//     - The route has the request's method (HEAD uses GET): its filters and handler run.
//     - OPTIONS on a route registered with Options: the filters run, then the framework
//       answers 200 text/plain with "Allow"/"Access-Control-Allow-Methods" ("OPTIONS,"
//       and the methods registered together with Options; GET adds "GET,HEAD"),
//       "Access-Control-Allow-Origin" (the request's Origin or "*") and, when asked,
//       "Access-Control-Allow-Headers" (a copy of Access-Control-Request-Headers).
//     - OPTIONS on a route not registered with Options: 403 with an empty body.
//     - Another method: 405 with an empty body.
//  2. Other patterns are regexes: every "{...}" becomes "([^/]*)" (whatever is inside the
//     braces is ignored) and the whole path must match, case-insensitively. They are tried
//     in registration order, and only routes that have the request's method (OPTIONS
//     included, as above) take part. Capture groups become the handler's path parameters.
//  3. GET/HEAD of a file under document_root whose extension is in app.file_types; "/"
//     and folders give their home_page. Only files that lie inside document_root with every
//     link resolved are served: a path with a ".." or empty segment, a backslash, a NUL or
//     an escaped slash, backslash or NUL goes on to the default handler.
//  4. The default handler (404 with an empty body when none is set).
// Registering a pattern again adds methods to the same route (the later registration
// wins for a method given twice).
//
// Every response, whoever made it (handler, filter, OPTIONS, 403/404/405/413/500, default
// handler), passes the post-handling advices and carries "Set-Cookie: JSESSIONID=<id>;
// Path=/; HttpOnly" when the request started a new framework session and stored something
// in it (a session in which nothing is stored is not kept). An exception from a
// filter, handler or advice is logged "Unhandled exception in <path>, what(): <text>"
// and, if nothing has replied yet, answered 500 with an empty body.
//
// Requests the framework refuses before routing, answered with an empty body and the
// connection closed: 400 for framing that two readers could take differently (two
// different Content-Length values, a Transfer-Encoding that does not end in chunked or
// comes with a Content-Length; RFC 9112 section 6) and for more than 512 query parameters;
// 501 for a transfer coding before chunked; 413 for a body over client_max_body_size. A
// query of more than 1024 parameters gets no reply: the connection is closed at once.
//
// Handlers run on the I/O thread that read the request, except routes registered with
// web::kLongRunning or web::kLogin: their connection is suspended and filters and handler
// run on a lane of worker threads of their own, so a long call holds up neither the other
// connections of that I/O thread nor the other kind of work. Long-running routes share
// app.long_running_threads threads (work that has run for a second steps aside onto
// app.long_running_slow_threads more, so that it never keeps later work waiting longer); routes with web::kReading (bounded reads that still
// wait for a database) share app.reading_threads (default: as many); logins (which may
// wait a whole connect timeout for a server that never answers) share app.login_threads,
// and at most app.login_queue of them wait for a thread: a login beyond that is answered
// 503 with "Retry-After" and an empty body. A request whose client has closed its connection while it waited in a lane, or for
// a later step (runOnLaneOf), is dropped there unrun. A handler may also reply later, from any thread: the connection
// waits for the callback.
//
// Configuration (JSON, comments allowed; defaults in brackets):
//   listeners[]: address ["0.0.0.0"], port, https [false], cert, key (PEM files; a global
//     "ssl": {cert, key} is used when a https listener has none). Port 0 takes a free port.
//   app: number_of_threads [1; 0 = number of cores] (I/O threads and worker pool size),
//     long_running_threads [number_of_threads / 2, at least 1], long_running_slow_threads
//     [16: long-running work that has run for a second steps aside onto up to so many
//     threads more, and no longer counts against long_running_threads], login_threads [64],
//     login_queue [32; 0 = no bound],
//     max_connections [100000; 0 or negative = unlimited], max_connections_per_ip [0 = unlimited],
//     idle_connection_timeout [60 s; 0 = none: a connection without a byte for that long is
//     closed], request_head_timeout [30 s; 0 = none: a request head must be complete this
//     long after the connection opened or its request line came, however slowly bytes
//     trickle in], request_body_idle_timeout [30 s; 0 = none: a body may take as long as
//     it needs but not pause that long], client_max_body_size ["1M"; "64K", "1M", "1G" or
//     bytes; a larger body gets 413], document_root ["./"], upload_path ["uploads", relative to
//     document_root], home_page ["index.html"], file_types [html js css xml xsd txt svg
//     ttf otf woff2 woff eot png jpg jpeg gif bmp ico icns], enable_session [sessions are
//     always on: false is logged and ignored], session_timeout [0 = never; idle seconds],
//     session_cookie_key ["JSESSIONID"], session_same_site ["Null" = not sent; "Lax",
//     "Strict", "None"], session_max_age [-1 = not sent], json_parser_stack_limit [1000],
//     enable_unicode_escaping_in_json [true], handle_sig_term [true],
//     log: {log_path ["" = standard output], logfile_base_name ["lodegate"],
//     log_size_limit [100000000], max_files [0 = keep all], log_level ["DEBUG"],
//     display_local_time [false]}.
//   custom_config: the server's own settings, handed over untouched.

#include <json/value.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "web/filter.h"
#include "web/request.h"
#include "web/response.h"

namespace web {

using ResponseCallback = std::function<void(const HttpResponsePtr&)>;
// The form every handler is stored in: request, reply callback, path parameters.
using HandlerFunc = std::function<void(const HttpRequestPtr&, ResponseCallback&&, std::vector<std::string>&&)>;
using AdviceFunc = std::function<void(const HttpRequestPtr&, const HttpResponsePtr&)>;
using DefaultHandlerFunc = std::function<void(const HttpRequestPtr&, ResponseCallback&&)>;

// A configuration file that is missing, not valid JSON, or has a key of the wrong type.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a JSON file (comments allowed). Throws ConfigError with the path and the reason.
Json::Value ReadConfigFile(const std::string& path);

// Route flags that go into the constraint list beside methods and filter names: where the
// route runs (see the routing notes above).
// kStreamedUpload: a multipart body is written to the upload folder as it arrives (each file
// part to a file of its own, see HttpFile) and bounded by client_max_upload_size instead of
// client_max_body_size; the route is found and the upload check (setUploadCheck) runs once
// the head is complete, before any of the body is read. Such a body carries one file and at
// most client_max_upload_parts parts: a second file part is refused as it starts (the
// upload refusal, setUploadRefusal), as are a part past the bound, fields past 64 KiB and a
// body past client_max_upload_size (413); the reply goes out at once, and the rest of the
// body is read and dropped (up to its declared end and as much again as the route takes, for
// at most 30 s, until the client pauses for a second) before the connection closes, so that
// a client that writes its whole body before reading sees the reply (over TLS the reply
// waits for the body's end).
// kReading: a bounded step that may still wait for a database (a page of rows, a file
// taken in): the reading lane (app.reading_threads), never behind long-running work.
enum class RouteFlag { LongRunning, Login, StreamedUpload, Reading };
inline constexpr RouteFlag kLongRunning = RouteFlag::LongRunning;
inline constexpr RouteFlag kLogin = RouteFlag::Login;
inline constexpr RouteFlag kStreamedUpload = RouteFlag::StreamedUpload;
inline constexpr RouteFlag kReading = RouteFlag::Reading;

// Counts the file bytes of one kStreamedUpload body before they are written (see
// App::setUploadMeter).
class UploadMeter {
 public:
  virtual ~UploadMeter() = default;
  // The body's declared length (Content-Length), before any of it is read; false refuses
  // it at once with refusal(). Not called for a body without one (chunked).
  virtual bool expect(std::uint64_t length) = 0;
  // Whether bytes more of the body's file may be written; false refuses the body at once
  // with refusal(), none of those bytes written.
  virtual bool take(std::uint64_t bytes) = 0;
  // The reply to a refused body. All three run on the I/O thread.
  virtual HttpResponsePtr refusal() = 0;
};

// One entry of registerHandler's list: a method, a filter class name, or a flag.
class RouteConstraint {
 public:
  enum class Kind { Method, Filter, Flag };
  RouteConstraint(HttpMethod method) : kind_(Kind::Method), method_(method) {}
  RouteConstraint(const char* filterName) : kind_(Kind::Filter), filter_(filterName) {}
  RouteConstraint(std::string filterName) : kind_(Kind::Filter), filter_(std::move(filterName)) {}
  RouteConstraint(RouteFlag flag) : kind_(Kind::Flag), flag_(flag) {}

  Kind kind() const { return kind_; }
  HttpMethod method() const { return method_; }
  const std::string& filterName() const { return filter_; }
  RouteFlag flag() const { return flag_; }

 private:
  Kind kind_;
  HttpMethod method_ = Invalid;
  std::string filter_;
  RouteFlag flag_ = RouteFlag::LongRunning;
};

namespace detail {

// Path parameters arrive as text; a handler may take them as std::string or as numbers.
// A number that does not parse or does not fit throws std::out_of_range (answered 500).
template <typename T>
T ConvertPathParam(std::string& text) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    return std::move(text);
  } else if constexpr (std::is_arithmetic_v<U>) {
    if (text.empty()) return U();
    U value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
      throw std::out_of_range("path parameter out of range: " + text);
    return value;
  } else {
    static_assert(std::is_same_v<U, std::string>, "path parameters are strings or numbers");
  }
}

template <typename F>
struct HandlerTraits : HandlerTraits<decltype(&std::decay_t<F>::operator())> {};
template <typename R, typename... A>
struct HandlerTraits<R (*)(A...)> {
  using Args = std::tuple<A...>;
};
template <typename R, typename... A>
struct HandlerTraits<R(A...)> : HandlerTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct HandlerTraits<R (C::*)(A...) const> : HandlerTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct HandlerTraits<R (C::*)(A...)> : HandlerTraits<R (*)(A...)> {};

template <typename F, typename Args, std::size_t... I>
void InvokeHandler(F& f, const HttpRequestPtr& req, ResponseCallback&& cb, std::vector<std::string>& params,
                   std::index_sequence<I...>) {
  f(req, std::move(cb), ConvertPathParam<std::tuple_element_t<I + 2, Args>>(params[I])...);
}

template <typename F>
HandlerFunc MakeHandler(F&& handler) {
  using Args = typename HandlerTraits<std::remove_pointer_t<std::decay_t<F>>>::Args;
  static_assert(std::tuple_size_v<Args> >= 2, "a handler takes (const HttpRequestPtr&, ResponseCallback&&, params...)");
  constexpr std::size_t kParams = std::tuple_size_v<Args> - 2;
  return [f = std::forward<F>(handler)](const HttpRequestPtr& req, ResponseCallback&& cb,
                                        std::vector<std::string>&& params) mutable {
    if (params.size() < kParams) params.resize(kParams);
    InvokeHandler<decltype(f), Args>(f, req, std::move(cb), params, std::make_index_sequence<kParams>{});
  };
}

}  // namespace detail

class App {
 public:
  App();
  ~App();  // stops the server if it still runs
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- configuration ---
  // Reads and applies a configuration file. Throws ConfigError (missing file, invalid
  // JSON, a key of the wrong type); the message names the file and the reason.
  App& loadConfigFile(const std::string& path);
  // Applies an already parsed configuration (replacing any earlier one). Throws ConfigError.
  App& loadConfig(const Json::Value& config);
  const Json::Value& getConfig() const;  // the whole configuration
  const Json::Value& getCustomConfig() const;  // "custom_config", or null
  // document_root joined with upload_path (unless that is absolute). Created by run().
  const std::string& getUploadPath() const;
  const std::string& getDocumentRoot() const;
  std::size_t getThreadNum() const;  // I/O threads (number_of_threads, 0 resolved)

  // --- routes and hooks (before run) ---
  // handler: void(const HttpRequestPtr&, ResponseCallback&&, P...) where each P is
  // std::string (or const std::string&) or an arithmetic type, one per capture group.
  // constraints: methods (none = every method), filter class names in running order,
  // and flags such as kLongRunning. Filter names are checked when the server starts.
  template <typename F>
  App& registerHandler(const std::string& pattern, F&& handler, const std::vector<RouteConstraint>& constraints = {},
                       const std::string& handlerName = "") {
    return registerHandlerFunc(pattern, detail::MakeHandler(std::forward<F>(handler)), constraints, handlerName);
  }
  App& registerHandlerFunc(const std::string& pattern, HandlerFunc handler,
                           const std::vector<RouteConstraint>& constraints, const std::string& handlerName = "");

  // A filter object for this app under a class name (used before the process-wide registry
  // of self-registered HttpFilter<T> classes).
  App& registerFilter(const std::string& className, HttpFilterPtr filter);
  template <typename T>
  App& registerFilter() {
    return registerFilter(detail::DemangledName(typeid(T)), std::make_shared<T>());
  }

  // Runs on every response before it is sent, in registration order.
  App& registerPostHandlingAdvice(AdviceFunc advice);
  // Runs as the server stops, in registration order on the stopping thread, once it takes no
  // new requests and before it waits for those running: for running work that waits for
  // others (another session's lock) and would hold the stop as long as they do.
  App& registerStopAdvice(std::function<void()> advice);
  // Answers requests that no route or static file serves.
  App& setDefaultHandler(DefaultHandlerFunc handler);
  // Runs on the I/O thread when the head of a request on a kStreamedUpload route is
  // complete; false answers 401 without a body and closes the connection, before any of the
  // body is read or written. Without a check every such request goes on.
  App& setUploadCheck(std::function<bool(const HttpRequestPtr&)> check);
  // Builds the reply to a kStreamedUpload body that starts a second file part; it runs on
  // the I/O thread, without filters. Without one such a body is answered 413.
  App& setUploadRefusal(std::function<HttpResponsePtr(const HttpRequestPtr&)> refusal);
  // Makes the meter of a kStreamedUpload body once the upload check has passed (on the I/O
  // thread; null: nothing is counted). The framework drops it only once the body's files
  // are gone: a refused or cut-off body's at once, others at the request's end (the files
  // the handler did not save go as its reply is handed over).
  App& setUploadMeter(std::function<std::shared_ptr<UploadMeter>(const HttpRequestPtr&)> meter);
  // Nothing inside this folder (a relative one is taken from the working folder) is served
  // as a static file, whatever file_types lists. Call before the server starts.
  App& excludeFromStaticFiles(const std::string& folder);

  // --- running ---
  // Starts the listeners and blocks until quit(), SIGTERM or SIGINT (unless
  // handle_sig_term is false); then stops. Throws std::runtime_error when a listener or
  // the upload folder cannot be set up, or a route names an unknown filter.
  // listening, when given, runs once the listeners are open (on the calling thread).
  void run(const std::function<void()>& listening = {});
  // Ends run() (any thread, also inside a handler).
  void quit();
  // Runs job on the worker pool (the threads of the long-running routes), for work that
  // must not hold an I/O thread; on the calling thread when the app is not running.
  void runOnWorkers(std::function<void()> job);
  // Runs job where the request's route runs: on its lane for long-running and login
  // routes, else on the worker pool (for a later step of that request, such as a filter
  // going on after a wait). Never refused for a full lane: the request was taken in. When
  // the request's client has closed its connection by the time job would run, job is
  // dropped unrun (destroyed: what it holds must let go of its own accord) and the request
  // answered 503.
  void runOnLaneOf(const HttpRequestPtr& req, std::function<void()> job);
  // Runs the request's route again after delay, filters and handler, on its lane: for a
  // handler that cannot go on yet and must not hold a thread meanwhile (another session holds
  // what it needs). Call it instead of replying: the reply callback is then dropped unused,
  // and what the chain holds is let go as it returns. Attributes no filter removes stay for
  // the next run. A request whose client has gone by then is dropped unrun (503); one still
  // waiting when the server stops is answered 503.
  void runAgainLater(const HttpRequestPtr& req, std::chrono::milliseconds delay);
  // Ends the wait of a request that runs again later (what it waited for is free now): its
  // route runs again at once. Asked while that request's run is still going, after it has
  // asked to run again, the wait ends as soon as the run does. Nothing for a request that
  // does not wait.
  void runAgainNow(const HttpRequestPtr& req);
  // Whether the client of a request that waits (for a thread, a lock or a turn) has closed
  // its connection; false once the request has its reply.
  bool clientGone(const HttpRequestPtr& req) const;
  // Whether the server's stop refuses a request that waits (for its session's turn, its
  // login's place): a stop has begun, or began earlier, before the request's handler ran
  // (it stays refused after a later start()). The framework
  // answers such a request itself (503 with Retry-After and Connection: close) and never runs
  // its handler; a queue that holds it lets it go without running or answering it.
  bool stopRefuses(const HttpRequestPtr& req) const;
  // start/stop for tests and embedding: start() returns once listening; stop() closes the
  // listeners, refuses the requests whose handler has not run (those waiting at once, those
  // arriving before their body is read, one whose body is still arriving as its next bytes
  // come: 503 with Retry-After and Connection: close), waits for the running handlers, and
  // allows a later start().
  void start();
  void stop();
  bool isRunning() const;
  // The bound ports, one per listener, in configuration order (after start()).
  std::vector<std::uint16_t> listeningPorts() const;
  // The same as "address:port" ("[::1]:8848" for IPv6), with the bound port.
  std::vector<std::string> listeningAddresses() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide application.
App& app();

}  // namespace web

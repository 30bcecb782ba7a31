#pragma once
// The libmicrohttpd transport: one daemon per listener, each with number_of_threads I/O
// threads (epoll). Requests are dispatched on the I/O thread once the whole body is in,
// never in the first access-handler call (answering there loses keep-alive with 0.9.75).

#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "app_impl.h"
#include "body_drain.h"
#include "head_watch.h"
#include "reply_watch.h"

namespace web {

class HttpServer {
 public:
  explicit HttpServer(App::Impl& app) : app_(app) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void start();  // throws std::runtime_error
  // Begins the stop (detail::Stop decides what becomes of each request): those waiting are
  // refused, a request whose head or body arrives from now on is refused before the rest
  // of its body is read, and a connection made from now on is closed at once, without a
  // reply. The
  // listeners stay open until stop(): libmicrohttpd's quiesce takes the listening socket out
  // of the I/O threads' epoll sets unlocked, and a thread that loses that race aborts the
  // process.
  void quiesce();
  // Answers suspended requests 503, waits a while for refused bodies to drain, writes out
  // the replies being sent to clients that keep reading, then closes every connection.
  void stop();
  std::vector<std::uint16_t> ports() const;

 private:
  // What the server keeps per connection (libmicrohttpd's socket context).
  struct Connection {
    detail::HeadWatch::Entry head;  // the deadline of the request head being read
    ExchangePtr* pending = nullptr;  // the request begun by OnUri, until it is completed
    bool served = false;  // a request was completed: later heads follow a keep-alive wait
    detail::HeadWatch::Clock::time_point bodyStart{};  // the current request's head was complete
    std::uint64_t bodyBytes = 0;  // of its body so far
    detail::ReplyWatch::Entry reply;  // registered while the connection is open
  };

  struct Listener {
    HttpServer* server = nullptr;
    detail::ListenerSettings settings;
    std::string cert, key;  // PEM text for TLS
    MHD_Daemon* daemon = nullptr;
    std::uint16_t port = 0;
  };

  void startListener(Listener& listener);
  void initExchange(Exchange& ex, MHD_Connection* connection, const char* method, bool secure);
  MHD_Result finalCall(MHD_Connection* connection, const ExchangePtr& ex);
  // Counts n more body bytes against the minimum rate and shortens the connection's timeout
  // to what the body has left; false once the body is too slow (the connection is closed).
  bool bodyInTime(Connection& c, MHD_Connection* connection, std::size_t n);
  // Answers code and closes the connection after the reply. Only possible before the body
  // is read or once it is complete: while the body streams in, libmicrohttpd accepts no
  // response.
  MHD_Result refuse(MHD_Connection* connection, Exchange& ex, HttpStatusCode code);
  MHD_Result refuse(MHD_Connection* connection, Exchange& ex, HttpResponsePtr resp);
  // Refuses a body while it streams in. Since libmicrohttpd queues no response then, over
  // plain HTTP the reply is written to the socket here, its write side shut, and the rest
  // of the body read and dropped on the drain's thread (the connection suspended) before the
  // connection closes; over TLS the rest of the body is read and dropped and the reply
  // queued when it ends.
  MHD_Result refuseBody(MHD_Connection* connection, const ExchangePtr& ex, HttpResponsePtr resp, bool tls);
  // Frees a request's exchange: when completed, or when its connection closes without.
  void release(ExchangePtr* holder);
  // The head must be complete within seconds (0: no deadline).
  void armHead(Connection& c, MHD_Connection* connection, unsigned seconds);
  // Suspends the connection until the reply comes, listed for the stop; false once the
  // transport is stopping, or when the stop refuses the request (detail::Stop). ex.mutex held.
  bool suspendLocked(MHD_Connection* connection, const ExchangePtr& ex);
  // Suspends the connection while it waits for no run (the drain of a refused body, a reply
  // being finished on another thread), so only the transport's stopping prevents it.
  // ex.mutex held.
  bool suspendUnlessStoppingLocked(MHD_Connection* connection, const ExchangePtr& ex);
  bool suspendListedLocked(MHD_Connection* connection, const ExchangePtr& ex, bool refusable);
  // Hands ex's reply to libmicrohttpd, once it is there (lock holds ex.mutex); MHD_NO
  // (the connection closed) when there is none.
  static MHD_Result Queue(MHD_Connection* connection, Exchange& ex, std::unique_lock<std::mutex>& lock);
  // The stop's refusal of a request that has not begun, queued: before its body is read
  // when it comes with the head.
  MHD_Result refuseArrival(MHD_Connection* connection, Exchange& ex);
  // The server is stopping and the request has no reply yet. lock holds ex.mutex on entry.
  MHD_Result queueUnavailable(MHD_Connection* connection, const ExchangePtr& ex, std::unique_lock<std::mutex>& lock);

  static Connection* ConnectionOf(MHD_Connection* connection);
  static void* OnUri(void* cls, const char* uri, MHD_Connection* connection);
  // libmicrohttpd's access handler; an exception from Access closes the connection
  // instead of unwinding into C code.
  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* uploadData, size_t* uploadDataSize, void** conCls);
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char* uploadData, size_t* uploadDataSize, void** conCls);
  static void OnCompleted(void* cls, MHD_Connection* connection, void** conCls, MHD_RequestTerminationCode code);
  static void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code);
  static void OnLog(void* cls, const char* format, va_list args);
  static MHD_Result OnAcceptPolicy(void* cls, const sockaddr* address, socklen_t length);
  static size_t OnUnescape(void* cls, MHD_Connection* connection, char* text);

  App::Impl& app_;
  std::shared_ptr<TransportState> state_ = std::make_shared<TransportState>();
  std::atomic<bool> accepting_{true};
  std::vector<std::unique_ptr<Listener>> listeners_;
  detail::HeadWatch headWatch_;
  detail::BodyDrain drain_;  // the rest of bodies refused as they arrive
  detail::ReplyWatch replies_;  // what a stop writes out before it closes the connections
  std::mutex suspendedMutex_;  // innermost lock: after an Exchange's and the state's
  std::unordered_set<ExchangePtr> suspended_;  // waiting for a reply, until completed
  std::condition_variable suspendedLeft_;  // suspended_ has become empty
  bool starting_ = false;
  std::string startError_;
};

}  // namespace web

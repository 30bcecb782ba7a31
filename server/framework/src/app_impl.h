#pragma once
// The application's state, shared by app.cc (routing, filters, replies) and
// http_server.cc (the libmicrohttpd transport).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "multipart_stream.h"
#include "router.h"
#include "session_manager.h"
#include "settings.h"
#include "stop.h"
#include "timer.h"
#include "web/app.h"
#include "worker_pool.h"

struct MHD_Connection;

namespace web {

class HttpServer;

// Shared by a running server and its requests. Once stopping, no connection is suspended
// any more; once closed, none may be resumed (the daemons are going away).
struct TransportState {
  std::mutex mutex;
  bool stopping = false;
  bool closed = false;
};

// One request in flight: the request, its reply, and what the transport needs to resume
// a suspended connection. Replies may come from any thread; the first one counts.
class Exchange {
 public:
  HttpRequestPtr req = std::make_shared<HttpRequest>();
  bool newSession = false;
  detail::RouteMatch match;  // set before dispatch

  // Hands the reply over (advice and session cookie are added here).
  void reply(HttpResponsePtr resp);

  // Whether a reply was handed over already.
  bool hasReplied();
  // The filter chain, or a filter that may still go on with it, holds the request: the
  // connection goes on only once nothing holds it, since what filters keep in the request
  // is released as they return, possibly on another thread, and must be gone before the
  // request is freed. chainFinished resumes if the reply is there.
  void chainHeld();
  void chainFinished();
  // Called with mutex held once nothing holds the chain: the reply goes out, or the route
  // runs again later (runAgainLater).
  void chainEndedLocked();
  // Answers with resp unless a reply was handed over (or is on its way) already.
  void replyUnlessReplied(HttpResponsePtr resp);
  // At shutdown: answers with resp unless answered, and lets the connection go on.
  void finishForShutdown(HttpResponsePtr resp);
  // The handler is about to run: false, and the request refused, when the stop refuses it
  // (it has begun and this request has not). A request that begins runs to its end.
  bool beginRun();
  // At the stop: answers a request that has not begun with the stop's refusal, unless it is
  // answered. Its connection goes on at once, even while a filter still holds it in a queue:
  // it never runs, and the queue lets it go without touching it.
  void refuseAtStop();
  // Whether the stop refuses the request (see detail::Stop).
  bool stopRefuses();
  // Whether the stop refuses it: refused once, or not begun at a stop; mutex held.
  bool refusedLocked() const;
  // Waits, lock holding mutex, until a reply claimed on another thread is handed over: a
  // reply is claimed (replied) before it is finalized, unlocked, and then set (response).
  void awaitResponseLocked(std::unique_lock<std::mutex>& lock);

  // --- transport state, guarded by mutex ---
  std::mutex mutex;
  std::condition_variable responseSet;  // response has been set
  App::Impl* app = nullptr;
  std::shared_ptr<TransportState> transport;  // set when suspending: only resuming needs it
  MHD_Connection* connection = nullptr;  // null once the request has completed
  HttpResponsePtr response;  // the finished reply
  bool initialized = false;
  bool replied = false;
  bool dispatched = false;
  bool begun = false;  // its handler has run (beginRun)
  bool refusedAtStop = false;
  int chainsRunning = 0;
  // Set by runAgainLater: once the chain has ended without a reply, the route runs again
  // after this long.
  std::optional<std::chrono::milliseconds> again;
  // Waiting for its timer to run the route again; which of its waits (a late timer of an
  // earlier one finds another round and does nothing); woken early (runAgainNow) before the
  // chain ended, so that it runs again at once.
  bool waitingAgain = false;
  std::uint64_t againRound = 0;
  bool wokenEarly = false;
  // Ends the wait for round (0: whichever is on); false when the route runs already.
  bool takeAgainLocked(std::uint64_t round);
  bool suspended = false;
  bool listedSuspended = false;  // in the server's registry of suspended requests
  bool queued = false;
  bool tooLarge = false;
  HttpResponsePtr refusal;  // sent once the rest of a refused body is read (over TLS)
  std::uint64_t discarded = 0;  // bytes of a refused body read since
  // Refused, its reply written: the rest of the body is read and dropped by the transport's
  // drain meanwhile (the connection suspended), and the connection closed once it is.
  bool draining = false, drained = false;
  bool tooManyParameters = false;
  // A streamed multipart body (kStreamedUpload), the meter of its file bytes (dropped only
  // once its files are gone) and its bytes so far.
  std::shared_ptr<UploadMeter> meter;
  std::shared_ptr<detail::MultipartStream> upload;
  std::uint64_t uploadBytes = 0;
  int clientFd = -1;  // the connection's socket, looked at while the request waits for a step (clientGone)

  // Whether the client has closed the connection (or it broke) while the request waits for
  // a thread or for a step to go on; false once the request has its reply.
  bool clientGone();

  // Resumes the suspended connection; called with mutex held.
  void resumeLocked();

 private:
  // The first reply counts; a later one is dropped, logged unless quiet (the stop's refusal
  // losing to a reply on its way is no fault).
  void replyOnce(HttpResponsePtr resp, bool quiet);
  // Finishes the reply claimed (replied set) and sets it as the response.
  void handOver(HttpResponsePtr resp);
};
using ExchangePtr = std::shared_ptr<Exchange>;

struct App::Impl {
  Json::Value config{Json::objectValue};
  Json::Value customConfig;
  detail::Settings settings;
  std::shared_ptr<const std::string> uploadPath = std::make_shared<std::string>("./uploads");

  detail::Router router;
  std::unordered_map<std::string, HttpFilterPtr> filters;  // this app's filter objects
  std::vector<AdviceFunc> advices;
  std::vector<std::function<void()>> stopAdvices;
  DefaultHandlerFunc defaultHandler;
  std::function<bool(const HttpRequestPtr&)> uploadCheck;
  std::function<HttpResponsePtr(const HttpRequestPtr&)> uploadRefusal;
  std::function<std::shared_ptr<UploadMeter>(const HttpRequestPtr&)> uploadMeter;
  std::vector<std::string> staticExclusions;  // set before the server starts
  detail::SessionManager sessions;
  detail::WorkerPool workers;  // runOnWorkers, and later steps of requests served on I/O threads
  detail::WorkerPool longRunning;  // routes with kLongRunning
  detail::WorkerPool logins;  // routes with kLogin
  detail::WorkerPool reading;  // routes with kReading
  detail::Timer timer;  // requests that run again later
  detail::Stop stop;

  std::mutex runMutex;  // start/stop
  std::unique_ptr<HttpServer> server;
  std::atomic<bool> running{false};
  int quitPipe[2] = {-1, -1};

  // Finds the route (ex.match); answers the RouteFlag of the lane it runs on, or -1 when it
  // runs on the I/O thread.
  int route(Exchange& ex) const;
  // Whether the request's route streams its body (kStreamedUpload); looked up from the head.
  bool streamsUpload(const HttpRequest& req) const;
  // The lane of a RouteFlag; the worker pool for -1.
  detail::WorkerPool& lane(int flag);
  // Runs filters and handler of ex.match (or the framework's own replies).
  void dispatch(const ExchangePtr& ex);
  // Runs ex's route again on its lane (runAgainLater), its chain counted as running.
  void dispatchAgain(const ExchangePtr& ex);
  // Posts run, a step of ex's request, to a lane; then runs after it, whether it ran or
  // not. A request whose client has gone by the time the step would run is answered 503
  // and the step dropped unrun, so that what it holds is freed.
  detail::WorkerPool::Posted postStep(detail::WorkerPool& lane, const ExchangePtr& ex, std::function<void()> run,
                                      std::function<void()> then, bool bounded);
  // Advices and the session cookie, on every reply.
  void finalize(Exchange& ex, const HttpResponsePtr& resp);

  void resolveFilters();
  void serveStaticOrDefault(const ExchangePtr& ex);
};

}  // namespace web

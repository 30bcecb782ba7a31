#include "web/app.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "app_impl.h"
#include "http_server.h"
#include "internal.h"
#include "static_files.h"

namespace web {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- filter registry

namespace detail {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = (status == 0 && name) ? name : type.name();
  std::free(name);
  return result;
}

namespace {
struct FilterRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, FilterFactory> factories;
};
FilterRegistry& Registry() {
  static FilterRegistry* registry = new FilterRegistry;  // used during static initialisation
  return *registry;
}
}  // namespace

void RegisterFilterFactory(const std::string& className, FilterFactory factory) {
  FilterRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  r.factories[className] = std::move(factory);
}

void LogBadType() { LOG_ERROR << "Bad type"; }

std::string DefaultUploadPath() { return app().getUploadPath(); }

}  // namespace detail

// ---------------------------------------------------------------- exchange

bool Exchange::hasReplied() {
  std::lock_guard lock(mutex);
  return replied;
}

void Exchange::reply(HttpResponsePtr resp) { replyOnce(std::move(resp), /*quiet=*/false); }

void Exchange::replyOnce(HttpResponsePtr resp, bool quiet) {
  {
    std::lock_guard lock(mutex);
    if (replied) {
      if (!quiet) LOG_WARN << "A second reply to " << ClientText(req->path()) << " was dropped";
      return;
    }
    replied = true;
  }
  handOver(std::move(resp));
}

void Exchange::handOver(HttpResponsePtr resp) {
  if (!resp) resp = HttpResponse::newHttpResponse(k500InternalServerError, CT_NONE);
  try {
    // What the handler did not save goes before the client hears back.
    if (req->streamedForm_) req->streamedForm_->removeFiles();
    app->finalize(*this, resp);
  } catch (const std::exception& e) {
    LOG_ERROR << "A reply to " << ClientText(req->path()) << " was finished unfinalized: " << e.what();
  }
  std::lock_guard lock(mutex);
  response = std::move(resp);
  // The transport may be waiting for the reply claimed here (awaitResponseLocked).
  responseSet.notify_all();
  if ((chainsRunning == 0 || refusedAtStop) && suspended) resumeLocked();
}

void Exchange::awaitResponseLocked(std::unique_lock<std::mutex>& lock) {
  responseSet.wait(lock, [this] { return response || !replied; });
}

void Exchange::chainHeld() {
  std::lock_guard lock(mutex);
  ++chainsRunning;
}

void Exchange::chainFinished() {
  bool gone = false;
  {
    std::lock_guard lock(mutex);
    if (--chainsRunning > 0) return;
    chainEndedLocked();
    gone = !connection;
  }
  // The request completed while the chain held it (the transport left its attributes):
  // what they hold (a closure that holds the request) goes now, outside the lock.
  if (gone && req->attributes_) req->attributes_->clear();
}

void Exchange::chainEndedLocked() {
  if (response) {
    if (suspended) resumeLocked();
    return;
  }
  if (!again || !suspended) return;  // the handler replies later, or the request is done
  const auto delay = std::exchange(wokenEarly, false) ? std::chrono::milliseconds(0) : *again;
  again.reset();
  waitingAgain = true;
  const std::uint64_t round = ++againRound;
  // A timer that has stopped drops the run; stop() then answers the request.
  app->timer.at(detail::Timer::Clock::now() + delay, [app = app, ex = req->exchange_.lock(), round] {
    if (!ex) return;
    bool run;
    {
      std::lock_guard lock(ex->mutex);
      run = ex->takeAgainLocked(round);
    }
    if (run) app->dispatchAgain(ex);
  });
}

bool Exchange::takeAgainLocked(std::uint64_t round) {
  if (!waitingAgain || (round != 0 && round != againRound)) return false;
  waitingAgain = false;
  return true;
}

void Exchange::finishForShutdown(HttpResponsePtr resp) {
  {
    std::lock_guard lock(mutex);
    chainsRunning = 0;  // the worker pool has stopped: nothing runs any more
    if (draining) return;  // answered; its drain, or the stop after it, lets it go on
  }
  replyOnce(std::move(resp), /*quiet=*/true);
  std::lock_guard lock(mutex);
  if (response && suspended) resumeLocked();
}

void Exchange::replyUnlessReplied(HttpResponsePtr resp) { replyOnce(std::move(resp), /*quiet=*/true); }

bool Exchange::refusedLocked() const { return refusedAtStop || app->stop.refuses(begun); }

bool Exchange::beginRun() {
  {
    std::lock_guard lock(mutex);
    if (!refusedLocked()) {
      begun = true;
      return true;
    }
  }
  refuseAtStop();
  return false;
}

void Exchange::refuseAtStop() {
  {
    std::lock_guard lock(mutex);
    // Once refused, it stays refused (also after a later start), and is refused once.
    if (begun || replied || refusedAtStop) return;
    refusedAtStop = true;
    replied = true;  // claimed with the refusal: whoever sees one sees both
  }
  handOver(detail::Stop::Refusal());
}

bool Exchange::stopRefuses() {
  std::lock_guard lock(mutex);
  return refusedLocked();
}

// ---------------------------------------------------------------- dispatch

namespace {

void LogUnhandled(const HttpRequest& req, const char* what) {
  LOG_ERROR << "Unhandled exception in " << ClientText(req.path()) << ", what(): " << what;
}

// What a filter or handler threw: logged, and answered 500 unless a reply went out.
void AnswerUnhandled(const ExchangePtr& ex, const char* what) {
  LogUnhandled(*ex->req, what);
  if (!ex->hasReplied()) ex->reply(HttpResponse::newHttpResponse(k500InternalServerError, CT_TEXT_HTML));
}

struct ChainHold {
  explicit ChainHold(ExchangePtr exchange) : ex(std::move(exchange)) { ex->chainHeld(); }
  ~ChainHold() { ex->chainFinished(); }
  ChainHold(const ChainHold&) = delete;
  ChainHold& operator=(const ChainHold&) = delete;
  ExchangePtr ex;
};

// Runs the filters of one route in order, then the handler or the OPTIONS reply. Shared
// so that a filter may continue the chain later from another thread.
struct Chain : std::enable_shared_from_this<Chain> {
  ExchangePtr ex;
  const detail::Binder* binder = nullptr;
  std::vector<std::string> params;
  const detail::RouteItem* item = nullptr;
  bool options = false;

  // A filter may go on with the chain later, from another thread (the worker pool): what
  // the rest of the chain throws is answered here, wherever it runs, and never reaches the
  // thread that called.
  void next(std::size_t i) {
    try {
      step(i);
    } catch (const std::exception& e) {
      AnswerUnhandled(ex, e.what());
    } catch (...) {
      AnswerUnhandled(ex, "unknown exception");
    }
  }

  void step(std::size_t i) {
    if (i < binder->filters.size()) {
      auto self = shared_from_this();
      // While the filter keeps either callback (it may go on later, from another thread,
      // and release what it keeps in the request after that), the request is held.
      auto hold = std::make_shared<ChainHold>(ex);
      binder->filters[i]->doFilter(
          ex->req, [self, hold](const HttpResponsePtr& resp) { self->ex->reply(resp); },
          [self, hold, i] { self->next(i + 1); });
    } else if (options) {
      ex->reply(OptionsReply());
    } else if (ex->beginRun()) {
      ExchangePtr exchange = ex;
      binder->handler(
          ex->req, [exchange](const HttpResponsePtr& resp) { exchange->reply(resp); }, std::move(params));
    }
  }

  HttpResponsePtr OptionsReply() const {
    auto resp = HttpResponse::newHttpResponse(k200OK, CT_TEXT_PLAIN);
    std::string allow = detail::Router::AllowedMethods(*item);
    resp->addHeader("Allow", allow);
    resp->addHeader("Access-Control-Allow-Methods", allow);
    const std::string& origin = ex->req->getHeader("Origin");
    resp->addHeader("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    const std::string& headers = ex->req->getHeader("Access-Control-Request-Headers");
    if (!headers.empty()) resp->addHeader("Access-Control-Allow-Headers", headers);
    return resp;
  }
};

}  // namespace

bool App::Impl::streamsUpload(const HttpRequest& req) const {
  try {
    const detail::RouteMatch match = router.route(req.method(), req.path());
    return match.kind == detail::RouteMatch::kHandler && match.binder && match.binder->streamedUpload;
  } catch (const std::exception&) {
    return false;  // routed again, and refused, once the body is in
  }
}

int App::Impl::route(Exchange& ex) const {
  try {
    ex.match = router.route(ex.req->method(), ex.req->path());
  } catch (const std::exception& e) {  // std::regex gives up on some inputs
    LogUnhandled(*ex.req, e.what());
    ex.match = {};
    ex.match.kind = detail::RouteMatch::kFailed;
    return -1;
  }
  const detail::Binder* binder = ex.match.binder;
  if (!binder || (ex.match.kind != detail::RouteMatch::kHandler && ex.match.kind != detail::RouteMatch::kOptions))
    return -1;
  if (binder->login) return static_cast<int>(RouteFlag::Login);
  if (binder->longRunning) return static_cast<int>(RouteFlag::LongRunning);
  if (binder->reading) return static_cast<int>(RouteFlag::Reading);
  return -1;
}

detail::WorkerPool::Posted App::Impl::postStep(detail::WorkerPool& lane, const ExchangePtr& ex,
                                               std::function<void()> run, std::function<void()> then, bool bounded) {
  detail::WorkerPool::Job job;
  job.run = [run = std::move(run), then] {
    run();
    if (then) then();
  };
  job.gone = [ex] { return ex->stopRefuses() || ex->clientGone(); };
  job.dropped = [ex, then] {
    if (ex->stopRefuses()) {
      LOG_INFO << "Request on " << ClientText(ex->req->path()) << " dropped unrun: the server is stopping";
      ex->refuseAtStop();
    } else {
      LOG_INFO << "Request on " << ClientText(ex->req->path()) << " dropped unrun: its client has gone";
      ex->reply(HttpResponse::newHttpResponse(k503ServiceUnavailable, CT_NONE));
    }
    if (then) then();
  };
  return lane.post(std::move(job), bounded);
}

detail::WorkerPool& App::Impl::lane(int flag) {
  if (flag == static_cast<int>(RouteFlag::Login)) return logins;
  if (flag == static_cast<int>(RouteFlag::LongRunning)) return longRunning;
  if (flag == static_cast<int>(RouteFlag::Reading)) return reading;
  return workers;
}

void App::Impl::dispatchAgain(const ExchangePtr& ex) {
  {
    std::lock_guard lock(ex->mutex);
    ++ex->chainsRunning;
  }
  const auto posted = postStep(
      lane(ex->req->lane_), ex, [this, ex] { dispatch(ex); }, [ex] { ex->chainFinished(); }, /*bounded=*/false);
  if (posted != detail::WorkerPool::Posted::kQueued) ex->chainFinished();  // stopping: stop() answers it
}

void App::Impl::dispatch(const ExchangePtr& ex) {
  try {
    switch (ex->match.kind) {
      case detail::RouteMatch::kNotAllowed:
        ex->reply(HttpResponse::newHttpResponse(k405MethodNotAllowed, CT_TEXT_HTML));
        break;
      case detail::RouteMatch::kForbidden: ex->reply(HttpResponse::newHttpResponse(k403Forbidden, CT_TEXT_HTML)); break;
      case detail::RouteMatch::kNotFound: serveStaticOrDefault(ex); break;
      case detail::RouteMatch::kFailed:
        ex->reply(HttpResponse::newHttpResponse(k500InternalServerError, CT_TEXT_HTML));
        break;
      case detail::RouteMatch::kHandler:
        if (ex->match.binder->filters.empty()) {  // nothing to chain
          if (!ex->beginRun()) break;
          ex->match.binder->handler(
              ex->req, [ex](const HttpResponsePtr& resp) { ex->reply(resp); },
              std::vector<std::string>(ex->match.params));  // kept: the route may run again
          break;
        }
        [[fallthrough]];
      case detail::RouteMatch::kOptions: {
        auto chain = std::make_shared<Chain>();
        chain->ex = ex;
        chain->binder = ex->match.binder;
        chain->params = ex->match.params;  // kept: the route may run again
        chain->item = ex->match.item;
        chain->options = ex->match.kind == detail::RouteMatch::kOptions;
        chain->next(0);
        break;
      }
    }
  } catch (const std::exception& e) {
    AnswerUnhandled(ex, e.what());
  } catch (...) {
    AnswerUnhandled(ex, "unknown exception");
  }
}

void App::Impl::serveStaticOrDefault(const ExchangePtr& ex) {
  const HttpRequest& req = *ex->req;
  if (req.method() == Get) {
    if (auto file = detail::StaticFilePath(settings.documentRoot, req.path(), req.pathHasEncodedSeparator(),
                                           settings.homePage, settings.fileTypes, staticExclusions)) {
      ex->reply(HttpResponse::newFileResponse(file->string()));
      return;
    }
  }
  if (defaultHandler) {
    defaultHandler(ex->req, [ex](const HttpResponsePtr& resp) { ex->reply(resp); });
  } else {
    ex->reply(HttpResponse::newHttpResponse(k404NotFound, CT_TEXT_HTML));
  }
}

void App::Impl::finalize(Exchange& ex, const HttpResponsePtr& resp) {
  for (const auto& advice : advices) {
    try {
      advice(ex.req, resp);
    } catch (const std::exception& e) {
      LogUnhandled(*ex.req, e.what());
    } catch (...) {
      LogUnhandled(*ex.req, "unknown exception");
    }
  }
  // A new session has its cookie once it is kept (something was stored in it).
  if (ex.newSession && ex.req->session() && ex.req->session()->isKept()) {
    std::string cookie = settings.sessionCookieKey + "=" + ex.req->session()->sessionId() + "; Path=/; HttpOnly";
    if (settings.sessionMaxAge >= 0) cookie += "; Max-Age=" + std::to_string(settings.sessionMaxAge);
    if (!settings.sessionSameSite.empty() && settings.sessionSameSite != "Null")
      cookie += "; SameSite=" + settings.sessionSameSite;
    resp->addSetCookie(std::move(cookie));
  }
}

void App::Impl::resolveFilters() {
  std::string unknown;
  router.forEachBinder([&](detail::Binder& binder) {
    binder.filters.clear();
    for (const auto& name : binder.filterNames) {
      auto it = filters.find(name);
      if (it == filters.end()) {
        FilterFactory factory;
        {
          auto& registry = detail::Registry();
          std::lock_guard lock(registry.mutex);
          auto f = registry.factories.find(name);
          if (f != registry.factories.end()) factory = f->second;
        }
        if (!factory) {
          if (unknown.empty()) unknown = "The route " + binder.pattern + " names the unknown filter " + name;
          continue;
        }
        it = filters.emplace(name, factory()).first;
      }
      binder.filters.push_back(it->second);
    }
  });
  if (!unknown.empty()) throw std::runtime_error(unknown);
}

// ---------------------------------------------------------------- App

App::App() : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->quitPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

App::~App() {
  stop();
  ::close(impl_->quitPipe[0]);
  ::close(impl_->quitPipe[1]);
}

App& App::loadConfigFile(const std::string& path) { return loadConfig(ReadConfigFile(path)); }

App& App::loadConfig(const Json::Value& config) {
  detail::Settings settings = detail::ParseSettings(config);
  const detail::LogSettings& log = settings.log;
  if (!log.path.empty()) {
    try {
      Logger::useFileSink(log.path, log.baseName, log.sizeLimit, log.maxFiles);
    } catch (const std::exception& e) {
      throw ConfigError(e.what());
    }
  }
  Logger::setLogLevel(log.level);
  Logger::setDisplayLocalTime(log.localTime);
  detail::SetJsonUnicodeEscaping(settings.unicodeEscapingInJson);
  if (settings.sessionsDisabledInConfig)
    LOG_WARN << "app.enable_session is false, but the server needs sessions: they stay on";

  Impl& d = *impl_;
  d.config = config;
  d.customConfig = config.get("custom_config", Json::Value());
  d.uploadPath = std::make_shared<std::string>(settings.uploadPath);
  d.sessions.setTimeout(settings.sessionTimeout);
  d.settings = std::move(settings);
  return *this;
}

const Json::Value& App::getConfig() const { return impl_->config; }
const Json::Value& App::getCustomConfig() const { return impl_->customConfig; }
const std::string& App::getUploadPath() const { return *impl_->uploadPath; }
const std::string& App::getDocumentRoot() const { return impl_->settings.documentRoot; }
std::size_t App::getThreadNum() const { return impl_->settings.threads; }

App& App::registerHandlerFunc(const std::string& pattern, HandlerFunc handler,
                              const std::vector<RouteConstraint>& constraints, const std::string& /*handlerName*/) {
  impl_->router.add(pattern, std::move(handler), constraints);
  return *this;
}

App& App::registerFilter(const std::string& className, HttpFilterPtr filter) {
  impl_->filters[className] = std::move(filter);
  return *this;
}

App& App::registerPostHandlingAdvice(AdviceFunc advice) {
  impl_->advices.push_back(std::move(advice));
  return *this;
}

App& App::registerStopAdvice(std::function<void()> advice) {
  impl_->stopAdvices.push_back(std::move(advice));
  return *this;
}

App& App::excludeFromStaticFiles(const std::string& folder) {
  auto& folders = impl_->staticExclusions;
  if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  return *this;
}

App& App::setUploadCheck(std::function<bool(const HttpRequestPtr&)> check) {
  impl_->uploadCheck = std::move(check);
  return *this;
}

App& App::setUploadRefusal(std::function<HttpResponsePtr(const HttpRequestPtr&)> refusal) {
  impl_->uploadRefusal = std::move(refusal);
  return *this;
}

App& App::setUploadMeter(std::function<std::shared_ptr<UploadMeter>(const HttpRequestPtr&)> meter) {
  impl_->uploadMeter = std::move(meter);
  return *this;
}

App& App::setDefaultHandler(DefaultHandlerFunc handler) {
  impl_->defaultHandler = std::move(handler);
  return *this;
}

namespace {
// Long-running work that has run this long steps aside: work of others that comes after it
// waits for a thread of the lane at most so long.
constexpr auto kSlowAfter = std::chrono::seconds(1);

// Each connection holds a descriptor: the soft limit (often 1024) goes up to the hard one,
// so that the connection limit, not the descriptors, bounds what the server holds.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) LOG_WARN << "Cannot raise the limit of open files";
}
}  // namespace

void App::start() {
  Impl& d = *impl_;
  std::lock_guard lock(d.runMutex);
  if (d.running) return;
  d.resolveFilters();
  if (d.settings.listeners.empty()) throw std::runtime_error("No listener is configured");
  std::error_code ec;
  fs::create_directories(*d.uploadPath, ec);
  if (ec || !fs::is_directory(*d.uploadPath))
    throw std::runtime_error("Cannot create the upload folder " + *d.uploadPath + ": " + ec.message());
  RaiseDescriptorLimit();
  d.stop.reset();
  d.workers.start(d.settings.threads);
  d.longRunning.setSlowWork(kSlowAfter, d.settings.longRunningSlowThreads);
  d.longRunning.start(d.settings.longRunningThreads);
  d.reading.start(d.settings.readingThreads);
  d.logins.start(d.settings.loginThreads, d.settings.loginQueue);
  d.timer.start();
  auto server = std::make_unique<HttpServer>(d);
  try {
    server->start();
  } catch (...) {
    d.timer.stop();
    d.logins.stop();
    d.reading.stop();
    d.longRunning.stop();
    d.workers.stop();
    throw;
  }
  d.server = std::move(server);
  d.running = true;
}

void App::stop() {
  Impl& d = *impl_;
  std::lock_guard lock(d.runMutex);
  if (!d.running) return;
  d.server->quiesce();  // new connections closed at once, requests waiting refused
  d.timer.stop();  // requests waiting to run again are answered with the rest
  for (const auto& advice : d.stopAdvices) {
    try {
      advice();
    } catch (const std::exception& e) {
      LOG_ERROR << "A stop advice failed: " << e.what();
    }
  }
  // Requests on the lanes finish and resume their connections; what they hand on to
  // another lane that has stopped runs on their own thread.
  d.logins.stop();
  d.reading.stop();
  d.longRunning.stop();
  d.workers.stop();
  d.server->stop();  // answers requests still waiting, then closes everything
  d.server.reset();
  d.running = false;
}

bool App::isRunning() const { return impl_->running; }

std::vector<std::uint16_t> App::listeningPorts() const {
  std::lock_guard lock(impl_->runMutex);
  return impl_->server ? impl_->server->ports() : std::vector<std::uint16_t>{};
}

std::vector<std::string> App::listeningAddresses() const {
  std::lock_guard lock(impl_->runMutex);
  std::vector<std::string> addresses;
  if (!impl_->server) return addresses;
  const std::vector<std::uint16_t> ports = impl_->server->ports();
  for (std::size_t i = 0; i < ports.size() && i < impl_->settings.listeners.size(); ++i) {
    const std::string& host = impl_->settings.listeners[i].address;
    addresses.push_back((host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
                        std::to_string(ports[i]));
  }
  return addresses;
}

namespace {
std::atomic<int> g_signalFd{-1};
// Tells run() which signal came ('t' SIGTERM, 'i' SIGINT); quit() writes 'q'.
extern "C" void OnQuitSignal(int signal) {
  int fd = g_signalFd.load();
  if (fd >= 0) {
    char c = signal == SIGINT ? 'i' : 't';
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
}
}  // namespace

void App::run(const std::function<void()>& listening) {
  Impl& d = *impl_;
  // Signal handlers go in before the listeners open, so that a SIGTERM never finds the
  // default action while the server runs.
  struct sigaction oldTerm {
  }, oldInt{}, oldPipe{};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  bool signals = d.settings.handleSigTerm;
  if (signals) {
    g_signalFd = d.quitPipe[1];
    struct sigaction sa {};
    sa.sa_handler = OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &oldTerm);
    ::sigaction(SIGINT, &sa, &oldInt);
  }
  auto restore = [&] {
    if (signals) {
      ::sigaction(SIGTERM, &oldTerm, nullptr);
      ::sigaction(SIGINT, &oldInt, nullptr);
      g_signalFd = -1;
    }
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
  };
  try {
    start();
  } catch (...) {
    restore();
    throw;
  }
  if (listening) listening();
  char c = 'q';
  while (::read(d.quitPipe[0], &c, 1) < 0 && errno == EINTR) {}
  // The signals' own actions are back for the stop: a second signal ends the process at once,
  // as a service manager or a person forces a stop that takes too long.
  restore();
  if (c == 't' || c == 'i') {
    const char* name = c == 't' ? "SIGTERM" : "SIGINT";
    const bool term = oldTerm.sa_handler == SIG_DFL, interrupt = oldInt.sa_handler == SIG_DFL;
    const char* second = term && interrupt ? "SIGTERM or SIGINT" : term ? "SIGTERM" : interrupt ? "SIGINT" : nullptr;
    if (second)
      LOG_INFO << name << " received: the server stops; a second " << second << " ends it at once";
    else
      LOG_INFO << name << " received: the server stops";
  }
  stop();
}

void App::runOnWorkers(std::function<void()> job) {
  if (impl_->running && impl_->workers.post(job)) return;
  job();
}

void App::runOnLaneOf(const HttpRequestPtr& req, std::function<void()> job) {
  if (impl_->running) {
    detail::WorkerPool& lane = impl_->lane(req->lane_);
    const ExchangePtr ex = req->exchange_.lock();
    const auto posted = ex ? impl_->postStep(lane, ex, job, {}, /*bounded=*/false) : lane.post({job, {}, {}}, false);
    if (posted == detail::WorkerPool::Posted::kQueued) return;
  }
  job();
}

void App::runAgainLater(const HttpRequestPtr& req, std::chrono::milliseconds delay) {
  if (const ExchangePtr ex = req->exchange_.lock()) {
    std::lock_guard lock(ex->mutex);
    ex->again = delay;
  }
}

void App::runAgainNow(const HttpRequestPtr& req) {
  const ExchangePtr ex = req->exchange_.lock();
  if (!ex) return;
  bool run;
  {
    std::lock_guard lock(ex->mutex);
    run = ex->takeAgainLocked(0);
    // Still in the run that asked to wait: the wait ends as soon as it begins.
    if (!run && ex->again) ex->wokenEarly = true;
  }
  if (run) impl_->dispatchAgain(ex);
}

bool App::stopRefuses(const HttpRequestPtr& req) const {
  const ExchangePtr ex = req->exchange_.lock();
  return ex && ex->stopRefuses();
}

bool App::clientGone(const HttpRequestPtr& req) const {
  const ExchangePtr ex = req->exchange_.lock();
  return ex && ex->clientGone();
}

void App::quit() {
  char c = 'q';
  [[maybe_unused]] auto n = ::write(impl_->quitPipe[1], &c, 1);
}

App& app() {
  static App* instance = new App;  // lives until the process ends
  return *instance;
}

}  // namespace web

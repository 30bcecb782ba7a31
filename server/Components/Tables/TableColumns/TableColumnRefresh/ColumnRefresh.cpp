#include "Components/Tables/TableColumns/TableColumnRefresh/ColumnRefresh.h"

#include <lode/bstr.h>
#include <lodebase/columns.h>
#include <lodebase/ref.h>
#include <lodebase/session.h>
#include <lodebase/types.h>
#include <web/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Components/Constants.h"
#include "Components/DB/Connector.h"
#include "Components/Tables/TableColumns/ColumnRoutes.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"
#include "Models/Session.h"

namespace Components::Common::Column {

namespace {

using namespace Constants;

const Util::EngineStatuses kRefreshStatuses = Util::EngineStatuses::Only(
    {{S_FALSE, {web::k422UnprocessableEntity, Tag::k422KernelSFalse}},
     {E_SEQUENCE_OPERATIONS, {web::k422UnprocessableEntity, Tag::k422KernelSequenceOperations}}});

// A column's refreshes in this server take turns in the order they arrived: a refresh waits
// in its column's line, holding no thread, until it is at the front and the column is free;
// the refresh that ends wakes the next at once. Only the front calls the engine, which waits
// for the column in the database's own line (a lock wait, served in order, bounded by the
// statement timeout), so that the fronts of every server take their turns in the order they
// came, on this lane's thread. An engine that answers E_BUSY instead of waiting has the
// front run again a little later, the pause growing with the wait from 20 ms to a second.
// A refresh gives up its place once refresh_timeout has passed since its first try.
using Clock = std::chrono::steady_clock;
const web::AttributeKey<Clock::time_point> kFirstTry("ColumnRefresh.firstTry");
const web::AttributeKey<uint64_t> kTicket("ColumnRefresh.ticket");

// A waiting refresh looks again after this long at most, so that one whose wake was lost
// (its request gone between the wake and its run) holds no one up for long.
constexpr std::chrono::milliseconds kLookAgain(1000);

std::chrono::milliseconds PauseAfter(Clock::duration waited) {
  using std::chrono::milliseconds;
  return std::clamp(std::chrono::duration_cast<milliseconds>(waited / 4), milliseconds(20), milliseconds(1000));
}

// What the engine answers a refresh that waited past its timeout for the column, for one
// whose wait the server gave up, naming the column kind's refresh as the engine does (the
// engine is not asked: it would wait for the column).
std::string WaitedTooLong(IGeoColumnEditor* editor, int64_t timeout) {
  uint8_t group = 0;
  editor->GetGroup(&group);
  const char* who = "TGeoColFormula";
  if (group == ggColListFormuls) who = "TGeoColListFormuls";
  if (group == ggColCondition) who = "TGeoColCondition";
  if (group == ggColTruePower) who = "TGeoColTruePower";
  return std::string(who) + ".RefreshColFormula: the refresh waited longer than its statement timeout of " +
         std::to_string(timeout) + " s for another refresh of the column and was cancelled. E_SEQUENCE_OPERATIONS";
}

// The lines of waiting refreshes, by column (of a database).
class ColumnLines {
 public:
  struct Place {
    uint64_t ticket;
    std::weak_ptr<web::HttpRequest> req;
  };

  static ColumnLines& Server() {
    static ColumnLines* lines = new ColumnLines;  // lives until the process ends
    return *lines;
  }

  // Takes the column for the request when it is at the front of the line and the column is
  // free; otherwise keeps (or gives) it a place and lets it wait (runAgainLater) up to
  // pause. Places of requests that have ended or whose client has gone are given up.
  bool TakeOrWait(const std::string& column, uint64_t ticket, const web::HttpRequestPtr& req,
                  std::chrono::milliseconds pause) {
    web::HttpRequestPtr wake;
    bool taken = false;
    {
      std::lock_guard lock(mutex_);
      Line& line = lines_[column];
      if (std::none_of(line.places.begin(), line.places.end(), [&](const Place& p) { return p.ticket == ticket; }))
        line.places.push_back({ticket, req});
      const uint64_t before = line.places.front().ticket;
      const uint64_t front = PruneLocked(line, ticket);
      taken = !line.running && front == ticket;
      if (taken) {
        line.running = true;
      } else {
        web::app().runAgainLater(req, pause);  // before the lock goes: a wake after it is never lost
        // The front had gone: the next one need not wait for its own look.
        if (!line.running && front != before && front != ticket) wake = line.places.front().req.lock();
      }
    }
    if (wake) web::app().runAgainNow(wake);
    return taken;
  }

  // The refresh that took the column has ended: it leaves the line, or keeps its place at
  // the front (another server's refresh holds the column: it runs again, see TakeOrWait),
  // and the next in line is woken.
  void Done(const std::string& column, uint64_t ticket, bool keepPlace) {
    web::HttpRequestPtr wake;
    {
      std::lock_guard lock(mutex_);
      const auto it = lines_.find(column);
      if (it == lines_.end()) return;
      Line& line = it->second;
      line.running = false;
      if (!keepPlace) Remove(line, ticket);
      if (!keepPlace) wake = FrontLocked(line);
      if (line.places.empty()) lines_.erase(it);
    }
    if (wake) web::app().runAgainNow(wake);
  }

  // A waiting refresh gives up (its wait passed refresh_timeout); the next is woken when it
  // was at the front.
  void Leave(const std::string& column, uint64_t ticket) {
    web::HttpRequestPtr wake;
    {
      std::lock_guard lock(mutex_);
      const auto it = lines_.find(column);
      if (it == lines_.end()) return;
      Line& line = it->second;
      const bool wasFront = !line.places.empty() && line.places.front().ticket == ticket;
      Remove(line, ticket);
      if (wasFront && !line.running) wake = FrontLocked(line);
      if (line.places.empty() && !line.running) lines_.erase(it);
    }
    if (wake) web::app().runAgainNow(wake);
  }

  uint64_t NewTicket() { return ++tickets_; }

 private:
  struct Line {
    std::deque<Place> places;
    bool running = false;  // the front's refresh runs
  };

  static void Remove(Line& line, uint64_t ticket) {
    std::erase_if(line.places, [&](const Place& p) { return p.ticket == ticket; });
  }
  // Gives up the places of requests that have ended or been left by their clients (never
  // self's, nor the one whose refresh runs); answers the front's ticket.
  static uint64_t PruneLocked(Line& line, uint64_t self) {
    const uint64_t running = line.running && !line.places.empty() ? line.places.front().ticket : 0;
    std::erase_if(line.places, [&](const Place& p) {
      if (p.ticket == self || p.ticket == running) return false;
      const web::HttpRequestPtr req = p.req.lock();
      return !req || web::app().clientGone(req);
    });
    return line.places.empty() ? 0 : line.places.front().ticket;
  }
  static web::HttpRequestPtr FrontLocked(Line& line) {
    PruneLocked(line, 0);
    return line.places.empty() ? nullptr : line.places.front().req.lock();
  }

  std::mutex mutex_;
  std::map<std::string, Line> lines_;  // guarded by mutex_
  std::atomic<uint64_t> tickets_{0};
};

// The refreshes of this server that are in the engine, so that a stop can end them: one that
// waits for its column in the database waits as long as another session holds the column
// (without end when refresh_timeout is 0), and one that runs as long as another holds a row it
// writes. At stop their engine sessions are disconnected, which cancels their statements in
// the database (a refresh writes in one transaction: nothing of it stays), and no refresh
// calls the engine any more until the server starts again.
class EngineRefreshes {
 public:
  static EngineRefreshes& Server() {
    static EngineRefreshes* refreshes = new EngineRefreshes;  // lives until the process ends
    return *refreshes;
  }

  void Open() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }

  // Lists the refresh about to call the engine on session; false once the server stops.
  bool Enter(uint64_t ticket, IGeoConnectDB* session) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    running_.emplace(ticket, Running{lode::Ref<IGeoConnectDB>::Share(session), false});
    return true;
  }

  // Takes the refresh off the list once the engine has answered: whether the stop ended it.
  bool Leave(uint64_t ticket) {
    Running left;  // its session's reference goes after the lock
    std::lock_guard lock(mutex_);
    const auto it = running_.find(ticket);
    if (it == running_.end()) return false;
    left = std::move(it->second);
    running_.erase(it);
    return left.stopped;
  }

  void Stop() {
    std::vector<lode::Ref<IGeoConnectDB>> sessions;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& [ticket, running] : running_) {
        running.stopped = true;
        if (running.session) sessions.push_back(running.session);
      }
    }
    for (const lode::Ref<IGeoConnectDB>& session : sessions) session->Disconnect();
  }

 private:
  struct Running {
    lode::Ref<IGeoConnectDB> session;
    bool stopped = false;
  };

  std::mutex mutex_;
  bool stopping_ = false;
  std::map<uint64_t, Running> running_;  // by ticket
};

// What a refresh the stop ended, or did not let call the engine, answers.
void AnswerStopped(Util::Reply& reply, const std::string& cid) {
  reply.error(web::k503ServiceUnavailable,
              "The server is stopping: the refresh was cancelled, and nothing of it was written. Refresh the column "
              "again once the server is back.",
              "The refresh of column " + cid + " was cancelled: the server stops");
}

// The line a column's refreshes wait in: the column of the session's database, its server
// in any spelling.
std::string LineOf(const web::HttpRequestPtr& req, const std::string& cid) {
  const Models::SessionPtr session = Models::GeoSession(req);
  const std::optional<GUID> id = Util::ParseGUID(cid);
  const std::string column = id ? Util::GUIDToString(*id) : cid;
  return session ? session->serverKey() + '\n' + session->getDatabase() + '\n' + column : column;
}

// Ends the column's turn however the refresh ends.
class Turn {
 public:
  Turn(std::string line, uint64_t ticket) : line_(std::move(line)), ticket_(ticket) {}
  ~Turn() { ColumnLines::Server().Done(line_, ticket_, keepPlace_); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  void KeepPlace() { keepPlace_ = true; }

 private:
  std::string line_;
  uint64_t ticket_;
  bool keepPlace_ = false;
};

}  // namespace

void InitRefreshes() {
  EngineRefreshes::Server().Open();
  static std::once_flag registered;
  std::call_once(registered, [] { web::app().registerStopAdvice([] { EngineRefreshes::Server().Stop(); }); });
}

void RefreshColumn(const web::HttpRequestPtr& req, web::ResponseCallback& callback, const std::string& cid,
                   const RefreshVariant& variant) {
  Util::Reply reply(callback);
  const lode::Ref<IGeoColumnEditor> editor = StoredColumnEditor(req, cid, reply);
  if (!editor) return;
  ColumnLines& lines = ColumnLines::Server();
  const Clock::time_point now = Clock::now();
  const Clock::time_point first = req->attributes()->getOptional(kFirstTry).value_or(now);
  req->attributes()->insert(kFirstTry, first);
  uint64_t ticket = req->attributes()->getOptional(kTicket).value_or(0);
  if (ticket == 0) ticket = lines.NewTicket();
  req->attributes()->insert(kTicket, ticket);
  const std::string line = LineOf(req, cid);
  const int64_t timeout = DB::RefreshTimeoutSeconds();
  const bool late = timeout != 0 && now - first >= std::chrono::seconds(timeout);
  HRESULT r = E_BUSY;
  bool busy = false;
  if (late) {  // out of time while waiting in line
    lines.Leave(line, ticket);
    busy = true;
  } else {
    const auto left = timeout == 0
                          ? kLookAgain
                          : std::chrono::ceil<std::chrono::milliseconds>(first + std::chrono::seconds(timeout) - now);
    if (!lines.TakeOrWait(line, ticket, req, std::min(kLookAgain, left))) {
      LOG_DEBUG << "The refresh of column " << cid << " waits for another refresh of the column, in line";
      return;
    }
    Turn turn(line, ticket);
    const Models::SessionPtr session = Models::GeoSession(req);
    EngineRefreshes& inEngine = EngineRefreshes::Server();
    if (!inEngine.Enter(ticket, session ? session->getConnector() : nullptr)) return AnswerStopped(reply, cid);
    r = editor->RefreshColFormula();
    // A refresh the stop cancelled fails; one that ended first answers as it ended.
    if (inEngine.Leave(ticket) && r != S_OK && r != S_EMPTY_LIST) return AnswerStopped(reply, cid);
    if (r == E_BUSY) {  // an engine that does not wait: a session of another server refreshes the column
      if (timeout == 0 || Clock::now() - first < std::chrono::seconds(timeout)) {
        turn.KeepPlace();
        LOG_DEBUG << "The refresh of column " << cid << " waits for another refresh of the column, in another server";
        return web::app().runAgainLater(req, PauseAfter(now - first));
      }
      busy = true;
    }
  }
  std::optional<std::string> gaveUp;
  if (busy) {
    r = E_SEQUENCE_OPERATIONS;
    gaveUp = WaitedTooLong(editor.get(), timeout);
  }
  if (r == S_OK || (r == S_EMPTY_LIST && variant.emptyListRefreshes)) return reply.noContent();
  std::string detail = "Cannot refresh column formula " + cid;
  if (r == S_FALSE) detail = "Cannot refresh column formula S_FALSE. Formula is incorrect." + cid;
  if (r == E_SEQUENCE_OPERATIONS)
    detail = "Cannot refresh column formula E_SEQUENCE_OPERATIONS. Something wrong with the data." + cid;
  if (r == E_EXCEPT) LOG_DEBUG << "Recount error E_EXCEPT";
  // The engine's text says why (a wrong formula, a timeout, a deadlock): the log keeps it too.
  lode::BStr why;
  if (!gaveUp) editor->GetLastError(why.out());
  const std::string message = gaveUp ? *gaveUp : Util::BstrToString(why.get());
  reply.error(kRefreshStatuses(r), message, detail + ": " + web::ClientText(message));
}

}  // namespace Components::Common::Column

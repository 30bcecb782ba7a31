#include "Models/LoginShare.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <web/log.h>

namespace Models {

namespace {

struct Share {
  std::size_t running = 0;
  std::deque<ShareRequest> waiting;
};

std::mutex gMutex;
std::unordered_map<std::string, Share> gShares;
std::atomic<std::size_t> gRunning{1}, gWaiting{16};

// One login whatever spelling its server was typed in ("localhost", "127.0.0.1:5432").
std::string LoginKey(const Session& session) {
  if (session.isDirectoryLogin()) return "session|" + session.getId();  // one account for everyone
  return session.getUser() + "|" + session.serverKey() + "|" + session.getDatabase();
}

bool Gone(const ShareRequest& request) { return request.gone && request.gone(); }

// Takes the waiting requests whose clients have gone out of the queue.
void TakeGone(std::deque<ShareRequest>& waiting, std::vector<ShareRequest>& gone) {
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (Gone(*it)) {
      gone.push_back(std::move(*it));
      it = waiting.erase(it);
    } else {
      ++it;
    }
  }
}

// Answers requests that gave up their turn; outside the lock.
void Release(std::vector<ShareRequest>& gone) {
  for (ShareRequest& request : gone) request.go(nullptr);
}

void Leave(const std::string& key);

// A place of the login's; leaving it hands it to the next waiting request.
SharePlace PlaceOf(std::string key) {
  return SharePlace(new int(0), [key = std::move(key)](void* p) {
    delete static_cast<int*>(p);
    Leave(key);
  });
}

void Leave(const std::string& key) {
  ShareRequest next;
  std::vector<ShareRequest> gone;
  {
    std::lock_guard lock(gMutex);
    const auto it = gShares.find(key);
    if (it == gShares.end()) return;
    std::deque<ShareRequest>& waiting = it->second.waiting;
    while (!waiting.empty() && Gone(waiting.front())) {
      gone.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
    if (waiting.empty()) {
      if (--it->second.running == 0) gShares.erase(it);
    } else {
      next = std::move(waiting.front());  // the place goes on to it
      waiting.pop_front();
    }
  }
  Release(gone);
  if (!next.go) return;
  // Made here, so that a step dropped unrun (its client gone) still hands the place on.
  next.resume([go = std::move(next.go), place = PlaceOf(key)] { go(place); });
}

}  // namespace

void SetLongRunningShare(std::size_t running, std::size_t waiting) {
  gRunning = running;
  gWaiting = waiting;
}
std::size_t LongRunningPerLogin() { return gRunning; }
std::size_t LongRunningQueuePerLogin() { return gWaiting; }

bool EnterLoginShare(const Session& session, ShareRequest request) {
  std::string key = LoginKey(session);
  std::vector<ShareRequest> gone;
  bool now = false, refused = false;
  {
    std::lock_guard lock(gMutex);
    Share& share = gShares[key];
    const std::size_t limit = gRunning;
    if (limit == 0 || share.running < limit) {
      ++share.running;
      now = true;
    } else {
      if (share.waiting.size() >= gWaiting) TakeGone(share.waiting, gone);
      refused = share.waiting.size() >= gWaiting;
      if (!refused) share.waiting.push_back(std::move(request));
    }
  }
  Release(gone);
  if (now) request.go(PlaceOf(std::move(key)));
  else if (!refused) LOG_DEBUG << "A long-running request waits for its login's place";
  return !refused;
}

}  // namespace Models

#include "Models/LoginShare.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace Models {

namespace {

struct Waiting {
  std::function<void(SharePlace)> go;
  std::function<void(std::function<void()>)> resume;
};

struct Share {
  std::size_t running = 0;
  std::deque<Waiting> waiting;
};

std::mutex gMutex;
std::unordered_map<std::string, Share> gShares;
std::atomic<std::size_t> gRunning{1}, gWaiting{16};

std::string LoginKey(const Session& session) {
  if (session.isDirectoryLogin()) return "session|" + session.getId();  // one account for everyone
  return session.getUser() + "|" + session.getServer() + "|" + session.getDatabase();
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
  Waiting next;
  {
    std::lock_guard lock(gMutex);
    const auto it = gShares.find(key);
    if (it == gShares.end()) return;
    if (it->second.waiting.empty()) {
      if (--it->second.running == 0) gShares.erase(it);
      return;
    }
    next = std::move(it->second.waiting.front());  // the place goes on to it
    it->second.waiting.pop_front();
  }
  next.resume([go = std::move(next.go), key] { go(PlaceOf(key)); });
}

}  // namespace

void SetLongRunningShare(std::size_t running, std::size_t waiting) {
  gRunning = running;
  gWaiting = waiting;
}
std::size_t LongRunningPerLogin() { return gRunning; }
std::size_t LongRunningQueuePerLogin() { return gWaiting; }

void EnterLoginShare(const Session& session, std::function<void(SharePlace)> go,
                     std::function<void(std::function<void()>)> resume, const std::function<void()>& refused) {
  std::string key = LoginKey(session);
  {
    std::lock_guard lock(gMutex);
    Share& share = gShares[key];
    const std::size_t limit = gRunning;
    if (limit == 0 || share.running < limit) {
      ++share.running;
    } else if (share.waiting.size() < gWaiting) {
      share.waiting.push_back({std::move(go), std::move(resume)});
      return;
    } else {
      go = nullptr;
    }
  }
  if (!go) return refused();
  go(PlaceOf(std::move(key)));
}

}  // namespace Models

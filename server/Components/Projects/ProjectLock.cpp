#include "Components/Projects/ProjectLock.h"

#include <mutex>
#include <unordered_map>

namespace Components::Project {

struct ProjectWriteLock::Slot {
  std::mutex mutex;
  int users = 0;  // holders and waiters; guarded by the registry's lock
};

namespace {

// One slot per project that someone holds or waits for; the last user removes it.
std::mutex g_registryMutex;
std::unordered_map<GUID, std::shared_ptr<ProjectWriteLock::Slot>, lode::GuidHash> g_slots;

}  // namespace

ProjectWriteLock::ProjectWriteLock(const GUID& project) : project_(project) {
  {
    std::lock_guard lock(g_registryMutex);
    std::shared_ptr<Slot>& slot = g_slots[project];
    if (!slot) slot = std::make_shared<Slot>();
    ++slot->users;
    slot_ = slot;
  }
  slot_->mutex.lock();
}

ProjectWriteLock::~ProjectWriteLock() {
  slot_->mutex.unlock();
  std::lock_guard lock(g_registryMutex);
  if (--slot_->users == 0) g_slots.erase(project_);
}

}  // namespace Components::Project

#include "vkadmin/run_stop.h"

#include <signal.h>

#include <algorithm>

#include "lode/db/pg_connection.h"
#include "vkadmin/user_admin.h"

namespace vkadmin {

namespace {

thread_local TRunStop* currentStop = nullptr;

// Drops what has gone, so that a stop registering many short connections stays small.
template <class T>
void AddLive(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& item) {
  std::erase_if(list, [](const std::weak_ptr<T>& p) { return p.expired(); });
  list.push_back(item);
}

}  // namespace

void TRunStop::Add(const std::shared_ptr<lode::db::PgConnection>& connection) {
  if (!connection) return;
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) return AddLive(connections_, connection);
  }
  connection->Interrupt();
}

void TRunStop::Add(const std::shared_ptr<wardlock::IVKConnectDB>& db) {
  if (!db) return;
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) return AddLive(connectors_, db);
  }
  db->Interrupt();
}

void TRunStop::AddProcess(pid_t pid) {
  std::lock_guard lock(mutex_);
  processes_.push_back(pid);
  if (stopped_) ::kill(pid, SIGKILL);
}

bool TRunStop::RemoveProcess(pid_t pid) {
  std::lock_guard lock(mutex_);
  std::erase(processes_, pid);
  return stopped_;
}

void TRunStop::Stop() {
  std::vector<std::weak_ptr<lode::db::PgConnection>> connections;
  std::vector<std::weak_ptr<wardlock::IVKConnectDB>> connectors;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    connections.swap(connections_);
    connectors.swap(connectors_);
    // Under the lock: a process registered is not reaped yet, so its id is still its own.
    for (const pid_t pid : processes_) ::kill(pid, SIGKILL);
  }
  // Outside the lock: an interrupt never waits for the work, but it need not hold up an Add.
  for (const auto& c : connections)
    if (auto held = c.lock()) held->Interrupt();
  for (const auto& c : connectors)
    if (auto held = c.lock()) held->Interrupt();
}

bool TRunStop::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

TRunStop::Scope::Scope(std::shared_ptr<TRunStop> stop) : stop_(std::move(stop)), outer_(currentStop) {
  currentStop = stop_.get();
}

TRunStop::Scope::~Scope() { currentStop = outer_; }

TRunStop* TRunStop::Current() { return currentStop; }

TConnectArray ConnectCopies(const TConnectArray& list, TRunStop& stop, std::vector<std::string>& failures) {
  TConnectArray copies;
  for (const TConnectParams& entry : list) {
    if (!IsConnectedEntry(entry) || stop.Stopped()) continue;
    TConnectParams copy = entry;
    copy.DB.reset();
    copy.PGUsers.reset();
    std::string error;
    const int32_t connected = copy.Connect(error);
    stop.Add(copy.DB);
    if (connected != 0 || !copy.DB) {
      failures.push_back(entry.serverName + ":" + std::to_string(entry.serverPort) + "/" + entry.dbname + ": " + error);
      continue;
    }
    copies.push_back(std::move(copy));
  }
  return copies;
}

}  // namespace vkadmin

// Stopping database work that runs on a worker, from another thread: the program closing, a
// newer check taking the place of an older one. The work's connections are registered with
// its TRunStop: those it opens through OpenPGConnection while a Scope of the stop lives on its
// thread, and the directory library's connectors it uses, by Add. Stop interrupts each of
// them (the server is asked to cancel the statement running and the connection is cut, so the
// work's calls fail at once instead of waiting for a server that may never answer) and every
// connection registered after it. A connect under way ends within its own timeout. Tools the
// work runs (psql, pg_dump) are registered by RunTool when their call carries the stop: Stop
// kills them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vkadmin/connect_types.h"

namespace lode::db {
class PgConnection;
}

namespace vkadmin {

class TRunStop {
 public:
  void Add(const std::shared_ptr<lode::db::PgConnection>& connection);
  void Add(const std::shared_ptr<wardlock::IVKConnectDB>& db);
  // A tool process the work has started: killed by Stop, at once when added after it.
  void AddProcess(pid_t pid);
  // Takes it out again before it is reaped, so that no kill reaches an id the system has given
  // to another process since; true when Stop has killed it.
  bool RemoveProcess(pid_t pid);
  void Stop();
  bool Stopped() const;

  // While it lives, the connections opened on this thread through OpenPGConnection register
  // with stop.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<TRunStop> stop);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<TRunStop> stop_;
    TRunStop* outer_;
  };
  // The stop of this thread's innermost Scope; null outside one.
  static TRunStop* Current();

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<lode::db::PgConnection>> connections_;
  std::vector<std::weak_ptr<wardlock::IVKConnectDB>> connectors_;
  std::vector<pid_t> processes_;
};

// Whether the work of stop (none: work that is never stopped) has been stopped.
inline bool Stopped(const TRunStop* stop) { return stop && stop->Stopped(); }

// The connected entries of list (IsConnectedEntry), each given a connection of its own to its
// database, for a worker's reads: the entry's own stays free for the window's calls. The
// connections are registered with stop and close with the copies. An entry whose connect
// fails is left out, with "server:port/database: reason" in failures.
TConnectArray ConnectCopies(const TConnectArray& list, TRunStop& stop, std::vector<std::string>& failures);

}  // namespace vkadmin

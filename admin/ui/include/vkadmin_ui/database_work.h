// Work of the windows on connected databases, run on a worker so that the windows keep
// answering whatever the servers do: one piece at a time, with the busy cursor shown until its
// outcome has landed on the windows' thread. The work may ask a question, which is put on the
// windows' thread while the work waits for the answer. Stop interrupts the connections the work
// uses (TRunStop) and answers its questions No; the outcome of stopped work is dropped.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <functional>
#include <memory>

#include "vkadmin/connect_types.h"

namespace vkadmin::ui {

class TDatabaseWork : public QObject {
  Q_OBJECT

 public:
  // What the work answers: run on the windows' thread once the work has ended.
  using Landing = std::function<void()>;
  class Run;
  using Work = std::function<Landing(Run& run)>;

  // How long the end of the object waits for stopped work (a connect under way ends only with
  // its own timeout); work still running then goes on alone.
  static constexpr int kStopWaitMs = 3000;

  explicit TDatabaseWork(QObject* parent);
  ~TDatabaseWork() override;

  // Starts work; false, and nothing started, while other work runs.
  bool Start(Work work);
  bool Running() const { return running_; }
  void Stop();
  // Waits for the work running, answering its questions, and delivers its outcome.
  void Wait();

  // What the work has of its runner, on the worker.
  class Run {
   public:
    // The connections of entries the work calls: interrupted by Stop.
    void Use(const std::shared_ptr<wardlock::IVKConnectDB>& db);
    void Use(const TConnectArray& list);
    // The answer of question, asked on the windows' thread (the busy cursor lifted meanwhile);
    // false without asking once the work is stopped.
    bool Ask(std::function<bool()> question);
    bool Stopped() const;

   private:
    friend class TDatabaseWork;
    struct State;
    Run(std::shared_ptr<State> state, QObject* owner) : state_(std::move(state)), owner_(owner) {}
    std::shared_ptr<State> state_;
    QObject* owner_;
  };

 private:
  void Finished();

  bool running_ = false;
  std::shared_ptr<Run::State> state_;
  QFutureWatcher<Landing> run_;
};

}  // namespace vkadmin::ui

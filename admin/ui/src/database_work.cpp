#include "vkadmin_ui/database_work.h"

#include <QApplication>
#include <QThread>
#include <QtConcurrent>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "vkadmin/run_stop.h"

namespace vkadmin::ui {

struct TDatabaseWork::Run::State {
  std::shared_ptr<TRunStop> stop = std::make_shared<TRunStop>();
  std::mutex mutex;
  // The questions put to the windows' thread and not yet answered.
  std::vector<std::shared_ptr<std::promise<bool>>> asked;

  // Takes a question out of the asked ones: false when Stop has answered it.
  bool Take(const std::shared_ptr<std::promise<bool>>& question) {
    std::lock_guard lock(mutex);
    return std::erase(asked, question) > 0;
  }
  void Stop() {
    stop->Stop();
    std::lock_guard lock(mutex);
    for (const auto& question : asked) question->set_value(false);
    asked.clear();
  }
};

void TDatabaseWork::Run::Use(const std::shared_ptr<wardlock::IVKConnectDB>& db) { state_->stop->Add(db); }

void TDatabaseWork::Run::Use(const TConnectArray& list) {
  for (const TConnectParams& entry : list) Use(entry.DB);
}

bool TDatabaseWork::Run::Stopped() const { return state_->stop->Stopped(); }

bool TDatabaseWork::Run::Ask(std::function<bool()> question) {
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = answer->get_future();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop->Stopped()) return false;
    state_->asked.push_back(answer);
  }
  QMetaObject::invokeMethod(
      owner_,
      [state = state_, answer, question = std::move(question)] {
        if (!state->Take(answer)) return;
        QApplication::restoreOverrideCursor();
        bool yes = false;
        try {
          yes = question();
        } catch (...) {}
        // Stopped while asking (the program closed): the cursor was given back already.
        if (!state->stop->Stopped()) QApplication::setOverrideCursor(Qt::BusyCursor);
        answer->set_value(yes);
      },
      Qt::QueuedConnection);
  return answered.get();
}

TDatabaseWork::TDatabaseWork(QObject* parent) : QObject(parent) {
  connect(&run_, &QFutureWatcher<Landing>::finished, this, &TDatabaseWork::Finished);
}

TDatabaseWork::~TDatabaseWork() {
  Stop();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  while (run_.isRunning() && std::chrono::steady_clock::now() < end) QThread::msleep(5);
}

bool TDatabaseWork::Start(Work work) {
  if (running_) return false;
  running_ = true;
  state_ = std::make_shared<Run::State>();
  QApplication::setOverrideCursor(Qt::BusyCursor);
  run_.setFuture(QtConcurrent::run([state = state_, owner = static_cast<QObject*>(this), work = std::move(work)] {
    Run run(state, owner);
    TRunStop::Scope scope(state->stop);
    try {
      return work(run);
    } catch (...) {
      return Landing();  // the work reports its own failures; one it let escape lands nothing
    }
  }));
  return true;
}

void TDatabaseWork::Finished() {
  if (!running_) return;
  running_ = false;
  QApplication::restoreOverrideCursor();
  const bool stopped = state_->stop->Stopped();
  if (stopped || run_.future().resultCount() == 0) return;
  const Landing landing = run_.result();
  if (landing) landing();
}

void TDatabaseWork::Stop() {
  if (!state_) return;
  state_->Stop();
  // The outcome will be dropped: the windows are given back at once.
  if (running_) {
    running_ = false;
    QApplication::restoreOverrideCursor();
  }
}

void TDatabaseWork::Wait() {
  // Only the work's own events: its questions and its end.
  while (running_) {
    QCoreApplication::sendPostedEvents(this);
    if (run_.isFinished())
      QCoreApplication::sendPostedEvents(&run_);
    else
      QThread::msleep(1);
  }
}

}  // namespace vkadmin::ui

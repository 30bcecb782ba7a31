#include "vkadmin_ui/cache_load.h"

#include <QCoreApplication>
#include <QThread>
#include <QWidget>
#include <QtConcurrent>
#include <chrono>
#include <exception>

#include "vkadmin/settings_db.h"

namespace vkadmin::ui {

TCacheLoad::TCacheLoad(QWidget* busy, QObject* parent) : QObject(parent), busy_(busy) {
  busy_->setVisible(false);
  connect(&run_, &QFutureWatcher<std::string>::finished, this, &TCacheLoad::Finished);
}

TCacheLoad::~TCacheLoad() {
  Stop();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  while (run_.isRunning() && std::chrono::steady_clock::now() < end) QThread::msleep(5);
}

void TCacheLoad::Start(const std::string& settingsPath, Read read, Done done) {
  Request request{settingsPath, std::move(read), std::move(done)};
  // Two reads would empty and fill the same cache tables at once.
  if (running_) {
    next_ = std::move(request);
    return;
  }
  Run(std::move(request));
}

void TCacheLoad::Run(Request request) {
  running_ = true;
  busy_->setVisible(true);
  done_ = std::move(request.done);
  stop_ = std::make_shared<TRunStop>();
  run_.setFuture(
      QtConcurrent::run([path = std::move(request.settingsPath), read = std::move(request.read), stop = stop_] {
        try {
          TRunStop::Scope scope(stop);
          // The window's own cache connection belongs to its thread.
          read(TsqliteMForm(path).Open(), *stop);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
        return std::string();
      }));
}

void TCacheLoad::Finished() {
  const std::string error = run_.future().resultCount() > 0 ? run_.result() : std::string();
  Done done = std::move(done_);
  done_ = nullptr;
  // A stopped read's outcome is nobody's; a request kept meanwhile came after the stop.
  const bool stopped = stop_ && stop_->Stopped();
  if (next_) {
    // A newer request was made meanwhile: this outcome is stale.
    Request next = std::move(*next_);
    next_.reset();
    Run(std::move(next));
    return;
  }
  running_ = false;
  busy_->setVisible(false);
  if (done && !stopped) done(error);
}

void TCacheLoad::Stop() {
  next_.reset();
  if (stop_) stop_->Stop();
}

void TCacheLoad::Wait() {
  while (running_) {
    run_.waitForFinished();
    QCoreApplication::sendPostedEvents(&run_);
  }
}

}  // namespace vkadmin::ui

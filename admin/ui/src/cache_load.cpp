#include "vkadmin_ui/cache_load.h"

#include <QCoreApplication>
#include <QWidget>
#include <QtConcurrent>
#include <exception>

#include "vkadmin/settings_db.h"

namespace vkadmin::ui {

TCacheLoad::TCacheLoad(QWidget* busy, QObject* parent) : QObject(parent), busy_(busy) {
  busy_->setVisible(false);
  connect(&run_, &QFutureWatcher<std::string>::finished, this, &TCacheLoad::Finished);
}

TCacheLoad::~TCacheLoad() { run_.waitForFinished(); }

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
  run_.setFuture(QtConcurrent::run([path = std::move(request.settingsPath), read = std::move(request.read)] {
    try {
      // The window's own cache connection belongs to its thread.
      read(TsqliteMForm(path).Open());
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
  if (next_) {
    // A newer request was made meanwhile: this outcome is stale.
    Request next = std::move(*next_);
    next_.reset();
    Run(std::move(next));
    return;
  }
  running_ = false;
  busy_->setVisible(false);
  if (done) done(error);
}

void TCacheLoad::Wait() {
  while (running_) {
    run_.waitForFinished();
    QCoreApplication::sendPostedEvents(&run_);
  }
}

}  // namespace vkadmin::ui

// A read of the connected databases into Settings.db's cache, on a worker with a connection of
// its own, while a busy mark shows. One read at a time: a request made while one runs waits
// for it and replaces it, so only the newest request's outcome is shown.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vkadmin/run_stop.h"
#include "vkadmin/user_admin.h"

class QWidget;

namespace vkadmin::ui {

class TCacheLoad : public QObject {
  Q_OBJECT

 public:
  // The read, on the worker; what it throws becomes the outcome's error text. The connections
  // it opens (OpenPGConnection) or registers with stop end when the read is stopped.
  using Read = std::function<void(const SettingsDB&, TRunStop& stop)>;
  // The outcome, on the UI thread: an empty text on success.
  using Done = std::function<void(const std::string& error)>;

  // How long the end of the object waits for a stopped read (a connect under way ends only
  // with its own timeout); a read still running then goes on alone and its outcome is lost.
  static constexpr int kStopWaitMs = 3000;

  // busy is shown while a read runs.
  TCacheLoad(QWidget* busy, QObject* parent);
  // A read still running writes Settings.db, which the window's owner may remove once the
  // window is gone: it is stopped and waited for (kStopWaitMs at most). A request still
  // waiting is dropped.
  ~TCacheLoad() override;

  void Start(const std::string& settingsPath, Read read, Done done);
  bool Running() const { return running_; }
  // Waits for the reads started or waiting and delivers the outcome.
  void Wait();
  // Stops the read running (its outcome is dropped) and drops the one waiting.
  void Stop();

 private:
  struct Request {
    std::string settingsPath;
    Read read;
    Done done;
  };
  void Run(Request request);
  void Finished();

  QWidget* busy_;
  bool running_ = false;
  QFutureWatcher<std::string> run_;
  std::shared_ptr<TRunStop> stop_;
  Done done_;
  std::optional<Request> next_;
};

}  // namespace vkadmin::ui

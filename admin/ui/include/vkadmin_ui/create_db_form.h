// The database creation dialog: the connection frame, the method and the run's log. The run
// goes on a worker; its lines reach the memo and the main log on the UI thread.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

#include "vkadmin/connect_types.h"
#include "vkadmin/example_users.h"
#include "vkadmin/run_stop.h"
#include "vkadmin_ui/prompter.h"

class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace vkadmin::ui {

class TfrmBase;
class TconnectionFrame;
class TfrmExamplePasswords;

class TcreateDBForm : public QDialog {
  Q_OBJECT

 public:
  TcreateDBForm(TfrmBase& main, QWidget* parent = nullptr);
  // A run still going holds this window and its main window: waited for. Rights checks are
  // interrupted; one still connecting ends within its connect timeout.
  ~TcreateDBForm() override;

  // Shown modally: "Пустая актуальная база" checked, the memo cleared, "Создать" disabled.
  void Show();
  TconnectionFrame* Frame() const { return frame_; }
  // The rights check, whether the typed login may create databases on the server, once the
  // input has rested for kRightsDelayMs or its field is left. It runs on a worker of the
  // dialog's own, never on the workers that connects use, with the busy bar shown. A newer
  // check supersedes the older: the older is interrupted (its answer dropped, its connection
  // cut), and while kMaxRightsChecks of them are still ending only the newest waits, to start
  // once one has ended; the ones it replaced never start. "Создать" follows the newest check:
  // disabled from its start, enabled only when it finds the rights.
  static constexpr int kRightsDelayMs = 500;
  static constexpr int kMaxRightsChecks = 2;
  void ScheduleRightsCheck();
  // Starts a pending check at once and waits for the newest one's answer.
  void WaitForRightsCheck();
  bool RightsCheckRunning() const { return rights_.isRunning() || pendingRights_.has_value(); }
  // The checks started so far (a superseded one that never started is not counted).
  int RightsChecksStarted() const { return rightsChecksStarted_; }
  // Waits for a running creation and delivers its outcome.
  void WaitForRun();
  TfrmExamplePasswords* PasswordsWindow() const { return passwords_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void EWriteLogMsg(const std::string& msg);
  void StartRightsCheck();
  void LaunchRightsCheck(const TConnectParams& params);
  // A check's worker has ended: the one waiting may start.
  void RightsCheckEnded();
  void RightsChecked();
  void Create();
  void RunFinished();

  TfrmBase& main_;
  TconnectionFrame* frame_ = nullptr;
  QRadioButton* rb49_ = nullptr;
  QRadioButton* rbCurrent_ = nullptr;
  QRadioButton* rbExample_ = nullptr;
  QRadioButton* rbDump_ = nullptr;
  QPlainTextEdit* meDBCreateLog_ = nullptr;
  QProgressBar* busy_ = nullptr;
  QPushButton* create_ = nullptr;
  QFutureWatcher<std::pair<TConResult, std::optional<TConnectParams>>> run_;
  QTimer rightsTimer_;
  QThreadPool rightsPool_;
  int rightsRunning_ = 0;  // the checks' workers not yet ended, superseded ones included
  std::optional<TConnectParams> pendingRights_;  // the newest check, waiting for a worker
  std::shared_ptr<TRunStop> rightsStop_;  // the newest check's, interrupted when it is superseded
  QFutureWatcher<TConResult> rights_;  // the newest check's answer
  std::string rightsLogin_;  // the login of the current check
  std::string rightsServer_;  // and its server
  int rightsChecksStarted_ = 0;
  // The example run's logins and passwords, until the window shows them once.
  std::shared_ptr<std::vector<TExampleUser>> exampleUsers_;
  TfrmExamplePasswords* passwords_ = nullptr;
};

}  // namespace vkadmin::ui

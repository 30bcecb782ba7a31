// The database creation dialog: the connection frame, the method and the run's log. The run
// goes on a worker; its lines reach the memo and the main log on the UI thread.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

#include "vkadmin/connect_types.h"
#include "vkadmin/example_users.h"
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
  // A run still going holds this window and its main window: waited for. A rights check holds
  // nothing of the window and may end on its own.
  ~TcreateDBForm() override { run_.waitForFinished(); }

  // Shown modally: "Пустая актуальная база" checked, the memo cleared, "Создать" disabled.
  void Show();
  TconnectionFrame* Frame() const { return frame_; }
  // The rights check, whether the typed login may create databases on the server, once the
  // input has rested for kRightsDelayMs or its field is left. It runs on a worker, with the
  // busy bar shown; a newer check drops the answer of an older one.
  static constexpr int kRightsDelayMs = 500;
  void ScheduleRightsCheck();
  // Starts a pending check at once and waits for the current one's answer.
  void WaitForRightsCheck();
  bool RightsCheckRunning() const { return rights_.isRunning(); }
  int RightsChecksStarted() const { return rightsChecksStarted_; }
  // Waits for a running creation and delivers its outcome.
  void WaitForRun();
  TfrmExamplePasswords* PasswordsWindow() const { return passwords_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void EWriteLogMsg(const std::string& msg);
  void StartRightsCheck();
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
  QFutureWatcher<TConResult> rights_;
  std::string rightsLogin_;  // the login of the current check
  int rightsChecksStarted_ = 0;
  // The example run's logins and passwords, until the window shows them once.
  std::shared_ptr<std::vector<TExampleUser>> exampleUsers_;
  TfrmExamplePasswords* passwords_ = nullptr;
};

}  // namespace vkadmin::ui

// The database creation dialog: the connection frame, the method and the run's log. The run
// goes on a worker; its lines reach the memo and the main log on the UI thread.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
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
  // A run still going holds this window and its main window: waited for.
  ~TcreateDBForm() override { run_.waitForFinished(); }

  // Shown modally: "Пустая актуальная база" checked, the memo cleared, "Создать" disabled.
  void Show();
  TconnectionFrame* Frame() const { return frame_; }
  // The key-up rights check: may the typed login create databases on the server.
  void CheckRightsOnKeyUp();
  // Waits for a running creation and delivers its outcome.
  void WaitForRun();
  TfrmExamplePasswords* PasswordsWindow() const { return passwords_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void EWriteLogMsg(const std::string& msg);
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
  // The example run's logins and passwords, until the window shows them once.
  std::shared_ptr<std::vector<TExampleUser>> exampleUsers_;
  TfrmExamplePasswords* passwords_ = nullptr;
};

}  // namespace vkadmin::ui

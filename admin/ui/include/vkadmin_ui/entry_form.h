// The server entry dialog with its connection frame, and the password prompt of entries
// stored without a password.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QWidget>
#include <string>

#include "vkadmin/connect_types.h"
#include "vkadmin_ui/prompter.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace vkadmin::ui {

class TfrmBase;

class TconnectionFrame : public QWidget {
  Q_OBJECT

 public:
  explicit TconnectionFrame(QWidget* parent = nullptr);

  QString ServerAddress() const;
  QString Port() const;
  int PortInt() const;
  QString DBName() const;
  QString Username() const;
  QString Password() const;
  // The password counts only when it is to be stored.
  bool IsEditsNotEmpty(bool withPassword = true) const;
  TConnectParams GetConnectParams() const;
  void SetConnectParams(const TConnectParams& params);
  void Clear();
  QString GetInputHash() const;
  void SetServerGroupTitle(const QString& title, const QString& serverLabel);

 private:
  QGroupBox* server_ = nullptr;
  QLabel* serverLabel_ = nullptr;
  QLineEdit* edServerAddress_ = nullptr;
  QSpinBox* sbPort_ = nullptr;
  QLineEdit* edDBName_ = nullptr;
  QLineEdit* edUsername_ = nullptr;
  QLineEdit* edPassword_ = nullptr;
};

// What a test of the inputs found, on its worker.
struct EntryTestOutcome {
  bool reachable = false;
  std::string pingLog;
  bool connected = false;
  std::string error;
};

class TfrmEDForm : public QDialog {
  Q_OBJECT

 public:
  TfrmEDForm(TfrmBase& main, Prompter& prompter, QWidget* parent = nullptr);
  // A run still going holds this window and its main window, a store the entries' store:
  // waited for.
  ~TfrmEDForm() override {
    test_.waitForFinished();
    store_.waitForFinished();
  }

  void SetIsEdit(const TConnectParams* entry, bool edit);
  TConnectParams GetConnectParams() const;
  void Clear();
  TconnectionFrame* Frame() const { return frame_; }
  // Waits for a running test and delivers its outcome.
  void WaitForTest();
  // Whether an entry is being stored (its schema version read by connecting).
  bool Storing() const { return store_.isRunning(); }
  // Waits for a running store and delivers its outcome.
  void WaitForStore();

 protected:
  void done(int result) override;

 private:
  void sbTestConnectionClick();
  void TestFinished();
  void sbEditClick();
  void StoreFinished();

  TfrmBase& main_;
  Prompter& prompter_;
  TconnectionFrame* frame_ = nullptr;
  QCheckBox* savePassword_ = nullptr;
  QPushButton* sbTestConnection_ = nullptr;
  QPushButton* sbEdit_ = nullptr;
  bool isEdit_ = false;
  int32_t editId_ = 0;
  QString editHash_;
  TConnectParams testing_;
  QFutureWatcher<EntryTestOutcome> test_;
  // The store on its worker: the entry's id, 0 when it failed. An edit that stores no change
  // never runs one.
  QFutureWatcher<int32_t> store_;
  bool storeEdit_ = false;
  // Closed meanwhile: the store's outcome refreshes the list only.
  bool storeLeft_ = false;
};

class TfmxDBPasswordForm : public QDialog {
  Q_OBJECT

 public:
  TfmxDBPasswordForm(TfrmBase& main, QWidget* parent = nullptr);
  // Asks for the password of a row's entry, modally; "Применить" connects with it.
  void Ask(int row);
  int ARow = -1;

 private:
  void Apply();
  TfrmBase& main_;
  QLineEdit* edPassword_ = nullptr;
};

}  // namespace vkadmin::ui

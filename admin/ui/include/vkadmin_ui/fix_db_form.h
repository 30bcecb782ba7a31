// The repair dialog: the chosen repair procedures run on one database entry. The run goes
// on a worker; its log lines reach the memo on the UI thread.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <string>

#include "vkadmin/connect_types.h"

class QCheckBox;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace vkadmin::ui {

class TfrmFixDB : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmFixDB(QWidget* parent = nullptr);
  // A run still going holds this window: waited for.
  ~TfrmFixDB() override { run_.waitForFinished(); }

  // Keeps the entry; every procedure unticked, the memo cleared; shown.
  void ShowForm(const TConnectParams& AConParams);
  // Waits for a running repair and delivers its outcome.
  void WaitForRun();

 private:
  void SelectAll();
  void Fix();
  void AddLogLine(const std::string& line);
  void SetRunning(bool running);

  TConnectParams entry_;
  QListWidget* lbFix_ = nullptr;
  QPlainTextEdit* meFixDBProtocol_ = nullptr;
  QCheckBox* cbShowOnly_ = nullptr;
  QPushButton* selectAll_ = nullptr;
  QPushButton* fix_ = nullptr;
  QProgressBar* busy_ = nullptr;
  QFutureWatcher<void> run_;
};

}  // namespace vkadmin::ui

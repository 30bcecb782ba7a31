// The dump dialog: a dump of the selected database into a file, or its restore from one.
// The run goes on a worker; the dialog shows its busy bar and takes no clicks meanwhile.
// Closing the dialog or the program while it runs asks whether to stop it: stopped, its tool
// is killed (pg_dump's file removed, psql's transaction rolled back); not stopped, the dialog
// and the program stay.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <memory>
#include <string>

#include "vkadmin/connect_types.h"
#include "vkadmin_ui/prompter.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace vkadmin {
class TRunStop;
}

namespace vkadmin::ui {

class TfrmBase;

enum class TVKModeType { mtNone, mtCreateDump, mtRestoreDump };

class TfrmBackupRestore : public QDialog {
  Q_OBJECT

 public:
  TfrmBackupRestore(TfrmBase& main, Prompter& prompter, FileDialogs& files, QWidget* parent = nullptr);
  // A run still going is stopped and waited for as EndRun does.
  ~TfrmBackupRestore() override;

  void CreateDump(const TConnectParams& entry);
  void RestoryDump(bool visible, const TConnectParams& entry);
  TVKModeType Mode() const { return mode_; }
  // Waits for a running dump or restore and delivers its outcome.
  void WaitForRun();
  // Whether the program may close: yes without a run; with one, once the user has said to stop
  // it and it is stopped.
  bool StopRunToClose();
  // Escape and the window's close button: while a run is under way, only once it is stopped.
  void reject() override;

 private:
  void Prepare(TVKModeType mode, const TConnectParams& entry, const char* caption, const char* button);
  void Browse();
  void Execute();
  void RunFinished();
  // Asks whether to stop the run under way; on Yes stops it as StopRun does. False on No.
  bool AskToStopRun();
  // Stops the run under way (its tool killed) and waits for its end at most
  // TDatabaseWork::kStopWaitMs; a run that has not ended by then (a connect ends within its own
  // timeout) goes on alone and holds nothing of the windows. True when no run is left.
  bool EndRun();
  // EndRun, and the outcome of the run ended delivered.
  void StopRun();

  TfrmBase& main_;
  Prompter& prompter_;
  FileDialogs& files_;
  TVKModeType mode_ = TVKModeType::mtNone;
  TConnectParams entry_;
  QLabel* dbInfo_ = nullptr;
  QLineEdit* edDumpPath_ = nullptr;
  QToolButton* browse_ = nullptr;
  QPushButton* execute_ = nullptr;
  QProgressBar* busy_ = nullptr;
  QFutureWatcher<std::pair<int, std::string>> run_;
  std::shared_ptr<TRunStop> stop_;  // the run's
};

}  // namespace vkadmin::ui

// The dump dialog: a dump of the selected database into a file, or its restore from one.
// The run goes on a worker; the dialog shows its busy bar and takes no clicks meanwhile.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <string>

#include "vkadmin/connect_types.h"
#include "vkadmin_ui/prompter.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace vkadmin::ui {

class TfrmBase;

enum class TVKModeType { mtNone, mtCreateDump, mtRestoreDump };

class TfrmBackupRestore : public QDialog {
  Q_OBJECT

 public:
  TfrmBackupRestore(TfrmBase& main, Prompter& prompter, FileDialogs& files, QWidget* parent = nullptr);
  // A run still going holds this window and its main window: waited for.
  ~TfrmBackupRestore() override { run_.waitForFinished(); }

  void CreateDump(const TConnectParams& entry);
  void RestoryDump(bool visible, const TConnectParams& entry);
  TVKModeType Mode() const { return mode_; }
  // Waits for a running dump or restore and delivers its outcome.
  void WaitForRun();

 private:
  void Prepare(TVKModeType mode, const TConnectParams& entry, const char* caption, const char* button);
  void Browse();
  void Execute();
  void RunFinished();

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
};

}  // namespace vkadmin::ui

// The schema-update dialog: the selected connected databases migrated to the current
// version one after another. The run goes on a worker; its protocol lines, the busy
// indicator and the version cells reach the dialog on the UI thread.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <string>
#include <vector>

#include "vkadmin/connect_types.h"
#include "vkadmin_ui/prompter.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace vkadmin::ui {

class TfrmBase;

class TfrmUpdateDBVer : public QDialog {
  Q_OBJECT

 public:
  TfrmUpdateDBVer(TfrmBase& main, Prompter& prompter, FileDialogs& files, QWidget* parent = nullptr);
  // A run still going holds this window and its main window: waited for.
  ~TfrmUpdateDBVer() override { run_.waitForFinished(); }

  // "Обновить" enabled, the list filled with the selected connected databases, shown.
  void Open();
  // The last stage-2 result of the run.
  const TConResult& dbInfo() const { return dbInfo_; }
  // Waits for a running update and delivers its outcome.
  void WaitForRun();

 signals:
  // A run ended, however it ended, once its outcome is shown.
  void runEnded();

 private:
  // How a run ended: the stage that failed (0: none), the databases updated, the last
  // stage-2 result.
  struct RunOutcome {
    int failedStage = 0;
    int processed = 0;
    TConResult dbInfo;
  };
  void FillList();
  void AddProtocolLine(const std::string& line);
  void SetProgress(bool running);
  void Update();
  void RunFinished();
  // A migrated database's version, in the list and in the main window's entry.
  void ShowVersion(int row, int32_t id, int32_t version);
  void ProtocolMenu(const QPoint& at);

  TfrmBase& main_;
  Prompter& prompter_;
  FileDialogs& files_;
  TConResult dbInfo_;
  QTableWidget* sgUpdateList_ = nullptr;
  QPlainTextEdit* meProtocol_ = nullptr;
  QProgressBar* busy_ = nullptr;
  QLabel* lbWait_ = nullptr;
  QPushButton* update_ = nullptr;
  // A migration reached the current version in this opening: "Обновить" stays off.
  bool migrated_ = false;
  // The entries whose migration the run has begun, by id: their users are read again at its end.
  std::vector<int32_t> changed_;
  QFutureWatcher<RunOutcome> run_;
};

}  // namespace vkadmin::ui

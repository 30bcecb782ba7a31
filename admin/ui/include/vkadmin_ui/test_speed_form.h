// The speed test of one entry's server: n trivial queries on a worker, their times in the memo.
#pragma once

#include <QDialog>
#include <QFutureWatcher>

#include "vkadmin/connect_types.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace vkadmin::ui {

class TTestSpeedDB : public QDialog {
  Q_OBJECT

 public:
  explicit TTestSpeedDB(QWidget* parent = nullptr);
  // A run still going holds this window and its main window: waited for.
  ~TTestSpeedDB() override { run_.waitForFinished(); }
  void SetIsTest(const TConnectParams& entry);
  void LinesAdd(const QString& line);
  void WaitForRun();

 private:
  void Check();

  TConnectParams entry_;
  QSpinBox* count_ = nullptr;
  QPlainTextEdit* memo_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* percent_ = nullptr;
  QPushButton* check_ = nullptr;
  QFutureWatcher<void> run_;
};

}  // namespace vkadmin::ui

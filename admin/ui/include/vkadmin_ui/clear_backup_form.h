// The backup tables ("backup_...") of one database, emptied as ticked in one statement.
#pragma once

#include <QDialog>

#include "vkadmin/connect_types.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace vkadmin::ui {

class TfrmBase;
class Prompter;

class TfrmClearBackupData : public QDialog {
  Q_OBJECT

 public:
  TfrmClearBackupData(TfrmBase& main, Prompter& prompter, QWidget* parent = nullptr);
  // Lists the entry's backup tables and shows the dialog.
  void RunClearBD(const TConnectParams& AConParams);

 private:
  void UpdateClearButton();
  void SelectAll();
  void Clear();

  TfrmBase& main_;
  Prompter& prompter_;
  TConnectParams entry_;
  QLabel* lbTables_ = nullptr;
  QListWidget* lbTablesList_ = nullptr;
  QPushButton* sbClear_ = nullptr;
};

}  // namespace vkadmin::ui

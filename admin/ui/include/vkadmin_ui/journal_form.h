// The event journal of the connected databases: read into Settings.db's cache on every show
// and refresh, shown page by page, filtered, rolled back row by row, its depth set, older
// events deleted and the cache exported.
#pragma once

#include <QDialog>

#include "vkadmin/journal_model.h"
#include "vkadmin_ui/prompter.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTableWidget;
class QTimeEdit;

namespace vkadmin::ui {

class TfrmBase;
class TPageBar;
class TCacheLoad;

class TfrmJournal : public QDialog {
  Q_OBJECT

 public:
  TfrmJournal(TfrmBase& main, Prompter& prompter, FileDialogs& files, QWidget* parent = nullptr);

  // Empties the cache and reads every connected database on a worker, over connections of its
  // own, then shows page 1; keepLists: a refresh; readDepth: the rollback depth is read too.
  void LoadJournals(bool keepLists, bool readDepth = false);
  bool Loading() const;
  // Waits for the reads started so far and shows their outcome.
  void WaitForLoad();
  // Stops a read under way (the window or the program closes): the server's statement is
  // cancelled and the outcome dropped.
  void StopLoad();
  void UpdateJournalsData();
  void LoadJournalsFromCache();
  // Opens the grid's pop-up menu as a right click on the current row does.
  void OpenPopup();

 protected:
  void showEvent(QShowEvent* event) override;
  // However the window goes (its close box, Escape), its read goes with it.
  void done(int result) override;

 private:
  void sbtnShowClick();
  void Paint();
  void miJournalRollbackClick();
  void bSetRollbacksCountClick();
  void sbtnDeleteOlderClick();
  void ExportReport();
  TJournalOptions Options() const;
  TJournalRow RowAt(int row) const;

  TfrmBase& main_;
  Prompter& prompter_;
  FileDialogs& files_;
  TJournalLists lists_;
  // The count of the last page switch, reused while the cache is unchanged.
  TCountMemo countMemo_;
  bool highlightRevertible_ = false;
  TPageBar* pages_ = nullptr;
  TCacheLoad* load_ = nullptr;
  QTableWidget* sgJournal_ = nullptr;
  QComboBox* cbCategories_ = nullptr;
  QCheckBox* chbDisplayRollbacks_ = nullptr;
  QCheckBox* chInsert_ = nullptr;
  QCheckBox* chUpdate_ = nullptr;
  QCheckBox* chDelete_ = nullptr;
  QCheckBox* chApprove_ = nullptr;
  QCheckBox* chWithdraw_ = nullptr;
  QCheckBox* cbDate_ = nullptr;
  QDateEdit* deFrom_ = nullptr;
  QTimeEdit* teFrom_ = nullptr;
  QDateEdit* deTo_ = nullptr;
  QTimeEdit* teTo_ = nullptr;
  QCheckBox* cbProject_ = nullptr;
  QComboBox* cProject_ = nullptr;
  QCheckBox* cbUser_ = nullptr;
  QComboBox* cUser_ = nullptr;
  QCheckBox* cbObjName_ = nullptr;
  QLineEdit* edObjName_ = nullptr;
  QSpinBox* seRollbacks_ = nullptr;
  QDateEdit* deDeleteOlder_ = nullptr;
  QAction* miRollback_ = nullptr;
};

}  // namespace vkadmin::ui

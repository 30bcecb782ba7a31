// The session protocol of the connected databases: read into Settings.db's cache on every
// show and refresh, shown page by page, filtered, deleted when older than a date, exported.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "vkadmin/protocol_model.h"
#include "vkadmin_ui/prompter.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QTableWidget;
class QTimeEdit;

namespace vkadmin::ui {

class TfrmBase;
class TPageBar;
class TCacheLoad;

class TfrmProtocol : public QDialog {
  Q_OBJECT

 public:
  TfrmProtocol(TfrmBase& main, Prompter& prompter, FileDialogs& files, QWidget* parent = nullptr);

  void UpdateProtocolsData();
  void LoadProtocolsFromCache();
  // Empties the cache and reads every connected database again on a worker, then shows the
  // page (the first one when firstPage).
  void Reload(bool firstPage);
  bool Loading() const;
  // Waits for the reads started so far and shows their outcome.
  void WaitForLoad();
  // Stops a read under way (the window or the program closes): the server's statement is
  // cancelled and the outcome dropped.
  void StopLoad();
  void ExportReport();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // However the window goes (its close box, Escape), its read goes with it.
  void done(int result) override;

 private:
  void sbDeleteClick();
  TProtocolOptions Options() const;

  TfrmBase& main_;
  Prompter& prompter_;
  FileDialogs& files_;
  TPageBar* pages_ = nullptr;
  TCacheLoad* load_ = nullptr;
  // The cache's users and projects, read with it, for the filter boxes.
  std::vector<std::string> users_;
  std::vector<std::string> projects_;
  QTableWidget* sgProtocol_ = nullptr;
  QCheckBox* cbFilterProject_ = nullptr;
  QComboBox* cFilterProject_ = nullptr;
  QCheckBox* cbFilterName_ = nullptr;
  QComboBox* cFilterName_ = nullptr;
  QCheckBox* cbFilterDate_ = nullptr;
  QDateEdit* deFrom_ = nullptr;
  QTimeEdit* teFrom_ = nullptr;
  QDateEdit* deBefore_ = nullptr;
  QTimeEdit* teBefore_ = nullptr;
  QDateEdit* deDeleteOlder_ = nullptr;
};

// An OLE date (days since 1899-12-30) of a date, and of a time of day as a fraction.
double OleDate(const QDate& date);
double OleTime(const QTime& time);

}  // namespace vkadmin::ui

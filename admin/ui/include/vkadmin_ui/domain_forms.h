// The directory's windows: what the start learnt of the domain (TADForm), and the user
// dialog's search frame, which looks people up and hands a picked one to the dialog.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "vkadmin/domain.h"
#include "vkadmin_ui/prompter.h"

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;

namespace vkadmin::ui {

// "Информация из Active Directory": placeholders until the start fills the fields.
class TADForm : public QDialog {
  Q_OBJECT

 public:
  explicit TADForm(QWidget* parent = nullptr);
  void LineADD(const std::string& text);
  // The fields the directory gave (the empty ones keep their placeholders) and the lines.
  void Fill(const TDomainInformation& information);

 private:
  QLineEdit* Field(const char* name, const char* placeholder, const char* label);

  QPlainTextEdit* meInformation_ = nullptr;
};

// The outcome of one search or pick, made on a worker.
struct TDomainLookup {
  bool pick = false;
  TDomainSearchResult search;
  TDomainPick picked;
  std::vector<std::string> infoLines;  // for the information sink, in order
};

// The frame's search and pick run on a worker, one at a time; the information lines reach
// the sink and the picked person the dialog on the UI thread.
class TfrmADUserSearch : public QWidget {
  Q_OBJECT

 public:
  using Directory = std::function<std::shared_ptr<wardlock::IVKDirectory>()>;
  TfrmADUserSearch(Prompter& prompter, QWidget* parent = nullptr);
  ~TfrmADUserSearch() override;

  // The directory's path (GlobalLDAP), how to get a directory object, and the information sink.
  void SetDirectory(const std::string& path, Directory directory);
  void SetEventInfo(std::function<void(const std::string&)> info) { eventInfo_ = std::move(info); }
  // Waits for a running search or pick and delivers its outcome.
  void WaitForLookup();
  // A running search or pick answers for the dialog's previous user: its outcome is dropped.
  void DropRunningLookup() { ++generation_; }

 signals:
  void UserPicked(const vkadmin::TDomainPick& pick);

 private:
  void Search();
  void Pick(QListWidgetItem* item);
  void Start(bool pick, const std::string& text);
  void Finished();

  Prompter& prompter_;
  std::string path_;
  Directory directory_;
  std::function<void(const std::string&)> eventInfo_;
  QLineEdit* edDomainFilter_ = nullptr;
  QPushButton* sbSearch_ = nullptr;
  QListWidget* lstDomainUser_ = nullptr;
  QFutureWatcher<TDomainLookup> lookup_;
  int generation_ = 0;  // of the dialog's user the running lookup serves
  int lookupGeneration_ = 0;
};

}  // namespace vkadmin::ui

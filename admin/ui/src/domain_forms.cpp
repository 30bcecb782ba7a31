/*
 * Builds two Active Directory views: a modal read-only card showing one person's directory details
 * plus a free-text log, and an embedded search panel that lists matching accounts and reports the
 * one picked. The panel runs each lookup on a worker through QtConcurrent and a QFutureWatcher,
 * and Finished handles the result back on the UI thread, restoring the cursor and re-enabling the
 * panel. Each lookup carries the generation seen when it started, and Finished drops a result
 * whose generation no longer matches. SetDirectory must come before Search or Pick, because
 * without a directory factory nothing starts.
 */
#include "vkadmin_ui/domain_forms.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace vkadmin::ui {

namespace {

// Converts a UTF-8 std::string to QString; T does the same for the UTF-8 literals in this file.
QString Q(const std::string& s) { return QString::fromStdString(s); }
QString T(const char* s) { return QString::fromUtf8(s); }

}  // namespace

TADForm::TADForm(QWidget* parent) : QDialog(parent) {
  setObjectName("ADForm");
  setWindowTitle(T("Информация из Active Directory"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout();
  layout->addLayout(form);
  // Each row pairs an object name with its initial text and label; Fill finds the edits by these
  // same object names, so a name changed here must change there too.
  const struct {
    const char* name;
    const char* placeholder;
    const char* label;
  } fields[] = {{"edFIO", "ФИО не определено", "ФИО:"},
                {"edLogin", "Логин не определён", "Логин:"},
                {"edPhone", "Телефон не определён", "Телефон:"},
                {"edJob", "Должность не определена", "Должность:"},
                {"edLocation", "Местоположение не определено", "Местоположение:"},
                {"edEmail", "Электронная почта не определена", "Электронная почта:"},
                {"edCompany", "Компания не определена", "Компания:"},
                {"edDep", "Подразделение не определено", "Подразделение:"}};
  for (const auto& f : fields) {
    // The placeholder text is set as the edit's actual text, so a field Fill leaves alone still
    // shows the "not determined" wording.
    auto* edit = new QLineEdit(T(f.placeholder), this);
    edit->setObjectName(f.name);
    edit->setReadOnly(true);
    form->addRow(T(f.label), edit);
  }
  meInformation_ = new QPlainTextEdit(this);
  meInformation_->setObjectName("meInformation");
  meInformation_->setReadOnly(true);
  meInformation_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(meInformation_);
}

void TADForm::LineADD(const std::string& text) { meInformation_->appendPlainText(Q(text)); }

// Lines are appended after any already in the log, and only non-empty values replace a field's
// text, so an empty value keeps the initial wording.
void TADForm::Fill(const TDomainInformation& d) {
  for (const std::string& line : d.adFormLines) LineADD(line);
  const std::pair<const char*, const std::string*> values[] = {
      {"edFIO", &d.FIO},     {"edLogin", &d.UserLogin}, {"edEmail", &d.EMail}, {"edPhone", &d.Phone},
      {"edCompany", &d.Org}, {"edJob", &d.Job},         {"edDep", &d.Dep},     {"edLocation", &d.Location}};
  // findChild depends on every name in this table matching a name given in the constructor's
  // table.
  for (const auto& [name, value] : values)
    if (!value->empty()) findChild<QLineEdit*>(name)->setText(Q(*value));
}

TfrmADUserSearch::TfrmADUserSearch(Prompter& prompter, QWidget* parent) : QWidget(parent), prompter_(prompter) {
  setObjectName("frmADUserSearch1");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout();
  row->addWidget(new QLabel(T("Логин/email:"), this));
  edDomainFilter_ = new QLineEdit(this);
  edDomainFilter_->setObjectName("edDomainFilter");
  row->addWidget(edDomainFilter_);
  sbSearch_ = new QPushButton(T("Поиск"), this);
  sbSearch_->setObjectName("sbDomainSearch");
  row->addWidget(sbSearch_);
  layout->addLayout(row);
  layout->addWidget(new QLabel(T("Пользователи AD:"), this));
  lstDomainUser_ = new QListWidget(this);
  lstDomainUser_->setObjectName("lstDomainUser");
  layout->addWidget(lstDomainUser_);
  connect(sbSearch_, &QPushButton::clicked, this, &TfrmADUserSearch::Search);
  connect(edDomainFilter_, &QLineEdit::returnPressed, this, &TfrmADUserSearch::Search);
  connect(lstDomainUser_, &QListWidget::itemDoubleClicked, this, &TfrmADUserSearch::Pick);
  connect(&lookup_, &QFutureWatcher<TDomainLookup>::finished, this, &TfrmADUserSearch::Finished);
}

// Blocks until a running lookup returns, so the watcher is not destroyed while its worker still
// runs.
TfrmADUserSearch::~TfrmADUserSearch() { lookup_.waitForFinished(); }

void TfrmADUserSearch::SetDirectory(const std::string& path, Directory directory) {
  path_ = path;
  directory_ = std::move(directory);
}

// The list empties at once; the new names arrive later in Finished.
void TfrmADUserSearch::Search() {
  lstDomainUser_->clear();
  Start(false, edDomainFilter_->text().toStdString());
}

void TfrmADUserSearch::Pick(QListWidgetItem* item) {
  if (item) Start(true, item->text().toStdString());
}

// Only one lookup at a time: a search or pick while one runs is ignored. The directory is fetched
// anew from the factory on each start, and an unset factory or a null directory makes the call do
// nothing, with no busy cursor set.
void TfrmADUserSearch::Start(bool pick, const std::string& text) {
  if (lookup_.isRunning()) return;
  std::shared_ptr<wardlock::IVKDirectory> directory = directory_ ? directory_() : nullptr;
  if (!directory) return;
  setEnabled(false);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  // Finished compares this copy with generation_ to tell whether the panel moved on while the
  // lookup ran.
  lookupGeneration_ = generation_;
  // The worker holds copies of the path, text and pick flag plus shared ownership of the
  // directory; info lines are collected into the result and not passed to the UI from the worker
  // thread.
  lookup_.setFuture(QtConcurrent::run([directory, path = path_, pick, text] {
    TDomainLookup r;
    r.pick = pick;
    const auto info = [&r](const std::string& line) { r.infoLines.push_back(line); };
    if (pick)
      r.picked = DomainPickUser(*directory, path, text, info);
    else
      r.search = DomainListSearch(*directory, path, text, info);
    return r;
  }));
}

// Returns at once when no future was set; otherwise blocks, then delivers the watcher's pending
// finished event so Finished has run before this returns.
void TfrmADUserSearch::WaitForLookup() {
  if (!lookup_.isRunning() && !lookup_.isFinished()) return;
  lookup_.waitForFinished();
  QCoreApplication::sendPostedEvents(&lookup_);
}

// Cursor and enabled state are restored before any other check, so Start's busy cursor is balanced
// even when there is no result.
void TfrmADUserSearch::Finished() {
  QApplication::restoreOverrideCursor();
  setEnabled(true);
  if (lookup_.future().resultCount() == 0) return;
  const TDomainLookup r = lookup_.result();
  // The watcher is reset to an empty future, dropping the result it held.
  lookup_.setFuture(QFuture<TDomainLookup>());
  // A person found for the previous user must not land in the next one's profile.
  if (lookupGeneration_ != generation_) return;
  if (eventInfo_)
    for (const std::string& line : r.infoLines) eventInfo_(line);
  // A pick either shows the error text or emits UserPicked with the person found; a search shows
  // any warning first, then adds the names.
  if (r.pick) {
    if (!r.picked.ok) {
      prompter_.Information(Q(r.picked.error));
      return;
    }
    emit UserPicked(r.picked);
    return;
  }
  if (!r.search.warning.empty()) prompter_.Warning(Q(r.search.warning));
  for (const std::string& name : r.search.names) lstDomainUser_->addItem(Q(name));
}

}  // namespace vkadmin::ui

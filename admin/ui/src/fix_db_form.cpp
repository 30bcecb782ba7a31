/*
 * Repair window listing the repair procedures as checkable items, each carrying a flag value. Fix
 * ORs the checked values and runs RunRepair on a worker with a copy of the entry, while log lines
 * are queued back to the UI thread and appended to the journal. During a run the controls are
 * disabled and an endless busy bar shows; the watcher's finished signal undoes both. ShowForm
 * during a run only brings the window forward without resetting it.
 */
#include "vkadmin_ui/fix_db_form.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QtConcurrent>

#include "vkadmin/repair.h"

namespace vkadmin::ui {

namespace {
QString T(const char* s) { return QString::fromUtf8(s); }
}  // namespace

TfrmFixDB::TfrmFixDB(QWidget* parent) : QDialog(parent) {
  setObjectName("frmFixDB");
  setWindowTitle(T("Исправление ошибок в базе данных"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(T("Исправить:"), this));
  lbFix_ = new QListWidget(this);
  lbFix_->setObjectName("lbFix");
  // Each procedure's value sits in Qt::UserRole; Fix ORs the checked ones, so items with 1 and 4
  // checked give 5.
  for (const auto& [text, value] : RepairProcedures()) {
    auto* item = new QListWidgetItem(QString::fromStdString(text), lbFix_);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
    item->setData(Qt::UserRole, value);
  }
  lbFix_->setMaximumHeight(60);
  layout->addWidget(lbFix_);
  layout->addWidget(new QLabel(T("Журнал:"), this));
  meFixDBProtocol_ = new QPlainTextEdit(this);
  meFixDBProtocol_->setObjectName("meFixDBProtocol");
  meFixDBProtocol_->setReadOnly(true);
  meFixDBProtocol_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(meFixDBProtocol_, 1);
  busy_ = new QProgressBar(this);
  busy_->setObjectName("pbBusy");
  // A range of 0 to 0 makes the bar an indefinite busy indicator.
  busy_->setRange(0, 0);
  busy_->setVisible(false);
  layout->addWidget(busy_);
  auto* bottom = new QHBoxLayout();
  cbShowOnly_ = new QCheckBox(T("Только отобразить"), this);
  cbShowOnly_->setObjectName("cbShowOnly");
  cbShowOnly_->setToolTip(T("Показывает предварительно найденые ошибки в БД, без исправления "));
  bottom->addWidget(cbShowOnly_, 1);
  selectAll_ = new QPushButton(T("Выбрать все"), this);
  selectAll_->setObjectName("btnSelectAll");
  selectAll_->setAutoDefault(false);
  bottom->addWidget(selectAll_);
  fix_ = new QPushButton(T("Исправить"), this);
  fix_->setObjectName("btnFix");
  fix_->setAutoDefault(false);
  bottom->addWidget(fix_);
  layout->addLayout(bottom);
  resize(520, 440);
  connect(selectAll_, &QPushButton::clicked, this, &TfrmFixDB::SelectAll);
  connect(fix_, &QPushButton::clicked, this, &TfrmFixDB::Fix);
  connect(&run_, &QFutureWatcher<void>::finished, this, [this] { SetRunning(false); });
}

// During a run the window is only shown and raised, keeping the running entry, checks and log;
// otherwise the new entry replaces the old one and all checks and the log are reset.
void TfrmFixDB::ShowForm(const TConnectParams& AConParams) {
  if (run_.isRunning()) {
    show();
    raise();
    return;
  }
  entry_ = AConParams;
  // The repair opens connections of its own; the window's stays on the UI thread.
  entry_.DB.reset();
  lbFix_->clearSelection();
  for (int i = 0; i < lbFix_->count(); ++i) lbFix_->item(i)->setCheckState(Qt::Unchecked);
  meFixDBProtocol_->clear();
  show();
  raise();
}

void TfrmFixDB::SelectAll() {
  if (lbFix_->count() == 0) return;
  // The toggle follows the first item: if it is checked every item becomes unchecked, otherwise
  // every item becomes checked, whatever the others' state.
  const Qt::CheckState to = lbFix_->item(0)->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked;
  for (int i = 0; i < lbFix_->count(); ++i) lbFix_->item(i)->setCheckState(to);
}

void TfrmFixDB::AddLogLine(const std::string& line) {
  meFixDBProtocol_->appendPlainText(QString::fromStdString(line));
  // The caret at the start of the new line.
  QTextCursor cursor(meFixDBProtocol_->document()->lastBlock());
  meFixDBProtocol_->setTextCursor(cursor);
}

void TfrmFixDB::SetRunning(bool running) {
  busy_->setVisible(running);
  for (QWidget* w : std::initializer_list<QWidget*>{lbFix_, cbShowOnly_, selectAll_, fix_}) w->setEnabled(!running);
}

void TfrmFixDB::Fix() {
  if (run_.isRunning()) return;
  int chosen = 0;
  for (int i = 0; i < lbFix_->count(); ++i)
    if (lbFix_->item(i)->checkState() == Qt::Checked) chosen |= lbFix_->item(i)->data(Qt::UserRole).toInt();
  // With nothing checked no repair starts.
  if (chosen == 0) return;
  // The log callback runs on the worker; each line is posted to the UI thread, and the QPointer
  // check drops lines arriving after the window is gone.
  QPointer<TfrmFixDB> self = this;
  const TEventWriteLogMsg log = [self](const std::string& line) {
    QMetaObject::invokeMethod(
        self.data(),
        [self, line] {
          if (self) self->AddLogLine(line);
        },
        Qt::QueuedConnection);
  };
  const TConnectParams entry = entry_;
  const bool showOnly = cbShowOnly_->isChecked();
  SetRunning(true);
  // The worker gets copies of the entry, mask, flag and callback; after ShowForm the entry carries
  // no DB connection.
  run_.setFuture(QtConcurrent::run([=] { RunRepair(entry, chosen, showOnly, log); }));
}

// Blocks until the repair returns, then delivers the log lines posted to the window and the
// watcher's finished event, so the journal is complete and SetRunning(false) has run before this
// returns.
void TfrmFixDB::WaitForRun() {
  if (!run_.isRunning() && !run_.isFinished()) return;
  run_.waitForFinished();
  QCoreApplication::sendPostedEvents(this);
  QCoreApplication::sendPostedEvents(&run_);
}

}  // namespace vkadmin::ui

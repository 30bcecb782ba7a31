/*
 * Modal dialog that runs RunSpeedTest for one connection on a thread-pool thread with a chosen
 * number of queries. Each reported line goes to a read-only log, and each percent goes to a bar
 * and a label. SetIsTest picks the entry and resets the view. Check starts the run and disables
 * the button until the watcher's finished signal. WaitForRun blocks until the run ends and then
 * delivers the queued updates.
 */
#include "vkadmin_ui/test_speed_form.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtConcurrent>

#include "vkadmin/maintenance.h"

namespace vkadmin::ui {

TTestSpeedDB::TTestSpeedDB(QWidget* parent) : QDialog(parent) {
  setObjectName("TestSpeedDB");
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout();
  top->addWidget(new QLabel(QString::fromUtf8("Количество запросов:"), this));
  count_ = new QSpinBox(this);
  count_->setObjectName("seCount");
  count_->setRange(1, 999);
  count_->setValue(100);
  top->addWidget(count_);
  top->addStretch();
  layout->addLayout(top);
  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName("meResult");
  memo_->setReadOnly(true);
  memo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(memo_);
  auto* bottom = new QHBoxLayout();
  progress_ = new QProgressBar(this);
  progress_->setObjectName("pbProgress");
  progress_->setRange(0, 100);
  progress_->setTextVisible(false);
  percent_ = new QLabel("0%", this);
  percent_->setObjectName("lbPercent");
  check_ = new QPushButton(QString::fromUtf8("Проверить"), this);
  check_->setObjectName("sbCheck");
  // With auto-default off, Enter in the count box doesn't press Check.
  check_->setAutoDefault(false);
  bottom->addWidget(progress_);
  bottom->addWidget(percent_);
  bottom->addWidget(check_);
  layout->addLayout(bottom);
  setFixedSize(360, 300);
  connect(check_, &QPushButton::clicked, this, &TTestSpeedDB::Check);
  connect(&run_, &QFutureWatcher<void>::finished, this, [this] { check_->setEnabled(true); });
}

void TTestSpeedDB::SetIsTest(const TConnectParams& entry) {
  entry_ = entry;
  setWindowTitle(QString::fromUtf8("Проверка скорости: %1 ").arg(QString::fromStdString(entry.GetInfoString())));
  progress_->setValue(0);
  percent_->setText("0%");
  memo_->clear();
}

void TTestSpeedDB::LinesAdd(const QString& line) {
  memo_->appendPlainText(line);
  // Scrolling to the maximum keeps the newest line in view.
  memo_->verticalScrollBar()->setValue(memo_->verticalScrollBar()->maximum());
}

// Ignored while a run is active. The entry and the count are copied, so changing them mid-run
// doesn't affect the test.
void TTestSpeedDB::Check() {
  if (run_.isRunning()) return;
  memo_->clear();
  progress_->setValue(0);
  percent_->clear();
  check_->setEnabled(false);
  // The QPointer turns null if the dialog is destroyed, so each queued callback checks it before
  // touching any widget.
  QPointer<TTestSpeedDB> self = this;
  const TConnectParams entry = entry_;
  const int n = count_->value();
  run_.setFuture(QtConcurrent::run([self, entry, n] {
    RunSpeedTest(
        entry, n,
        [self](const std::string& line) {
          // Reports from the worker thread are queued to the dialog's thread, where the widgets
          // may be changed.
          QMetaObject::invokeMethod(
              self.data(),
              [self, line] {
                if (self) self->LinesAdd(QString::fromStdString(line));
              },
              Qt::QueuedConnection);
        },
        [self](int percent) {
          QMetaObject::invokeMethod(
              self.data(),
              [self, percent] {
                if (!self) return;
                self->progress_->setValue(percent);
                self->percent_->setText(QString::number(percent) + "%");
              },
              Qt::QueuedConnection);
        });
  }));
}

// Blocks until the test ends. It then delivers the posted line and percent updates to the dialog,
// and the watcher's pending notices, including the one that re-enables Check, before returning.
void TTestSpeedDB::WaitForRun() {
  run_.waitForFinished();
  QCoreApplication::sendPostedEvents(this);
  QCoreApplication::sendPostedEvents(&run_);
}

}  // namespace vkadmin::ui

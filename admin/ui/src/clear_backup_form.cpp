/*
 * Empties backup tables that the user picks in one entry's database. RunClearBD reads the table
 * names on the main window's database worker and, back on the UI thread, fills a checkable list
 * and shows the dialog. Clear sends the ticked names to the same worker and reports the outcome in
 * the main window's log, and on failure also in an error box. The clear button is enabled only
 * while at least one item is ticked.
 */
#include "vkadmin_ui/clear_backup_form.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "vkadmin/data_module.h"
#include "vkadmin_ui/database_work.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/prompter.h"

namespace vkadmin::ui {

TfrmClearBackupData::TfrmClearBackupData(TfrmBase& main, Prompter& prompter, QWidget* parent)
    : QDialog(parent), main_(main), prompter_(prompter) {
  setObjectName("frmClearBackupData");
  setWindowTitle(QString::fromUtf8("Очистка резервных копий данных"));
  auto* layout = new QVBoxLayout(this);
  lbTables_ = new QLabel(this);
  lbTables_->setObjectName("lbTables");
  lbTablesList_ = new QListWidget(this);
  lbTablesList_->setObjectName("lbTablesList");
  layout->addWidget(lbTables_);
  layout->addWidget(lbTablesList_);
  auto* buttons = new QHBoxLayout();
  auto* selectAll = new QPushButton(QString::fromUtf8("Выбрать все"), this);
  selectAll->setObjectName("sbSelectAll");
  sbClear_ = new QPushButton(QString::fromUtf8("Очистить"), this);
  sbClear_->setObjectName("sbClear");
  sbClear_->setEnabled(false);
  buttons->addWidget(selectAll);
  buttons->addStretch();
  buttons->addWidget(sbClear_);
  layout->addLayout(buttons);
  connect(lbTablesList_, &QListWidget::itemChanged, this, &TfrmClearBackupData::UpdateClearButton);
  connect(selectAll, &QPushButton::clicked, this, &TfrmClearBackupData::SelectAll);
  connect(sbClear_, &QPushButton::clicked, this, &TfrmClearBackupData::Clear);
}

void TfrmClearBackupData::RunClearBD(const TConnectParams& AConParams) {
  // The dialog stays hidden while the list is read again, so the previous entry's tables are never
  // shown; the landing below shows it.
  close();
  entry_ = AConParams;
  lbTables_->setText(QString::fromUtf8("Список таблиц резервных копий БД ") +
                     QString::fromStdString(entry_.GetInfoString()) + ":");
  lbTablesList_->clear();
  // The list is read on the database worker, over a connection of its own.
  main_.DatabaseWork().Start([this, entry = entry_](TDatabaseWork::Run&) {
    std::vector<std::string> tables;
    const TConResult r = TdataMForm::GetBackupTablesList(entry, tables, nullptr);
    return TDatabaseWork::Landing([this, read = r.DoneSuccess, tables = std::move(tables)] {
      // A failed read still shows the dialog, but with an empty list and the clear button off, and
      // no error box.
      if (read) {
        for (const std::string& name : tables) {
          auto* item = new QListWidgetItem(QString::fromStdString(name), lbTablesList_);
          // The items can be ticked but not selected.
          item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
          item->setCheckState(Qt::Unchecked);
        }
      }
      UpdateClearButton();
      show();
      raise();
    });
  });
}

void TfrmClearBackupData::UpdateClearButton() {
  bool any = false;
  // Any ticked item enables the button; an empty list leaves it off.
  for (int i = 0; i < lbTablesList_->count(); ++i) any = any || lbTablesList_->item(i)->checkState() == Qt::Checked;
  sbClear_->setEnabled(any);
}

void TfrmClearBackupData::SelectAll() {
  if (lbTablesList_->count() == 0) return;
  // The first item decides the direction: if it is ticked, every item is unticked, otherwise every
  // item is ticked. For example, with the first unticked and the second ticked, all end up ticked.
  const Qt::CheckState to = lbTablesList_->item(0)->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked;
  // Each setCheckState emits itemChanged, which runs UpdateClearButton again.
  for (int i = 0; i < lbTablesList_->count(); ++i) lbTablesList_->item(i)->setCheckState(to);
}

void TfrmClearBackupData::Clear() {
  std::vector<std::string> ticked;
  std::string names;
  for (int i = 0; i < lbTablesList_->count(); ++i) {
    if (lbTablesList_->item(i)->checkState() != Qt::Checked) continue;
    ticked.push_back(lbTablesList_->item(i)->text().toStdString());
    // The ticked names are joined for the log: "a" and "b" become "a, b".
    names += (names.empty() ? "" : ", ") + ticked.back();
  }
  main_.AddLogEntry("Очистка таблиц бэкапов БД " + entry_.GetInfoString() + " :");
  main_.AddLogEntry("Выбранные таблицы: " + names);
  main_.DatabaseWork().Start([this, entry = entry_, ticked](TDatabaseWork::Run&) {
    const TConResult r = TdataMForm::ClearTables(entry, ticked, nullptr);
    return TDatabaseWork::Landing([this, r] {
      // On success the result is logged and the dialog closes. On failure it stays open with its
      // ticks, so the user can try again.
      if (r.DoneSuccess) {
        main_.AddLogEntry("Очистка завершена успешно");
        accept();
        return;
      }
      const std::string text = "В процессе очистки возникла ошибка: " + r.EMessage;
      prompter_.Error(QString::fromStdString(text));
      main_.AddLogEntry(text);
    });
  });
}

}  // namespace vkadmin::ui

/*
 * Two dialogs. TActiveUsersForm shows active-user statistics read from the v_ActiveUsers view of a
 * settings cache, with one table column per kStatColumns entry. TfrmUnlockObject lists the locked
 * objects of one connection and unlocks them. The unlock dialog does its database calls through
 * TDatabaseWork. Open loads the rows during the run and hands them to a landing that stores them
 * in rows_ and redraws with Fill. sbtnUnlockClick sends a copy of rows_, together with the
 * selected row and the unlock-all flag, and redraws from the rows the run leaves behind.
 */
#include "vkadmin_ui/sessions_forms.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "lode/db/sqlite_connection.h"
#include "vkadmin_ui/database_work.h"

namespace vkadmin::ui {

namespace {

QString T(const char* s) { return QString::fromUtf8(s); }

// header is the column title and field is the view column read with FieldByName. align is applied
// to every cell of the column.
struct StatColumn {
  const char* name;
  const char* header;
  const char* field;
  Qt::Alignment align;
};
constexpr Qt::Alignment kLeft = Qt::AlignLeft | Qt::AlignVCenter;
// The order of these entries is the table's column order. Column counts come from std::size of
// this array, so adding an entry adds a column both to the headers and to the loading loop.
const StatColumn kStatColumns[] = {
    {"sgStatPID", "PID", "StatPID", Qt::AlignRight | Qt::AlignVCenter},
    {"sgStatUsername", "Пользователь", "StatUsername", kLeft},
    {"sgStatSessionStart", "Время начала сессии", "StatSessionStart", kLeft},
    {"sgStatSessionLong", "Длительность", "StatSessionLong", kLeft},
    {"sgStatAppName", "Приложение", "StatAppName", kLeft},
    {"sgStatClientHostname", "Имя ПК", "StatClientHostname", kLeft},
    {"sgStatClientAddr", "Адрес клиента", "StatClientAddr", kLeft},
    {"sgStatQStart", "Последний запрос", "StatQStart", kLeft},
    {"sgStatStateChange", "Время установления", "StatStateChange", kLeft},
    {"sgStatState", "Состояние", "StatState", Qt::AlignCenter},
    {"scServer", "Сервер", "IP", kLeft},
    {"scDB", "База данных", "DBName", kLeft},
};

// The hidden sgcObjectId column holds the object's id next to its visible names.
enum LockColumn { sgcObjectName = 0, sgcGroupName, sgcProjectName, sgcObjectId, kLockColumns };

}  // namespace

TActiveUsersForm::TActiveUsersForm(QWidget* parent) : QDialog(parent) {
  setObjectName("ActiveUsersForm");
  setWindowTitle(T("Активные пользователи"));
  auto* layout = new QVBoxLayout(this);
  sgUserStats_ = new QTableWidget(0, static_cast<int>(std::size(kStatColumns)), this);
  sgUserStats_->setObjectName("sgUserStats");
  QStringList headers;
  for (const StatColumn& c : kStatColumns) headers << T(c.header);
  sgUserStats_->setHorizontalHeaderLabels(headers);
  sgUserStats_->setSelectionBehavior(QAbstractItemView::SelectRows);
  sgUserStats_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgUserStats_->verticalHeader()->setVisible(false);
  // Every header is read whole, also before any row is loaded.
  sgUserStats_->resizeColumnsToContents();
  layout->addWidget(sgUserStats_);
  resize(900, 400);
}

// Reads every row into memory first and touches the table only after the query has succeeded. Any
// exception leaves the table unchanged and the window hidden. An empty result is logged when a log
// callback is given, and the window is not shown. The window is shown and raised only when there
// are rows.
void TActiveUsersForm::LoadActiveUsersFromCache(const SettingsDB& settings, const TEventWriteLogMsg& log) {
  if (!settings) return;
  std::vector<std::vector<QString>> rows;
  try {
    lode::db::Query q(settings);
    q.SetSQL("SELECT * FROM v_ActiveUsers");
    q.Open();
    // The loop walks the query's own data set with a reference and stops at Eof.
    for (auto& d = q.Data(); !d.Eof(); d.Next()) {
      rows.emplace_back();
      // Each row gets one string per kStatColumns entry, in that order, so rows[r][c] lines up
      // with the table's column c.
      for (const StatColumn& c : kStatColumns)
        rows.back().push_back(QString::fromStdString(d.FieldByName(c.field).AsString()));
    }
  } catch (const std::exception&) {
    return;
  }
  if (rows.empty()) {
    if (log) log("Нет записей баз данных CacheActiveUsers.");
    return;
  }
  // Updates are turned off while the cells are filled, so the table repaints once at the end.
  sgUserStats_->setUpdatesEnabled(false);
  sgUserStats_->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    for (int c = 0; c < static_cast<int>(std::size(kStatColumns)); ++c) {
      auto* cell = new QTableWidgetItem(rows[r][c]);
      cell->setTextAlignment(kStatColumns[c].align);
      sgUserStats_->setItem(r, c, cell);
    }
  }
  sgUserStats_->resizeColumnsToContents();
  sgUserStats_->setUpdatesEnabled(true);
  show();
  raise();
}

TfrmUnlockObject::TfrmUnlockObject(TDatabaseWork& work, QWidget* parent) : QDialog(parent), work_(work) {
  setObjectName("frmUnlockObject");
  setWindowTitle(T("Разблокировка объектов"));
  auto* layout = new QVBoxLayout(this);
  sgObjects_ = new QTableWidget(0, kLockColumns, this);
  sgObjects_->setObjectName("sgObjects");
  sgObjects_->setHorizontalHeaderLabels({T("Объект"), T("Группа"), T("Проект"), "id"});
  sgObjects_->setColumnHidden(sgcObjectId, true);
  sgObjects_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Single selection matches sbtnUnlockClick, which uses only the first selected item's row.
  sgObjects_->setSelectionMode(QAbstractItemView::SingleSelection);
  sgObjects_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgObjects_->verticalHeader()->setVisible(false);
  layout->addWidget(sgObjects_);
  auto* bottom = new QHBoxLayout();
  cbUnlockAll_ = new QCheckBox(T("Разблокировать все"), this);
  cbUnlockAll_->setObjectName("cbUnlockAll");
  sbtnUnlock_ = new QPushButton(T("Разблокировать"), this);
  sbtnUnlock_->setObjectName("sbtnUnlock");
  bottom->addWidget(cbUnlockAll_);
  bottom->addStretch();
  bottom->addWidget(sbtnUnlock_);
  layout->addLayout(bottom);
  connect(sbtnUnlock_, &QPushButton::clicked, this, &TfrmUnlockObject::sbtnUnlockClick);
  resize(500, 350);
}

void TfrmUnlockObject::showEvent(QShowEvent* event) {
  // Resetting the box on every show keeps an earlier unlock-all choice from carrying over.
  cbUnlockAll_->setChecked(false);
  QDialog::showEvent(event);
}

// Keeps the connection for later unlocks. The landing always redraws, but it shows and raises the
// window only when LoadLockedObjects returned 0.
void TfrmUnlockObject::Open(const std::shared_ptr<wardlock::IVKConnectDB>& AConDB) {
  FConDB_ = AConDB;
  work_.Start([this, db = AConDB](TDatabaseWork::Run& run) {
    run.Use(db);
    std::vector<TLockedRow> rows;
    const int32_t r = vkadmin::LoadLockedObjects(db, rows);
    return TDatabaseWork::Landing([this, r, rows = std::move(rows)] {
      rows_ = rows;
      Fill();
      if (r != 0) return;
      show();
      raise();
    });
  });
}

// Rebuilds the table from rows_. Setting the count to 0 first drops every old item.
void TfrmUnlockObject::Fill() {
  sgObjects_->setRowCount(0);
  sgObjects_->setRowCount(static_cast<int>(rows_.size()));
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    const TLockedRow& row = rows_[r];
    sgObjects_->setItem(r, sgcObjectName, new QTableWidgetItem(QString::fromStdString(row.objectName)));
    sgObjects_->setItem(r, sgcGroupName, new QTableWidgetItem(QString::fromStdString(row.groupName)));
    sgObjects_->setItem(r, sgcProjectName, new QTableWidgetItem(QString::fromStdString(row.projectName)));
    auto* id = new QTableWidgetItem(QString::fromStdString(row.id));
    // The id cell can't be selected or enabled.
    id->setFlags(Qt::NoItemFlags);
    sgObjects_->setItem(r, sgcObjectId, id);
  }
}

void TfrmUnlockObject::sbtnUnlockClick() {
  const QList<QTableWidgetItem*> selected = sgObjects_->selectedItems();
  // The row is -1 when nothing is selected. Because Fill writes rows_ in order and the table is
  // not sorted, a table row index is also an index into rows_.
  const int row = selected.isEmpty() ? -1 : selected.first()->row();
  work_.Start(
      [this, db = FConDB_, all = cbUnlockAll_->isChecked(), row, rows = rows_](TDatabaseWork::Run& run) mutable {
        run.Use(db);
        UnlockObjects(db, all, row, rows);
        return TDatabaseWork::Landing([this, rows = std::move(rows)] {
          rows_ = rows;
          Fill();
        });
      });
}

}  // namespace vkadmin::ui

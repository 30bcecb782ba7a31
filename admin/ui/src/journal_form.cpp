/*
 * A dialog that shows the event journal from a local cache, filtered and paged, and lets the user
 * roll back a record, set the rollback depth, delete old records and export a CSV report.
 * showEvent and the refresh button call LoadJournals, which runs a cache-load worker on copies of
 * the filter options and lists. When that load completes, it refills the combo boxes, resets the
 * page bar to page 1, recounts pages through JournalPaging and fills the grid in
 * LoadJournalsFromCache. Rollback, depth and deletion run on the main window's database worker and
 * report back through landing closures. The hidden CanBeReverted column is shared state: Paint,
 * OpenPopup and RowAt all read it.
 */
#include "vkadmin_ui/journal_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/maintenance.h"
#include "vkadmin/settings_db.h"
#include "vkadmin_ui/cache_load.h"
#include "vkadmin_ui/database_work.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/page_bar.h"
#include "vkadmin_ui/protocol_form.h"

namespace vkadmin::ui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
// T reads a literal as UTF-8, so the Cyrillic texts in this file reach Qt intact.
QString T(const char* s) { return QString::fromUtf8(s); }

// The order must match the header labels, the cell table in LoadJournalsFromCache and the
// aggregate in RowAt; kJournalColumns (13) sizes the grid and bounds Paint's loop.
enum JournalColumn {
  jcId = 0,
  scId,
  scAction,
  scUsername,
  scFullName,
  scObject,
  scDateTime,
  scProject,
  scObjectId,
  scJournalHost,
  scJournalDB,
  scObjectType,
  scCanBeReverted,
  kJournalColumns
};

// The background Paint gives every cell of a revertible row while highlighting is on.
const QColor kRevertible(0x90, 0xEE, 0x90);

}  // namespace

// Builds the filter and parameter tabs, the grid with its context menu, the page bar and the busy
// bar; it loads nothing, because the first load comes from showEvent.
TfrmJournal::TfrmJournal(TfrmBase& main, Prompter& prompter, FileDialogs& files, QWidget* parent)
    : QDialog(parent), main_(main), prompter_(prompter), files_(files) {
  setObjectName("frmJournal");
  setWindowTitle(T("Журнал событий"));
  auto* layout = new QVBoxLayout(this);
  auto* tabs = new QTabWidget(this);
  auto* filters = new QWidget(tabs);
  auto* grid = new QGridLayout(filters);
  cbCategories_ = new QComboBox(filters);
  cbCategories_->setObjectName("cbCategories");
  // Stays disabled until a load finds more than one category; while it is disabled, Options
  // ignores its text.
  cbCategories_->setEnabled(false);
  chbDisplayRollbacks_ = new QCheckBox(T("Показать доступные для отмены"), filters);
  chbDisplayRollbacks_->setObjectName("chbDisplayRollbacks");
  chbDisplayRollbacks_->setToolTip(
      T("Включает режим подсвечивания записей журнала зеленым цветом, для которых есть резервная копия"));
  grid->addWidget(new QLabel(T("Категории:"), filters), 0, 0);
  grid->addWidget(cbCategories_, 0, 1, 1, 3);
  grid->addWidget(chbDisplayRollbacks_, 0, 4);
  // Makes a check box that carries an object name and a starting state; it is used for the action
  // types and for the filter switches.
  const auto box = [&](const char* name, const char* text, bool on) {
    auto* b = new QCheckBox(QString::fromUtf8(text), filters);
    b->setObjectName(name);
    b->setChecked(on);
    return b;
  };
  chApprove_ = box("chApprove", "Утверждение", true);
  chDelete_ = box("chDelete", "Удаление", true);
  chInsert_ = box("chInsert", "Вставка", true);
  chUpdate_ = box("chUpdate", "Обновление", true);
  chWithdraw_ = box("chWithdraw", "Снятие утверждения", true);
  auto* types = new QHBoxLayout();
  types->addWidget(new QLabel(T("Тип действия:"), filters));
  for (QCheckBox* b : {chApprove_, chDelete_, chInsert_, chUpdate_, chWithdraw_}) types->addWidget(b);
  grid->addLayout(types, 1, 0, 1, 5);
  cbDate_ = box("cbDate", "Дата:", false);
  deFrom_ = new QDateEdit(QDate(2024, 3, 28), filters);
  deFrom_->setObjectName("deFrom");
  teFrom_ = new QTimeEdit(QTime(18, 1, 12), filters);
  teFrom_->setObjectName("teFrom");
  deTo_ = new QDateEdit(QDate(2024, 3, 28), filters);
  deTo_->setObjectName("deTo");
  teTo_ = new QTimeEdit(QTime(23, 59, 59), filters);
  teTo_->setObjectName("teTo");
  grid->addWidget(cbDate_, 2, 0);
  grid->addWidget(new QLabel(T("от:"), filters), 2, 1);
  grid->addWidget(deFrom_, 2, 2);
  grid->addWidget(teFrom_, 2, 3);
  grid->addWidget(new QLabel(T("до:"), filters), 3, 1);
  grid->addWidget(deTo_, 3, 2);
  grid->addWidget(teTo_, 3, 3);
  cbProject_ = box("cbProject", "Проект:", false);
  cProject_ = new QComboBox(filters);
  cProject_->setObjectName("cProject");
  cbUser_ = box("cbUser", "Пользователь:", false);
  cUser_ = new QComboBox(filters);
  cUser_->setObjectName("cUser");
  cbObjName_ = box("cbObjName", "Имя объекта:", false);
  edObjName_ = new QLineEdit(filters);
  edObjName_->setObjectName("edObjName");
  grid->addWidget(cbProject_, 4, 0);
  grid->addWidget(cProject_, 4, 1, 1, 3);
  grid->addWidget(cbUser_, 5, 0);
  grid->addWidget(cUser_, 5, 1, 1, 3);
  grid->addWidget(cbObjName_, 6, 0);
  grid->addWidget(edObjName_, 6, 1, 1, 3);
  auto* show = new QPushButton(T("Обновить"), filters);
  show->setObjectName("sbtnShow");
  grid->addWidget(show, 6, 4);
  tabs->addTab(filters, T("Фильтры"));

  auto* parameters = new QWidget(tabs);
  auto* params = new QGridLayout(parameters);
  seRollbacks_ = new QSpinBox(parameters);
  seRollbacks_->setObjectName("seRollbacks");
  // The depth the user can request lies between 0 and 1000000.
  seRollbacks_->setRange(0, 1000000);
  auto* set = new QPushButton(T("Задать"), parameters);
  set->setObjectName("bSetRollbacksCount");
  deDeleteOlder_ = new QDateEdit(parameters);
  deDeleteOlder_->setObjectName("deDeleteOlder");
  auto* remove = new QPushButton(T("Удалить"), parameters);
  remove->setObjectName("sbtnDeleteOlder");
  params->addWidget(new QLabel(T("Число откатов:"), parameters), 0, 0);
  params->addWidget(seRollbacks_, 0, 1);
  params->addWidget(set, 0, 2);
  params->addWidget(new QLabel(T("Удалить записи старше:"), parameters), 1, 0);
  params->addWidget(deDeleteOlder_, 1, 1);
  params->addWidget(remove, 1, 2);
  tabs->addTab(parameters, T("Параметры"));
  layout->addWidget(tabs);

  sgJournal_ = new QTableWidget(0, kJournalColumns, this);
  sgJournal_->setObjectName("sgJournal");
  sgJournal_->setHorizontalHeaderLabels({T("№"), T("ID Действия"), T("Действие"), T("Пользователь"), T("Полное имя"),
                                         T("Объект"), T("Дата и время"), T("Проект"), T("ID Объекта"), T("Сервер"),
                                         T("База данных"), "ObjType", "CanBeReverted"});
  // These columns are hidden but still hold data: Paint and OpenPopup read the revert flag, and
  // RowAt reads both columns back.
  sgJournal_->setColumnHidden(scObjectType, true);
  sgJournal_->setColumnHidden(scCanBeReverted, true);
  sgJournal_->setSelectionBehavior(QAbstractItemView::SelectRows);
  sgJournal_->setSelectionMode(QAbstractItemView::SingleSelection);
  sgJournal_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgJournal_->verticalHeader()->setVisible(false);
  sgJournal_->horizontalHeader()->setSectionsMovable(true);
  sgJournal_->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* popup = new QMenu(this);
  popup->setObjectName("pmJournalExport");
  QAction* exportReport = popup->addAction(T("Экспорт отчёта"));
  exportReport->setObjectName("miJournalExport");
  popup->addSeparator();
  miRollback_ = popup->addAction(T("Откатить"));
  miRollback_->setObjectName("miJournalRollback");
  miRollback_->setEnabled(false);
  // OpenPopup runs first, so the rollback item matches the row under the cursor before the menu
  // shows.
  connect(sgJournal_, &QWidget::customContextMenuRequested, this, [this, popup](const QPoint& at) {
    OpenPopup();
    popup->popup(sgJournal_->viewport()->mapToGlobal(at));
  });
  connect(exportReport, &QAction::triggered, this, &TfrmJournal::ExportReport);
  connect(miRollback_, &QAction::triggered, this, &TfrmJournal::miJournalRollbackClick);
  layout->addWidget(sgJournal_);

  // The first callback computes the paging from the users cache. It returns false when there is no
  // cache or the count throws; an exception is logged. The second callback refills the grid when
  // the page changes.
  pages_ = new TPageBar(
      "edValuePage",
      [this](const std::string& page, const std::string& size, TPaging& paging) {
        const SettingsDB settings = main_.UsersCache();
        if (!settings) return false;
        try {
          paging = JournalPaging(settings, chbDisplayRollbacks_->isChecked(), page, size, &countMemo_);
        } catch (const std::exception& e) {
          main_.AddLogEntry(std::string("[Except] ") + e.what());
          return false;
        }
        return true;
      },
      [this] { LoadJournalsFromCache(); }, this);
  layout->addWidget(pages_);
  auto* busy = new QProgressBar(this);
  busy->setObjectName("pbLoad");
  // A 0..0 range turns the bar into an indeterminate busy indicator.
  busy->setRange(0, 0);
  layout->addWidget(busy);
  load_ = new TCacheLoad(busy, this);

  // Each filter switch enables only its own fields. The fields start disabled to match the
  // switches, which start unchecked.
  for (auto [b, widgets] :
       {std::pair{cbProject_, QList<QWidget*>{cProject_}}, std::pair{cbUser_, QList<QWidget*>{cUser_}},
        std::pair{cbObjName_, QList<QWidget*>{edObjName_}},
        std::pair{cbDate_, QList<QWidget*>{deFrom_, teFrom_, deTo_, teTo_}}}) {
    for (QWidget* w : widgets) w->setEnabled(false);
    connect(b, &QCheckBox::toggled, this, [widgets](bool on) {
      for (QWidget* w : widgets) w->setEnabled(on);
    });
  }
  // Toggling only recolours the rows already shown; it reloads nothing.
  connect(chbDisplayRollbacks_, &QCheckBox::toggled, this, &TfrmJournal::Paint);
  connect(show, &QPushButton::clicked, this, &TfrmJournal::sbtnShowClick);
  connect(set, &QPushButton::clicked, this, &TfrmJournal::bSetRollbacksCountClick);
  connect(remove, &QPushButton::clicked, this, &TfrmJournal::sbtnDeleteOlderClick);
  resize(1000, 600);
}

TJournalOptions TfrmJournal::Options() const {
  TJournalOptions o;
  // Index 0, like a disabled box, means kAllCategories; only a later item is sent as a category
  // name.
  o.category = cbCategories_->isEnabled() && cbCategories_->currentIndex() > 0
                   ? cbCategories_->currentText().toStdString()
                   : kAllCategories;
  o.insert = chInsert_->isChecked();
  o.update = chUpdate_->isChecked();
  o.remove = chDelete_->isChecked();
  o.approve = chApprove_->isChecked();
  o.withdraw = chWithdraw_->isChecked();
  o.usePeriod = cbDate_->isChecked();
  o.dateFrom = OleDate(deFrom_->date());
  o.timeFrom = OleTime(teFrom_->time());
  o.dateTo = OleDate(deTo_->date());
  o.timeTo = OleTime(teTo_->time());
  // An empty combo has index -1, so a checked switch over an empty list does not filter. The text
  // is still copied either way.
  o.useProject = cbProject_->isChecked() && cProject_->currentIndex() >= 0;
  o.project = cProject_->currentText().toStdString();
  o.useUser = cbUser_->isChecked() && cUser_->currentIndex() >= 0;
  o.user = cUser_->currentText().toStdString();
  o.useObjName = cbObjName_->isChecked();
  o.objName = edObjName_->text().toStdString();
  return o;
}

// keepLists true keeps the combo contents as they are, which the refresh button uses. readDepth
// also reads the rollback depth on the worker. Without a settings path nothing happens, and the
// grid keeps its rows.
void TfrmJournal::LoadJournals(bool keepLists, bool readDepth) {
  const std::string path = main_.SettingsPath();
  if (path.empty()) return;
  sgJournal_->setRowCount(0);
  // The pages read the cache the worker rewrites: they wait for it.
  pages_->setEnabled(false);
  // The worker reads copies: the list and the filter may change while it runs.
  auto lists = std::make_shared<TJournalLists>(lists_);
  // Stays empty unless readDepth was set, so the spin box keeps its value after an ordinary
  // refresh.
  auto depth = std::make_shared<std::optional<int32_t>>();
  load_->Start(
      path,
      [entries = main_.WorkEntries(), options = Options(), keepLists, lists, depth, readDepth](
          const SettingsDB& settings, TRunStop& stop) {
        // Connections of the read's own: the entries' stay free for the windows' calls, and a
        // read that waits long holds up none of them.
        std::vector<std::string> failures;
        // Connections that fail are collected while the rest are read. Only the first failure is
        // thrown, after the load, so that it arrives as the completion's error text.
        TConnectArray own = ConnectCopies(entries, stop, failures);
        if (readDepth) *depth = JournalRollbackDepth(own, &stop);
        vkadmin::LoadJournals(own, settings, options, keepLists, *lists, &stop);
        if (!failures.empty()) throw std::runtime_error(failures.front());
      },
      [this, keepLists, lists, depth](const std::string& error) {
        pages_->setEnabled(true);
        if (*depth) seRollbacks_->setValue(**depth);
        if (!error.empty()) main_.AddLogEntry("[Except] " + error);
        lists_ = std::move(*lists);
        if (!keepLists) {
          const auto refill = [](QComboBox* combo, const std::vector<std::string>& items) {
            combo->clear();
            for (const std::string& item : items) combo->addItem(Q(item));
            // The first item is selected, which Options reads as all categories for cbCategories_.
            if (combo->count() > 0) combo->setCurrentIndex(0);
          };
          refill(cbCategories_, lists_.categories);
          // With one category or none there is nothing to choose, so the box stays disabled.
          cbCategories_->setEnabled(lists_.categories.size() > 1);
          refill(cUser_, lists_.users);
          refill(cProject_, lists_.projects);
        }
        // The order matters: the page is reset first, then the counts are recomputed for the new
        // cache, and only then is the first page read.
        pages_->SetPage(1);
        UpdateJournalsData();
        LoadJournalsFromCache();
      });
}

bool TfrmJournal::Loading() const { return load_->Running(); }

void TfrmJournal::WaitForLoad() { load_->Wait(); }

void TfrmJournal::StopLoad() { load_->Stop(); }

// A load still running is stopped before the dialog closes, so its completion does not refill a
// dialog that is gone.
void TfrmJournal::done(int result) {
  StopLoad();
  QDialog::done(result);
}

void TfrmJournal::UpdateJournalsData() { pages_->UpdateData(); }

// Reads the current page of the cache. An exception leaves the grid untouched and is not reported.
// An empty page is logged and also leaves the previous rows in place.
void TfrmJournal::LoadJournalsFromCache() {
  const SettingsDB settings = main_.UsersCache();
  if (!settings) return;
  std::vector<TJournalRow> rows;
  try {
    rows = JournalPage(settings, chbDisplayRollbacks_->isChecked(), pages_->Paging());
  } catch (const std::exception&) {
    return;
  }
  if (rows.empty()) {
    main_.AddLogEntry("Нет записей баз данных CacheJournal.");
    return;
  }
  // Clearing to zero rows first discards the old items before the grid is resized for the new
  // page.
  sgJournal_->setRowCount(0);
  sgJournal_->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const TJournalRow& row = rows[r];
    // Each pair maps a column to a field of the row; the pointers stay valid because rows outlives
    // the loop.
    const std::pair<int, const std::string*> cells[] = {{jcId, &row.id},
                                                        {scId, &row.idAction},
                                                        {scAction, &row.actType},
                                                        {scUsername, &row.userName},
                                                        {scFullName, &row.fullName},
                                                        {scObject, &row.objName},
                                                        {scDateTime, &row.actTime},
                                                        {scProject, &row.project},
                                                        {scObjectId, &row.objectId},
                                                        {scJournalHost, &row.ip},
                                                        {scJournalDB, &row.dbName},
                                                        {scObjectType, &row.objType},
                                                        {scCanBeReverted, &row.canBeReverted}};
    for (const auto& [column, text] : cells) sgJournal_->setItem(r, column, new QTableWidgetItem(Q(*text)));
  }
  // Selects the first row and keeps the current column, or column 0 when there is none (-1), so
  // the pop-up has a current row.
  sgJournal_->setCurrentCell(0, std::max(0, sgJournal_->currentColumn()));
  Paint();
}

void TfrmJournal::Paint() {
  // highlightRevertible_ holds the switch's state at the last refresh. For example, refresh with
  // the switch on, then uncheck it: the rows stay green until the next refresh.
  const bool on = chbDisplayRollbacks_->isChecked() || highlightRevertible_;
  for (int r = 0; r < sgJournal_->rowCount(); ++r) {
    const QTableWidgetItem* flag = sgJournal_->item(r, scCanBeReverted);
    // Only the exact text "1" marks a row as revertible; a missing cell counts as not revertible.
    const bool revertible = flag && flag->text() == "1";
    for (int c = 0; c < kJournalColumns; ++c)
      if (QTableWidgetItem* cell = sgJournal_->item(r, c))
        cell->setBackground(on && revertible ? QBrush(kRevertible) : QBrush());
  }
}

void TfrmJournal::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  const QDate today = QDate::currentDate();
  // The delete-older date defaults to the first day of the current month, so a dialog shown on the
  // 15th proposes the 1st.
  deDeleteOlder_->setDate(QDate(today.year(), today.month(), 1));
  // The depth comes with the read, on its worker.
  LoadJournals(false, /*readDepth=*/true);
}

void TfrmJournal::sbtnShowClick() {
  LoadJournals(true);
  // Records the switch state that Paint keeps using until the next refresh.
  highlightRevertible_ = chbDisplayRollbacks_->isChecked();
}

void TfrmJournal::OpenPopup() {
  const int row = sgJournal_->currentRow();
  // With no current row there is no flag, and the rollback item stays disabled.
  const QTableWidgetItem* flag = row >= 0 ? sgJournal_->item(row, scCanBeReverted) : nullptr;
  miRollback_->setEnabled(flag && flag->text() == "1");
}

// Rebuilds a record from the visible cells; a missing cell becomes an empty string. The brace
// order must follow TJournalRow's members.
TJournalRow TfrmJournal::RowAt(int row) const {
  const auto text = [this, row](int c) {
    const QTableWidgetItem* cell = sgJournal_->item(row, c);
    return cell ? cell->text().toStdString() : std::string();
  };
  return {text(jcId),        text(scId),         text(scAction),       text(scUsername), text(scFullName),
          text(scObject),    text(scDateTime),   text(scProject),      text(scObjectId), text(scJournalHost),
          text(scJournalDB), text(scObjectType), text(scCanBeReverted)};
}

void TfrmJournal::miJournalRollbackClick() {
  const int row = sgJournal_->currentRow();
  if (row < 0) return;
  // On the database worker; the question comes to this thread.
  main_.DatabaseWork().Start([this, list = main_.WorkEntries(), lists = lists_,
                              chosen = RowAt(row)](TDatabaseWork::Run& run) mutable -> TDatabaseWork::Landing {
    run.Use(list);
    std::vector<std::string> lines;
    const std::string shown = JournalRollback(
        list, lists, chosen,
        [this, &run](const std::string& q) { return run.Ask([this, q] { return prompter_.Confirm(Q(q), false); }); },
        [&lines](const std::string& line) { lines.push_back(line); });
    // The landing closure logs the collected lines in order; an empty result shows no message box.
    return [this, lines = std::move(lines), shown] {
      for (const std::string& line : lines) main_.AddLogEntry(line);
      if (shown.empty()) return;
      // The outcome's kind is told by its text.
      if (shown.rfind("Значения для ", 0) == 0)
        prompter_.Information(Q(shown));
      else if (shown.rfind("Возникла ошибка", 0) == 0)
        prompter_.Error(Q(shown));
      else
        prompter_.Warning(Q(shown));
    };
  });
}

void TfrmJournal::bSetRollbacksCountClick() {
  main_.DatabaseWork().Start(
      [this, list = main_.WorkEntries(), depth = seRollbacks_->value()](TDatabaseWork::Run& run) mutable {
        run.Use(list);
        // SetJournalRollbackDepth runs in the worker, while the capture is initialised. Each text
        // it returns becomes its own information box.
        return TDatabaseWork::Landing([this, shown = SetJournalRollbackDepth(list, depth)] {
          for (const std::string& text : shown) prompter_.Information(Q(text));
        });
      });
}

void TfrmJournal::sbtnDeleteOlderClick() {
  // Asks for confirmation before any work starts; the question shows the date as dd.MM.yyyy.
  if (!prompter_.Confirm(T("Удалить записи старше ") + deDeleteOlder_->date().toString("dd.MM.yyyy") + "?", false))
    return;
  main_.DatabaseWork().Start(
      [this, list = main_.WorkEntries(), date = OleDate(deDeleteOlder_->date())](TDatabaseWork::Run& run) mutable {
        run.Use(list);
        std::vector<std::string> lines;
        const bool deleted =
            DeleteJournalOlderThan(list, date, [&lines](const std::string& line) { lines.push_back(line); });
        return TDatabaseWork::Landing([this, lines = std::move(lines), deleted] {
          for (const std::string& line : lines) main_.AddLogEntry(line);
          // Only a deletion that succeeded reloads the journal, with its lists refilled and the
          // depth left as it is.
          if (deleted) LoadJournals(false);
        });
      });
}

void TfrmJournal::ExportReport() {
  const QString file = files_.SaveFile(T("Экспорт отчёта"), "CSV (*.csv)");
  // An empty name means the save dialog was cancelled.
  if (file.isEmpty()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  bool done = false;
  try {
    std::unique_ptr<lode::db::Query> q =
        TsqliteMForm(main_.SettingsPath()).SQLitetoDataSet("SELECT * FROM v_CacheJournal");
    // The labels follow the view's columns; the type columns and the GUID keep their names.
    const std::vector<std::string> labels = {"№",
                                             "Id действия",
                                             "Действие",
                                             "Пользователь",
                                             "Полное имя",
                                             "Объект",
                                             "Дата и время",
                                             "Проект",
                                             "Id объекта",
                                             "",
                                             "",
                                             "",
                                             "",
                                             "Сервер",
                                             "База данных"};
    // A null query counts as a failure, the same as a failed write.
    done = q && ExportDataSetToCSV(file.toStdString(), q->Data(), labels);
  } catch (const std::exception&) {
    done = false;
  }
  // Every exception is caught above, so the wait cursor is always restored before the message box
  // appears.
  QApplication::restoreOverrideCursor();
  if (done)
    prompter_.Information(T("Экспорт отчёта завершён"));
  else
    prompter_.Error(T("Ошибка экспорта"));
}

}  // namespace vkadmin::ui

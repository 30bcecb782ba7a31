/*
 * Dialog that lists session protocol records read from a local settings cache, with optional
 * project, user and period filters, paging, deletion of old records and CSV export. Reload starts
 * a TCacheLoad worker that refreshes the cache from the work connections and collects the user and
 * project lists. The worker's finish handler stores those lists, re-enables the page bar and
 * redraws the current page. The page bar calls back into ProtocolPaging to get the page layout and
 * into LoadProtocolsFromCache to fill the table. Showing the dialog clears the combos and reloads,
 * and closing it unticks the filter boxes.
 */
#include "vkadmin_ui/protocol_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <exception>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/maintenance.h"
#include "vkadmin/settings_db.h"
#include "vkadmin_ui/cache_load.h"
#include "vkadmin_ui/database_work.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/page_bar.h"

namespace vkadmin::ui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString T(const char* s) { return QString::fromUtf8(s); }

// Column order of sgProtocol_. kPcCount sizes both the table and the cell array in
// LoadProtocolsFromCache, so the header labels and that array must list their ten entries in this
// same order.
enum ProtocolColumn {
  pcId = 0,
  pcUser,
  pcFullName,
  pcStart,
  pcStop,
  pcSession,
  pcApp,
  pcProject,
  pcHost,
  pcDB,
  kPcCount
};

}  // namespace

// Whole days counted from the fixed base date: the day after the base gives 1.0, and earlier dates
// give negative values.
double OleDate(const QDate& date) { return static_cast<double>(QDate(1899, 12, 30).daysTo(date)); }
// Fraction of a day since midnight, for example 06:00 gives 21600 / 86400 = 0.25 and 00:00 gives
// 0.
double OleTime(const QTime& time) { return QTime(0, 0).secsTo(time) / 86400.0; }

// Builds the filter tab, the deletion tab, the table with its context menu, the page bar and the
// busy bar, in that order. Every filter widget starts disabled to match its unticked box.
TfrmProtocol::TfrmProtocol(TfrmBase& main, Prompter& prompter, FileDialogs& files, QWidget* parent)
    : QDialog(parent), main_(main), prompter_(prompter), files_(files) {
  setObjectName("frmProtocol");
  setWindowTitle(T("Протоколирование"));
  auto* layout = new QVBoxLayout(this);
  auto* tabs = new QTabWidget(this);
  auto* filters = new QWidget(tabs);
  auto* grid = new QGridLayout(filters);
  cbFilterProject_ = new QCheckBox(T("Проект:"), filters);
  cbFilterProject_->setObjectName("cbFilterProject");
  cFilterProject_ = new QComboBox(filters);
  cFilterProject_->setObjectName("cFilterProject");
  cbFilterName_ = new QCheckBox(T("Пользователь:"), filters);
  cbFilterName_->setObjectName("cbFilterName");
  cFilterName_ = new QComboBox(filters);
  cFilterName_->setObjectName("cFilterName");
  cbFilterDate_ = new QCheckBox(T("Дата:"), filters);
  cbFilterDate_->setObjectName("cbFilterDate");
  // Both helpers parent their editors to the filter tab, so the tab owns and deletes them.
  const auto date = [&](const char* name) {
    auto* edit = new QDateEdit(filters);
    edit->setObjectName(name);
    edit->setCalendarPopup(true);
    return edit;
  };
  const auto time = [&](const char* name) {
    auto* edit = new QTimeEdit(filters);
    edit->setObjectName(name);
    edit->setDisplayFormat("hh:mm");
    return edit;
  };
  deFrom_ = date("deFrom");
  teFrom_ = time("teFrom");
  deBefore_ = date("deBefore");
  teBefore_ = time("teBefore");
  const QDate today = QDate::currentDate();
  // The default period runs from the first day of the current year at 00:00 to the moment the
  // dialog is built.
  deFrom_->setDate(QDate(today.year(), 1, 1));
  teFrom_->setTime(QTime(0, 0));
  deBefore_->setDate(today);
  teBefore_->setTime(QTime::currentTime());
  auto* update = new QPushButton(T("Обновить"), filters);
  update->setObjectName("sbUpdate");
  grid->addWidget(cbFilterProject_, 0, 0);
  grid->addWidget(cFilterProject_, 0, 1, 1, 4);
  grid->addWidget(cbFilterName_, 1, 0);
  grid->addWidget(cFilterName_, 1, 1, 1, 4);
  grid->addWidget(cbFilterDate_, 2, 0);
  grid->addWidget(new QLabel(T("от:"), filters), 2, 1);
  grid->addWidget(deFrom_, 2, 2);
  grid->addWidget(teFrom_, 2, 3);
  grid->addWidget(new QLabel(T("до:"), filters), 3, 1);
  grid->addWidget(deBefore_, 3, 2);
  grid->addWidget(teBefore_, 3, 3);
  grid->addWidget(update, 3, 4);
  tabs->addTab(filters, T("Фильтры"));
  auto* parameters = new QWidget(tabs);
  auto* older = new QHBoxLayout(parameters);
  older->addWidget(new QLabel(T("Удалить записи старше:"), parameters));
  deDeleteOlder_ = new QDateEdit(QDate(2024, 3, 28), parameters);
  deDeleteOlder_->setObjectName("deDeleteOlder");
  older->addWidget(deDeleteOlder_);
  auto* remove = new QPushButton(T("Удалить"), parameters);
  remove->setObjectName("sbDelete");
  older->addWidget(remove);
  older->addStretch();
  tabs->addTab(parameters, T("Параметры"));
  layout->addWidget(tabs);

  sgProtocol_ = new QTableWidget(0, kPcCount, this);
  sgProtocol_->setObjectName("sgProtocol");
  sgProtocol_->setHorizontalHeaderLabels({T("№"), T("Пользователь"), T("Полное имя"), T("Начало сеанса"),
                                          T("Конец сеанса"), T("Время работы"), T("Приложение"), T("Проект"),
                                          T("Сервер"), T("База данных")});
  sgProtocol_->setSelectionBehavior(QAbstractItemView::SelectRows);
  sgProtocol_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgProtocol_->verticalHeader()->setVisible(false);
  // Moving sections changes only the visual order. setItem still uses the logical ProtocolColumn
  // indexes.
  sgProtocol_->horizontalHeader()->setSectionsMovable(true);
  sgProtocol_->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* popup = new QMenu(this);
  popup->setObjectName("pmProtocol");
  QAction* exportReport = popup->addAction(T("Экспорт отчёта"));
  exportReport->setObjectName("miExportReport");
  popup->addAction(T("Отобразить"))->setObjectName("miShow");
  connect(sgProtocol_, &QWidget::customContextMenuRequested, this,
          [this, popup](const QPoint& at) { popup->popup(sgProtocol_->viewport()->mapToGlobal(at)); });
  connect(exportReport, &QAction::triggered, this, &TfrmProtocol::ExportReport);
  layout->addWidget(sgProtocol_);

  // The first callback turns the page and size strings into paging through ProtocolPaging. It
  // returns false, after logging any exception, when there is no users cache or ProtocolPaging
  // throws. The second callback redraws the table for the current page.
  pages_ = new TPageBar(
      "edPageSize",
      [this](const std::string& page, const std::string& size, TPaging& paging) {
        const SettingsDB settings = main_.UsersCache();
        if (!settings) return false;
        try {
          paging = ProtocolPaging(settings, page, size);
        } catch (const std::exception& e) {
          main_.AddLogEntry(std::string("[Except] ") + e.what());
          return false;
        }
        return true;
      },
      [this] { LoadProtocolsFromCache(); }, this);
  layout->addWidget(pages_);
  auto* busy = new QProgressBar(this);
  busy->setObjectName("pbLoad");
  // A 0..0 range makes the bar an indeterminate busy indicator rather than a percentage.
  busy->setRange(0, 0);
  layout->addWidget(busy);
  load_ = new TCacheLoad(busy, this);

  // The combos and the period follow their boxes.
  for (auto [box, widgets] : {std::pair{cbFilterProject_, QList<QWidget*>{cFilterProject_}},
                              std::pair{cbFilterName_, QList<QWidget*>{cFilterName_}},
                              std::pair{cbFilterDate_, QList<QWidget*>{deFrom_, teFrom_, deBefore_, teBefore_}}}) {
    for (QWidget* w : widgets) w->setEnabled(false);
    // Each lambda holds its own copy of the widget list, so it stays valid after this loop ends.
    connect(box, &QCheckBox::toggled, this, [widgets](bool on) {
      for (QWidget* w : widgets) w->setEnabled(on);
    });
  }
  // The Update button restarts from page 1, whereas the other reload paths keep the current page.
  connect(update, &QPushButton::clicked, this, [this] { Reload(true); });
  connect(remove, &QPushButton::clicked, this, &TfrmProtocol::sbDeleteClick);
  resize(900, 500);
}

// Takes a snapshot of the filter controls for the worker. The user and project filters count only
// when their box is ticked and the combo has a current item, since an empty combo reports index
// -1. The texts are copied even when unused. Each date and time goes out as a separate day count
// and day fraction.
TProtocolOptions TfrmProtocol::Options() const {
  TProtocolOptions o;
  o.useUser = cbFilterName_->isChecked() && cFilterName_->currentIndex() >= 0;
  o.user = cFilterName_->currentText().toStdString();
  o.useProject = cbFilterProject_->isChecked() && cFilterProject_->currentIndex() >= 0;
  o.project = cFilterProject_->currentText().toStdString();
  o.useDate = cbFilterDate_->isChecked();
  o.dateFrom = OleDate(deFrom_->date());
  o.timeFrom = OleTime(teFrom_->time());
  o.dateTo = OleDate(deBefore_->date());
  o.timeTo = OleTime(teBefore_->time());
  return o;
}

// The page bar does the work through the callbacks given in the constructor.
void TfrmProtocol::UpdateProtocolsData() { pages_->UpdateData(); }

// Refills the combos whose boxes are unticked, reads the current page, then redraws the table.
// When refilling or reading throws, the method returns before clearing, so the table keeps its old
// rows.
void TfrmProtocol::LoadProtocolsFromCache() {
  const SettingsDB settings = main_.UsersCache();
  if (!settings) return;
  std::vector<TProtocolRow> rows;
  try {
    // A ticked box keeps its list and choice.
    const auto refill = [](QComboBox* combo, const std::vector<std::string>& items) {
      combo->clear();
      for (const std::string& item : items) combo->addItem(Q(item));
      // Selecting the first item makes Options see a valid index once the box is ticked. An empty
      // list leaves index -1, which keeps the filter off.
      if (combo->count() > 0) combo->setCurrentIndex(0);
    };
    if (!cbFilterName_->isChecked()) refill(cFilterName_, users_);
    if (!cbFilterProject_->isChecked()) refill(cFilterProject_, projects_);
    rows = ProtocolPage(settings, pages_->Paging());
  } catch (const std::exception&) {
    return;
  }
  // The table is cleared first, so rows left from a longer page disappear, and an empty page
  // leaves the table blank.
  sgProtocol_->setRowCount(0);
  if (rows.empty()) {
    main_.AddLogEntry("Нет записей баз данных CacheProtocol.");
    return;
  }
  sgProtocol_->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const TProtocolRow& row = rows[r];
    const std::string cells[kPcCount] = {row.id,          row.nameUser, row.fullName,    row.runSeans, row.stopSeans,
                                         row.sessionTime, row.apName,   row.projectName, row.ip,       row.dbName};
    for (int c = 0; c < kPcCount; ++c) sgProtocol_->setItem(r, c, new QTableWidgetItem(Q(cells[c])));
  }
}

// Does nothing without a settings path. With firstPage true, the page bar returns to page 1 only
// after the load finishes.
void TfrmProtocol::Reload(bool firstPage) {
  const std::string path = main_.SettingsPath();
  if (path.empty()) return;
  sgProtocol_->setRowCount(0);
  // The pages read the cache the worker rewrites: they wait for it.
  pages_->setEnabled(false);
  // The worker reads copies: the list and the filter may change while it runs.
  auto lists = std::make_shared<std::pair<std::vector<std::string>, std::vector<std::string>>>();
  load_->Start(
      path,
      [entries = main_.WorkEntries(), options = Options(), lists](const SettingsDB& settings, TRunStop& stop) {
        // The error is held rather than thrown at once, so ProtocolLists still runs after a failed
        // read.
        std::exception_ptr failed;
        // Connections of the read's own: the entries' stay free for the windows' calls, and a
        // read that waits long holds up none of them.
        std::vector<std::string> failures;
        try {
          TConnectArray own = ConnectCopies(entries, stop, failures);
          vkadmin::LoadProtocols(own, settings, options, &stop);
          // Connection failures are raised only after LoadProtocols has run over the connections
          // that did open, and only the first failure's text is reported.
          if (!failures.empty()) throw std::runtime_error(failures.front());
        } catch (...) {
          failed = std::current_exception();
        }
        // The filter lists change with the cache only: read once here, not on every page.
        ProtocolLists(settings, lists->first, lists->second);
        if (failed) std::rethrow_exception(failed);
      },
      [this, firstPage, lists](const std::string& error) {
        pages_->setEnabled(true);
        users_ = std::move(lists->first);
        projects_ = std::move(lists->second);
        if (!error.empty()) main_.AddLogEntry("[Except] " + error);
        if (firstPage) pages_->SetPage(1);
        UpdateProtocolsData();
        LoadProtocolsFromCache();
      });
}

bool TfrmProtocol::Loading() const { return load_->Running(); }

void TfrmProtocol::WaitForLoad() { load_->Wait(); }

void TfrmProtocol::StopLoad() { load_->Stop(); }

// Stops the worker before the dialog closes through accept, reject or done, so no load is left
// running behind a closed window.
void TfrmProtocol::done(int result) {
  StopLoad();
  QDialog::done(result);
}

void TfrmProtocol::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The boxes are unticked after every close: the first read is unfiltered.
  cFilterName_->clear();
  cFilterProject_->clear();
  Reload(false);
}

void TfrmProtocol::closeEvent(QCloseEvent* event) {
  // Unticking emits toggled, which disables each box's widgets again.
  for (QCheckBox* box : {cbFilterProject_, cbFilterName_, cbFilterDate_}) box->setChecked(false);
  QDialog::closeEvent(event);
}

// Asks with No as the default answer. The deletion then runs through TDatabaseWork on a copy of
// the work entries, with the date converted to a day count.
void TfrmProtocol::sbDeleteClick() {
  const QString date = deDeleteOlder_->date().toString("dd.MM.yyyy");
  if (!prompter_.Confirm(T("Удалить записи старше %1?").arg(date), false)) return;
  main_.DatabaseWork().Start(
      [this, list = main_.WorkEntries(), date = OleDate(deDeleteOlder_->date())](TDatabaseWork::Run& run) mutable {
        run.Use(list);
        std::vector<std::string> lines;
        // The log lines are gathered during the run and written to the log only in the landing,
        // together with the reload, which keeps the current page.
        DeleteProtocolOlderThan(list, date, [&lines](const std::string& line) { lines.push_back(line); });
        return TDatabaseWork::Landing([this, lines = std::move(lines)] {
          for (const std::string& line : lines) main_.AddLogEntry(line);
          Reload(false);
        });
      });
}

// Writes the whole v_CacheProtocol view of the settings file to a CSV file the user chooses.
// Cancelling the file dialog does nothing. Every exception is caught, so the wait cursor is
// restored before either message appears.
void TfrmProtocol::ExportReport() {
  const QString file = files_.SaveFile(T("Экспорт отчёта"), "CSV (*.csv)");
  if (file.isEmpty()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  bool done = false;
  try {
    std::unique_ptr<lode::db::Query> q =
        TsqliteMForm(main_.SettingsPath()).SQLitetoDataSet("SELECT * FROM v_CacheProtocol");
    // The labels follow the view's columns.
    const std::vector<std::string> labels = {
        "№",           "Начало сеанса", "Конец сеанса", "Время работы", "Имя пользователя",
        "Полное имя ", "Приложение",    "Проект",       "Сервер",       "База данных"};
    // A null query, or a false result from the export, counts as failure just like an exception.
    done = q && ExportDataSetToCSV(file.toStdString(), q->Data(), labels);
  } catch (const std::exception&) {
    done = false;
  }
  QApplication::restoreOverrideCursor();
  if (done)
    prompter_.Information(T("Экспорт отчёта завершён"));
  else
    prompter_.Error(T("Ошибка экспорта"));
}

}  // namespace vkadmin::ui

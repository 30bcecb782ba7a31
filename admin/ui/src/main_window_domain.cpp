// The main window and the directory: the domain information read at start, and the users
// grid's refresh from the directory.
#include <QAction>
#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QtConcurrent>

#include "vkadmin/wardlock_library.h"
#include "vkadmin_ui/domain_forms.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/user_form.h"

namespace vkadmin::ui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The progress of a row's refresh, 0..100, kept beside the column's own text.
constexpr int kRefreshProgressRole = Qt::UserRole + 7;
// The entry (DBList id) a users row came from.
constexpr int kHostIdRole = Qt::UserRole + 8;

// Draws a row's refresh progress as a bar where the column holds one.
class ProgressDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QVariant progress = index.data(kRefreshProgressRole);
    if (!progress.isValid()) return QStyledItemDelegate::paint(painter, option, index);
    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(2, 2, -2, -2);
    bar.state = option.state | QStyle::State_Horizontal;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = progress.toInt();
    bar.textVisible = false;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
  }
};

}  // namespace

std::shared_ptr<wardlock::IVKDirectory> TfrmBase::Directory() const {
  const WardlockLibrary* library = WardlockLibrary::Get();
  std::shared_ptr<wardlock::IVKDirectory> directory;
  if (!library || library->GetDirectory(directory) != 0) return nullptr;
  return directory;
}

void TfrmBase::ReadDomainInformationAtStart() {
  std::shared_ptr<wardlock::IVKDirectory> directory = Directory();
  if (!directory) return;
  connect(&domainRead_, &QFutureWatcher<DomainRead>::finished, this, &TfrmBase::DomainInformationRead,
          Qt::UniqueConnection);
  // The directory may take its network timeout to answer: the window is not held up meanwhile.
  domainRead_.setFuture(QtConcurrent::run([directory] {
    DomainRead r;
    r.information =
        vkadmin::ReadDomainInformation(*directory, [&r](const std::string& line) { r.logLines.push_back(line); });
    return r;
  }));
}

void TfrmBase::WaitForDomainInformation() {
  if (!domainRead_.isRunning() && !domainRead_.isFinished()) return;
  domainRead_.waitForFinished();
  QCoreApplication::sendPostedEvents(&domainRead_);
}

void TfrmBase::DomainInformationRead() {
  if (domainRead_.future().resultCount() == 0) return;
  DomainRead r = domainRead_.result();
  domainRead_.setFuture(QFuture<DomainRead>());
  if (closed_) return;
  for (const std::string& line : r.logLines) AddLogEntry(line);
  domain_ = std::move(r.information);
  adForm_->Fill(domain_);
  if (!domain_.DomainAvailable) return;
  userForm_->SetDomain(true, domain_.GlobalLDAP, [this] { return Directory(); });
  userForm_->ADVisible(true);
  SetDomainGlyph(domain_.glyph, Q(domain_.hint));
}

void TfrmBase::SetUserRowHosts(const std::vector<int32_t>& hostIds) {
  for (int r = 0; r < sgVKUsers_->rowCount() && r < static_cast<int>(hostIds.size()); ++r)
    if (QTableWidgetItem* id = sgVKUsers_->item(r, scUsersUserid)) id->setData(kHostIdRole, hostIds[r]);
}

bool TfrmBase::IsUserRowMarked(int row) const {
  const QTableWidgetItem* mark = sgVKUsers_->item(row, scUserCheck);
  return mark && mark->text() == "True";
}

void TfrmBase::aUserADRefreshExecute() {
  if (domainRefresh_.isRunning() || !domain_.DomainAvailable) return;
  std::shared_ptr<wardlock::IVKDirectory> directory = Directory();
  if (!directory) return;
  std::vector<TDomainRefreshRow> rows;
  for (int r = 0; r < sgVKUsers_->rowCount(); ++r) {
    TDomainRefreshRow row;
    const QTableWidgetItem* login = sgVKUsers_->item(r, scUsersUsername);
    const QTableWidgetItem* sam = sgVKUsers_->item(r, scSamAcc);
    const QTableWidgetItem* id = sgVKUsers_->item(r, scUsersUserid);
    row.login = login ? login->text().toStdString() : std::string();
    row.samAccount = sam ? sam->text().toStdString() : std::string();
    row.marked = IsUserRowMarked(r);
    row.hostId = id ? id->data(kHostIdRole).toInt() : 0;
    // The rows to refresh lose their account cell and their mark, as the run's copy does.
    if (!row.samAccount.empty() && row.marked) {
      sgVKUsers_->item(r, scSamAcc)->setText(QString());
      // The mark cell exists wherever IsUserRowMarked saw one.
      sgVKUsers_->item(r, scUserCheck)->setText("False");
      PaintUserRow(r);
    }
    rows.push_back(std::move(row));
  }
  if (sgVKUsers_->itemDelegateForColumn(scProgress) == nullptr)
    sgVKUsers_->setItemDelegateForColumn(scProgress, new ProgressDelegate(sgVKUsers_));
  sgVKUsers_->setColumnWidth(scProgress, 130);
  sgVKUsers_->setCursor(Qt::BusyCursor);
  // The grids and the action wait for the run: its rows are the grid's rows by position, and
  // a disconnection would refill them.
  sgVKUsers_->setEnabled(false);
  sgDBList_->setEnabled(false);
  findChild<QAction*>("aUserADRefresh")->setEnabled(false);
  connect(&domainRefresh_, &QFutureWatcher<TDomainRefreshResult>::finished, this, &TfrmBase::DomainRefreshFinished,
          Qt::UniqueConnection);
  // Copies of the entries share their connections, whose calls are locked by the library.
  TConnectArray list = ConnectList;
  const std::string path = domain_.GlobalLDAP;
  QPointer<TfrmBase> self = this;
  domainRefresh_.setFuture(
      QtConcurrent::run([rows = std::move(rows), list = std::move(list), path, directory, self]() mutable {
        const auto post = [self](std::function<void()> call) {
          QMetaObject::invokeMethod(
              self.data(),
              [self, call] {
                if (self) call();
              },
              Qt::QueuedConnection);
        };
        return DomainRefreshRun(
            rows, list, *directory, path,
            [self, post](const std::string& line) { post([self, line] { self->AddLogEntry(line); }); },
            [self, post](size_t row, int point) {
              post([self, row, point] {
                QTableWidget* grid = self->sgVKUsers_;
                if (static_cast<int>(row) >= grid->rowCount()) return;
                if (QTableWidgetItem* cell = grid->item(static_cast<int>(row), scProgress))
                  cell->setData(kRefreshProgressRole, point);
              });
            });
      }));
}

void TfrmBase::WaitForDomainRefresh() {
  if (!domainRefresh_.isRunning() && !domainRefresh_.isFinished()) return;
  domainRefresh_.waitForFinished();
  // The run's log lines and progress were posted before its end.
  QCoreApplication::sendPostedEvents(this);
  QCoreApplication::sendPostedEvents(&domainRefresh_);
}

void TfrmBase::DomainRefreshFinished() {
  sgVKUsers_->unsetCursor();
  sgVKUsers_->setEnabled(true);
  sgDBList_->setEnabled(true);
  findChild<QAction*>("aUserADRefresh")->setEnabled(true);
  if (domainRefresh_.future().resultCount() == 0) return;
  const TDomainRefreshResult result = domainRefresh_.result();
  domainRefresh_.setFuture(QFuture<TDomainRefreshResult>());
  for (const std::string& line : result.adFormLines) adForm_->LineADD(line);
  prompter_.Information(Q(result.information));
  // A failed search ends the refresh there; the grid stays as the run left it.
  if (!result.completed) return;
  for (int r = 0; r < sgVKUsers_->rowCount(); ++r)
    if (QTableWidgetItem* cell = sgVKUsers_->item(r, scProgress)) cell->setData(kRefreshProgressRole, QVariant());
  sgVKUsers_->setColumnWidth(scProgress, 0);
  aUsersListRefreshExecute();
}

}  // namespace vkadmin::ui

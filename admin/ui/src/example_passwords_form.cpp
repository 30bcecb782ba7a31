/*
 * Shows a modal table of example-database logins with their passwords and lets the user copy them.
 * ShowUsers fills the table and marks rows whose login already existed; those rows show a fixed
 * note instead of a password and are left out of the copy. Finishing the dialog empties the table,
 * so the passwords are held only while the window is open.
 */
#include "vkadmin_ui/example_passwords_form.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace vkadmin::ui {
namespace {

// Data role on the password cell telling whether the login already existed; the copy button skips
// rows where it is true.
constexpr int kExistingRole = Qt::UserRole;

}  // namespace

const char* const TfrmExamplePasswords::kExistingText = "логин уже был на сервере, пароль не изменён";
const char* const TfrmExamplePasswords::kShownOnceText =
    "Пароли показаны один раз и нигде не сохранены. Скопируйте их перед закрытием окна.";
const char* const TfrmExamplePasswords::kAllExistingText =
    "Логины базы примеров уже были на сервере и сохраняют свои пароли.";

TfrmExamplePasswords::TfrmExamplePasswords(QWidget* parent) : QDialog(parent) {
  setObjectName("frmExamplePasswords");
  setWindowTitle(QString::fromUtf8("Пароли пользователей базы примеров"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  lbNote_ = new QLabel(this);
  lbNote_->setObjectName("lbNote");
  lbNote_->setWordWrap(true);
  layout->addWidget(lbNote_);
  sgPasswords_ = new QTableWidget(0, 2, this);
  sgPasswords_->setObjectName("sgPasswords");
  sgPasswords_->setHorizontalHeaderLabels({QString::fromUtf8("Логин"), QString::fromUtf8("Пароль")});
  sgPasswords_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgPasswords_->verticalHeader()->setVisible(false);
  sgPasswords_->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(sgPasswords_);
  auto* buttons = new QHBoxLayout();
  auto* copy = new QPushButton(QString::fromUtf8("Скопировать"), this);
  copy->setObjectName("sbCopy");
  auto* close = new QPushButton(QString::fromUtf8("Закрыть"), this);
  close->setObjectName("sbClose");
  buttons->addStretch();
  buttons->addWidget(copy);
  buttons->addWidget(close);
  layout->addLayout(buttons);
  // Copies one "login;password" line per new login, joined by newlines; two new users a and b give
  // "a;p1\nb;p2". When every login already existed, the clipboard gets empty text.
  connect(copy, &QPushButton::clicked, this, [this] {
    QStringList lines;
    for (int r = 0; r < sgPasswords_->rowCount(); ++r)
      if (!sgPasswords_->item(r, 1)->data(kExistingRole).toBool())
        lines << sgPasswords_->item(r, 0)->text() + ";" + sgPasswords_->item(r, 1)->text();
    QApplication::clipboard()->setText(lines.join("\n"));
  });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  // Closed, the window keeps no password.
  connect(this, &QDialog::finished, this, [this] { sgPasswords_->setRowCount(0); });
  resize(420, 380);
}

void TfrmExamplePasswords::ShowUsers(const std::vector<TExampleUser>& users) {
  // Logins an earlier example database made keep their passwords: there may be none to show.
  const bool anyNew = std::any_of(users.begin(), users.end(), [](const TExampleUser& u) { return !u.existing; });
  lbNote_->setText(QString::fromUtf8(anyNew ? kShownOnceText : kAllExistingText));
  // setRowCount replaces any rows left from an earlier call, and each cell gets a new item owned
  // by the table.
  sgPasswords_->setRowCount(static_cast<int>(users.size()));
  for (int r = 0; r < static_cast<int>(users.size()); ++r) {
    sgPasswords_->setItem(r, 0, new QTableWidgetItem(QString::fromStdString(users[r].login)));
    auto* password = new QTableWidgetItem(users[r].existing ? QString::fromUtf8(kExistingText)
                                                            : QString::fromStdString(users[r].password));
    password->setData(kExistingRole, users[r].existing);
    sgPasswords_->setItem(r, 1, password);
  }
  // open shows the dialog modally without blocking, so ShowUsers returns at once.
  open();
}

}  // namespace vkadmin::ui

/*
 * Builds the fixed-size About dialog: the program name in a bold font six points larger than the
 * label's default, a version line, a wrapped description, and an OK button that accepts the
 * dialog. The version line is filled by SetVersion, which the constructor also calls once with an
 * empty version.
 */
#include "vkadmin_ui/about_form.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vkadmin::ui {

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent) {
  setObjectName("frmAbout");
  setWindowTitle(QString::fromUtf8("О программе"));
  setFixedSize(553, 563);
  auto* layout = new QVBoxLayout(this);
  auto* name = new QLabel(QString::fromUtf8("VKAdmin Администратор"), this);
  name->setObjectName("lbProgramName");
  QFont big = name->font();
  big.setPointSize(big.pointSize() + 6);
  big.setBold(true);
  name->setFont(big);
  version_ = new QLabel(this);
  version_->setObjectName("lbVersion");
  auto* notice = new QLabel(QString::fromUtf8("Администрирование баз данных геологической системы Lode: серверы, "
                                              "базы данных, их структура, копии и пользователи."),
                            this);
  notice->setObjectName("lbNotice");
  notice->setWordWrap(true);
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("btnOK");
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(name);
  layout->addWidget(version_);
  layout->addWidget(notice);
  layout->addStretch();
  layout->addWidget(ok, 0, Qt::AlignRight);
  // Gives the version label its prefix at once, so the line is never blank even if no caller
  // passes a file version.
  SetVersion(QString());
}

// The prefix is always kept and the given text appended to it, so an empty version leaves only
// "Версия: ver. ".
void TfrmAbout::SetVersion(const QString& fileVersion) {
  version_->setText(QString::fromUtf8("Версия: ver. ") + fileVersion);
}

}  // namespace vkadmin::ui

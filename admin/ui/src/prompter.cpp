#include "vkadmin_ui/prompter.h"

#include <QFileDialog>
#include <QMessageBox>

namespace vkadmin::ui {

void MessageBoxPrompter::Error(const QString& text) { QMessageBox::critical(parent_, QString(), text); }
void MessageBoxPrompter::Information(const QString& text) { QMessageBox::information(parent_, QString(), text); }
void MessageBoxPrompter::Warning(const QString& text) { QMessageBox::warning(parent_, QString(), text); }

bool MessageBoxPrompter::Confirm(const QString& text, bool defaultYes) {
  return QMessageBox::question(parent_, QString(), text, QMessageBox::Yes | QMessageBox::No,
                               defaultYes ? QMessageBox::Yes : QMessageBox::No) == QMessageBox::Yes;
}

QString QtFileDialogs::SaveFile(const QString& caption, const QString& filter) {
  return QFileDialog::getSaveFileName(parent_, caption, QString(), filter);
}

QString QtFileDialogs::OpenFile(const QString& caption, const QString& filter) {
  return QFileDialog::getOpenFileName(parent_, caption, QString(), filter);
}

}  // namespace vkadmin::ui

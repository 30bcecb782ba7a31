/*
 * MessageBoxPrompter shows modal Qt message boxes, and QtFileDialogs shows modal Qt file dialogs,
 * both parented to the stored parent_. Box builds every message box with the program title from
 * kProgramTitle. Error, Information, Warning and Confirm each create their box through Box and run
 * it with exec, so each call blocks until the user answers. The box is a unique_ptr and is
 * destroyed when the call returns.
 */
#include "vkadmin_ui/prompter.h"

#include <QFileDialog>
#include <QMessageBox>

#include "vkadmin_ui/russian_texts.h"

namespace vkadmin::ui {

std::unique_ptr<QMessageBox> MessageBoxPrompter::Box(QMessageBox::Icon icon, const QString& text,
                                                     QMessageBox::StandardButtons buttons,
                                                     QMessageBox::StandardButton defaultButton) const {
  auto box = std::make_unique<QMessageBox>(icon, QString::fromUtf8(kProgramTitle), text, buttons, parent_);
  // NoButton leaves the choice of default button to Qt.
  if (defaultButton != QMessageBox::NoButton) box->setDefaultButton(defaultButton);
  return box;
}

void MessageBoxPrompter::Error(const QString& text) { Box(QMessageBox::Critical, text)->exec(); }
void MessageBoxPrompter::Information(const QString& text) { Box(QMessageBox::Information, text)->exec(); }
void MessageBoxPrompter::Warning(const QString& text) { Box(QMessageBox::Warning, text)->exec(); }

// The default button is the one Enter picks, so defaultYes decides what a hasty Enter means. Only
// a click on Yes returns true; No or closing the box returns false.
bool MessageBoxPrompter::Confirm(const QString& text, bool defaultYes) {
  return Box(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
             defaultYes ? QMessageBox::Yes : QMessageBox::No)
             ->exec() == QMessageBox::Yes;
}

QString QtFileDialogs::SaveFile(const QString& caption, const QString& filter) {
  // An empty directory argument lets the dialog choose its start folder. The result is an empty
  // string when the user cancels, and callers treat that as "do nothing".
  return QFileDialog::getSaveFileName(parent_, caption, QString(), filter);
}

QString QtFileDialogs::OpenFile(const QString& caption, const QString& filter) {
  return QFileDialog::getOpenFileName(parent_, caption, QString(), filter);
}

}  // namespace vkadmin::ui

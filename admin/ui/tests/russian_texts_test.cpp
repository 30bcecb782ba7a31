// Qt's own texts, dates and message box titles in Russian, as the program sets them up.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include "vkadmin_ui/prompter.h"
#include "vkadmin_ui/russian_texts.h"

namespace vkadmin::ui {
namespace {

QString T(const char* s) { return QString::fromUtf8(s); }

TEST(RussianTexts, StandardButtonsDatesAndTheProgramsTitle) {
  QTranslator* translator = UseRussianTexts(*QCoreApplication::instance());
  ASSERT_NE(translator, nullptr) << "Qt's Russian translation (qt6-translations-l10n) is not installed";
  QMessageBox question(QMessageBox::Question, "", "", QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  EXPECT_EQ(question.button(QMessageBox::Yes)->text(), T("&Да"));
  EXPECT_EQ(question.button(QMessageBox::No)->text(), T("&Нет"));
  EXPECT_EQ(question.button(QMessageBox::Cancel)->text(), T("Отмена"));
  EXPECT_EQ(QLocale().toString(QDate(2024, 3, 28), QLocale::LongFormat), T("четверг, 28 марта 2024 г."));
  const QDateEdit date(QDate(2024, 3, 28));
  EXPECT_EQ(date.text(), "28.03.2024");

  // Every box of the program carries its title; Confirm's default is the one asked for.
  MessageBoxPrompter prompter;
  for (QMessageBox::Icon icon : {QMessageBox::Critical, QMessageBox::Information, QMessageBox::Warning})
    EXPECT_EQ(prompter.Box(icon, "text")->windowTitle(), T("VKAdmin Администратор"));
  const auto confirm = prompter.Box(QMessageBox::Question, "q", QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  EXPECT_EQ(confirm->windowTitle(), T("VKAdmin Администратор"));
  EXPECT_EQ(static_cast<QAbstractButton*>(confirm->defaultButton()), confirm->button(QMessageBox::No));

  QCoreApplication::removeTranslator(translator);
  QLocale::setDefault(QLocale::c());
}

// Without the translation the program still starts, English.
TEST(RussianTexts, AMissingTranslationIsReported) {
  EXPECT_EQ(UseRussianTexts(*QCoreApplication::instance(), "/nonexistent"), nullptr);
  QLocale::setDefault(QLocale::c());
}

}  // namespace
}  // namespace vkadmin::ui

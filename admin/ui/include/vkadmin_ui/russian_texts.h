// The program speaks Russian: Qt's own texts (standard buttons, the file dialog) from Qt's
// Russian translation, dates and numbers in the Russian locale.
#pragma once

#include <QString>

class QCoreApplication;
class QTranslator;

namespace vkadmin::ui {

// The title of the program's message boxes.
inline const char* const kProgramTitle = "VKAdmin Администратор";

// Sets the Russian locale as the default and installs Qt's Russian translation (qtbase_ru
// from Qt's translations folder, or from folder when given) into app. Returns the installed
// translator (owned by app); null when the translation could not be loaded: Qt's texts then
// stay English.
QTranslator* UseRussianTexts(QCoreApplication& app, const QString& folder = QString());

}  // namespace vkadmin::ui

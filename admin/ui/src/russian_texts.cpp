/*
 * Sets Russian as the default locale and installs Qt's own "qtbase" Russian translation. The
 * translation is read from the given folder, or from Qt's translations path when the folder is
 * empty. If loading or installing fails, the translator is deleted and null is returned; otherwise
 * it belongs to the application object.
 */
#include "vkadmin_ui/russian_texts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace vkadmin::ui {

QTranslator* UseRussianTexts(QCoreApplication& app, const QString& folder) {
  const QLocale russian(QLocale::Russian, QLocale::Russia);
  QLocale::setDefault(russian);
  auto* translator = new QTranslator(&app);
  const QString from = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
  if (!translator->load(russian, "qtbase", "_", from) || !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return nullptr;
  }
  return translator;
}

}  // namespace vkadmin::ui

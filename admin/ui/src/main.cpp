// VKAdmin: makes the windows once and runs them until the main window closes.
//
// --screenshot <png>: once the main window has been shown, draws it into the file and closes
// it in order (the close writes its last lines to the log file), so that a run without a person
// shows what it drew.
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <memory>

#include "vkadmin/data_folder.h"
#include "vkadmin/pg_tools.h"
#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/prompter.h"
#include "vkadmin_ui/russian_texts.h"
#include "vkadmin_ui/settings_entry_store.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Folders an earlier run left when its program was killed (an earlier version's with the
  // password's pass file).
  vkadmin::RemoveAbandonedRunFolders();
  if (!vkadmin::ui::UseRussianTexts(app))
    qWarning("VKAdmin: Qt's Russian translation is missing (Debian package qt6-translations-l10n)");
  QString screenshot;
  const QStringList args = app.arguments();
  const qsizetype at = args.indexOf("--screenshot");
  if (at >= 0 && at + 1 < args.size()) screenshot = args[at + 1];

  vkadmin::ui::MessageBoxPrompter prompter;
  vkadmin::ui::QtFileDialogs files;
  // The entries live in the data folder's Settings.db; without a home folder there is none,
  // and the list stays empty with adding and editing disabled.
  const std::string settingsPath = vkadmin::GetSettingsDBPath();
  std::unique_ptr<vkadmin::ui::SettingsEntryStore> store;
  if (!settingsPath.empty()) store = std::make_unique<vkadmin::ui::SettingsEntryStore>(settingsPath);
  vkadmin::ui::MainWindowOptions options;
  options.store = store.get();
  options.settingsPath = settingsPath;
  vkadmin::ui::TfrmBase window(prompter, files, options);
  window.show();
  bool saved = true;
  if (!screenshot.isEmpty()) {
    QTimer::singleShot(0, &window, [&window, &saved, screenshot] {
      saved = window.grab().save(screenshot, "PNG");
      if (!saved) qWarning("VKAdmin: cannot write %s", qPrintable(screenshot));
      window.close();
    });
  }
  const int status = app.exec();
  return saved ? status : 1;
}

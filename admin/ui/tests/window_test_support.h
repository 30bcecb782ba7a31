// What the window tests share: a prompter and file dialogs that answer as told.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QStringList>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <lode/test/pg.h>
#include <memory>

#include "vkadmin_ui/main_window.h"
#include "vkadmin_ui/settings_entry_store.h"

#include "vkadmin_ui/prompter.h"

namespace vkadmin::ui::test {

namespace pgtest = lode::test;

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// Answers questions as told and remembers what was asked.
class RecordingPrompter final : public Prompter {
 public:
  void Error(const QString& text) override { asked.push_back("error: " + text); }
  void Information(const QString& text) override { asked.push_back("information: " + text); }
  void Warning(const QString& text) override { asked.push_back("warning: " + text); }
  bool Confirm(const QString& text, bool) override {
    asked.push_back("confirm: " + text);
    return answer;
  }
  QStringList asked;
  bool answer = true;
};

// Answers file choices with the path set, or as cancelled when it is empty.
class NoFiles final : public FileDialogs {
 public:
  QString SaveFile(const QString& caption, const QString& filter) override {
    asked << caption + " | " + filter;
    return path;
  }
  QString OpenFile(const QString& caption, const QString& filter) override {
    asked << caption + " | " + filter;
    return path;
  }
  QString path;
  QStringList asked;
};

// A private folder with HOME and the XDG folders pointing into it, so the program's data
// folder and settings stay out of the user's.
inline std::filesystem::path MakePrivateProfile(const std::string& prefix) {
  std::string folder = "/tmp/" + prefix + "_XXXXXX";
  if (!mkdtemp(folder.data())) return {};
  const std::filesystem::path root = folder;
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  return root;
}

// A window in a private profile over entries kept in its own Settings.db, with the test
// cluster's databases and unreachable entries.
class ClusterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakePrivateProfile("vkadmin_window");
    ASSERT_FALSE(root_.empty());
    ConnectList.clear();
    path_ = (root_ / "Settings.db").string();
    store_ = std::make_unique<SettingsEntryStore>(path_);
  }
  void TearDown() override {
    window_.reset();
    ConnectList.clear();
    std::filesystem::remove_all(root_);
  }

  // The administration login on a database of the test cluster.
  static TConnectParams AdminEntry(const std::string& db) {
    const pgtest::PgServer& server = pgtest::Server();
    TConnectParams e;
    e.serverName = server.host;
    e.serverPort = static_cast<uint16_t>(server.port);
    e.dbname = db;
    e.username = server.adminUser;
    e.password = server.adminPassword;
    return e;
  }
  // Its entry in the list.
  void AddDatabase(const std::string& db) { ASSERT_GT(store_->Insert(AdminEntry(db)), 0); }
  // An entry whose port answers nothing: its row shows status 1 after the check.
  void AddUnreachable(const std::string& db, uint16_t port) {
    TConnectParams e;
    e.serverName = "127.0.0.1";
    e.serverPort = port;
    e.dbname = db;
    e.username = "u_" + db;
    e.password = "p";
    ASSERT_GT(store_->Insert(e), 0);
  }
  TfrmBase& Open() {
    MainWindowOptions options;
    options.store = store_.get();
    options.settingsPath = path_;
    options.portCheckTimeoutMs = 500;
    window_ = std::make_unique<TfrmBase>(prompter_, files_, options);
    window_->show();
    window_->WaitForPortChecks();
    return *window_;
  }

  QTableWidget* Servers() { return window_->findChild<QTableWidget*>("sgDBList"); }
  QTableWidget* Users() { return window_->findChild<QTableWidget*>("sgVKUsers"); }
  QAction* Action(const char* name) { return window_->findChild<QAction*>(name); }
  int RowOf(const std::string& db) {
    for (int r = 0; r < Servers()->rowCount(); ++r)
      if (Servers()->item(r, scDBName)->text() == Q(db)) return r;
    return -1;
  }
  // A click as the user makes it: a connect it starts goes on while the test looks.
  void Press(QTableWidget* grid, int row, int column, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const QRect rect = grid->visualRect(grid->model()->index(row, column));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, mods, rect.center());
  }
  // A click whose connect, when it starts one, has been applied.
  void Click(QTableWidget* grid, int row, int column, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    Press(grid, row, column, mods);
    if (column == scSelect) window_->WaitForConnects();
  }
  void Connect(const std::string& db) {
    const int row = RowOf(db);
    ASSERT_GE(row, 0) << db;
    ASSERT_EQ(window_->StatusCell(row), 0) << db;
    Click(Servers(), row, scSelect);
    ASSERT_EQ(window_->StatusCell(row), 5) << db;
  }

  std::filesystem::path root_;
  std::string path_;
  std::unique_ptr<SettingsEntryStore> store_;
  RecordingPrompter prompter_;
  NoFiles files_;
  std::unique_ptr<TfrmBase> window_;
};

}  // namespace vkadmin::ui::test

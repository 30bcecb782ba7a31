// Two small windows over the connected databases: the open sessions, as the main window
// gathered them into Settings.db, and the objects locked in one database with their release.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "vkadmin/locked_objects.h"
#include "vkadmin/user_admin.h"

class QCheckBox;
class QPushButton;
class QTableWidget;

namespace vkadmin::ui {

class TActiveUsersForm : public QDialog {
  Q_OBJECT

 public:
  explicit TActiveUsersForm(QWidget* parent = nullptr);
  // Fills the grid from v_ActiveUsers and shows the window; nothing but the log line when the
  // cache is empty, nothing at all when it cannot be read.
  void LoadActiveUsersFromCache(const SettingsDB& settings, const TEventWriteLogMsg& log);

 private:
  QTableWidget* sgUserStats_ = nullptr;
};

class TDatabaseWork;

class TfrmUnlockObject : public QDialog {
  Q_OBJECT

 public:
  // The database calls run on work.
  explicit TfrmUnlockObject(TDatabaseWork& work, QWidget* parent = nullptr);
  // Reads the database's locks on the worker into the grid (the rows read so far also when
  // the load fails part-way) and shows the window once the load has answered 0.
  void Open(const std::shared_ptr<wardlock::IVKConnectDB>& AConDB);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void sbtnUnlockClick();
  void Fill();

  TDatabaseWork& work_;
  std::shared_ptr<wardlock::IVKConnectDB> FConDB_;
  std::vector<TLockedRow> rows_;
  QTableWidget* sgObjects_ = nullptr;
  QCheckBox* cbUnlockAll_ = nullptr;
  QPushButton* sbtnUnlock_ = nullptr;
};

}  // namespace vkadmin::ui

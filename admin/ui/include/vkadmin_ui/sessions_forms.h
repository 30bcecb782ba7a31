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

class TfrmUnlockObject : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmUnlockObject(QWidget* parent = nullptr);
  // The database's locks in the grid: 0, or the load's failure (the rows read so far stay).
  int32_t LoadLockedObjects(const std::shared_ptr<wardlock::IVKConnectDB>& AConDB);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void sbtnUnlockClick();
  void Fill();

  std::shared_ptr<wardlock::IVKConnectDB> FConDB_;
  std::vector<TLockedRow> rows_;
  QTableWidget* sgObjects_ = nullptr;
  QCheckBox* cbUnlockAll_ = nullptr;
  QPushButton* sbtnUnlock_ = nullptr;
};

}  // namespace vkadmin::ui

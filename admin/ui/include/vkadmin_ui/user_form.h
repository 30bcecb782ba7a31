// The user dialog: a user of the system added to every connected database at once, or
// changed, with a role and the projects it may open in each. With domain information its
// search frame looks people up in the directory and copies a picked one into the profile.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>
#include <string>

#include "vkadmin/connect_types.h"
#include "vkadmin/domain.h"
#include "vkadmin/user_dialog.h"
#include "vkadmin_ui/domain_forms.h"
#include "vkadmin_ui/prompter.h"

class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QWidget;

namespace vkadmin::ui {

class TfrmBase;

class TfrmUser : public QDialog {
  Q_OBJECT

 public:
  TfrmUser(TfrmBase& main, Prompter& prompter, QWidget* parent = nullptr);

  // Add mode for the entry's database; 1, as always.
  int AddNewUser(const TConnectParams& entry);
  // Edit mode for login in the entry's database (its profile is read by Open).
  void EditUser(const std::string& login, const TConnectParams& entry);
  void SetIsEdit(const std::string& login, bool edit);
  // Reads, on the windows' database worker, the edited user's profile and the role and project
  // grids of every connected entry, then fills and shows the dialog.
  void Open();
  bool IsEdit() const { return isEdit_; }
  // Shows or hides the domain area and its button.
  void ADVisible(bool visible);
  // What the start learnt of the domain: the directory's path and how to reach it.
  void SetDomain(bool available, const std::string& ldap, TfrmADUserSearch::Directory directory);
  TfrmADUserSearch* SearchFrame() const { return frmADUserSearch1_; }

 private:
  // What Open reads: the profile of the user edited (when found) and the grids.
  struct Contents {
    std::optional<TUserProfile> profile;
    TUserDialogGrids grids;
  };
  void Show(const Contents& contents);
  void Clear();
  void TabChanged(int index);
  void sbEditClick();
  // The grids' edits written back into grids_.
  void ReadGrids();
  void UserPicked(const TDomainPick& pick);

  TfrmBase& main_;
  Prompter& prompter_;
  bool isEdit_ = false;
  std::string currentLogin_ = "0";
  std::string currentSamAccount_;
  bool domainAvailable_ = false;
  TfrmADUserSearch::Directory directory_;
  // The directory's data of the person picked into this dialog, stored with its save only.
  std::string domainData_;
  std::shared_ptr<wardlock::IVKConnectDB> conDB_;
  TUserDialogGrids grids_;

  QTabWidget* tabs_ = nullptr;
  QLineEdit* edUsername_ = nullptr;
  QLineEdit* edPassword_ = nullptr;
  QLineEdit* edFIO_ = nullptr;
  QLineEdit* edEmail_ = nullptr;
  QWidget* layAD_ = nullptr;
  TfrmADUserSearch* frmADUserSearch1_ = nullptr;
  QTableWidget* sgRoleDB_ = nullptr;
  QTableWidget* sgUsersProjects_ = nullptr;
  QPushButton* sbEdit_ = nullptr;
  QPushButton* sbHomeSearchUser_ = nullptr;
  QPushButton* sbSelectAll_ = nullptr;
};

}  // namespace vkadmin::ui

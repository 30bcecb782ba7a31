// The example database's logins with the passwords drawn for them, shown once after the
// creation: nothing else keeps them. A login the server already had is listed with a note
// instead of a password; when every login was there, the window says that they keep their
// passwords.
#pragma once

#include <QDialog>
#include <vector>

#include "vkadmin/example_users.h"

class QLabel;
class QTableWidget;

namespace vkadmin::ui {

class TfrmExamplePasswords : public QDialog {
  Q_OBJECT

 public:
  // The password cell of a login the server already had.
  static const char* const kExistingText;
  // The note above the list: with a password to show, and when every login was there already.
  static const char* const kShownOnceText;
  static const char* const kAllExistingText;

  explicit TfrmExamplePasswords(QWidget* parent = nullptr);
  // Lists the users and opens the window modally; the texts are dropped when it closes.
  void ShowUsers(const std::vector<TExampleUser>& users);

 private:
  QLabel* lbNote_ = nullptr;
  QTableWidget* sgPasswords_ = nullptr;
};

}  // namespace vkadmin::ui

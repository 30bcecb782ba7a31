// "О программе": the program's name, its version and the project's notice.
#pragma once

#include <QDialog>

class QLabel;

namespace vkadmin::ui {

class TfrmAbout : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmAbout(QWidget* parent = nullptr);
  void SetVersion(const QString& fileVersion);

 private:
  QLabel* version_ = nullptr;
};

}  // namespace vkadmin::ui

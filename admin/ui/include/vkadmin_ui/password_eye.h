// The eye button beside a password field: the text shows while the button is held down.
#pragma once

class QLineEdit;
class QToolButton;
class QWidget;

namespace vkadmin::ui {

// The theme's eye icon where the desktop has one, else the word "Показать": no common font
// draws an eye character, which showed as an empty box.
QToolButton* NewPasswordEye(QLineEdit* password, const char* objectName, QWidget* parent);

}  // namespace vkadmin::ui

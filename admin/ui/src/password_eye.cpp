/*
 * Builds a tool button that shows a password line edit's text only while the button is held down.
 * Pressing switches the edit to Normal echo, and releasing switches it back to Password. The icon
 * comes from the icon theme, and the button shows a text label when the theme has neither icon.
 */
#include "vkadmin_ui/password_eye.h"

#include <QIcon>
#include <QLineEdit>
#include <QToolButton>

namespace vkadmin::ui {

QToolButton* NewPasswordEye(QLineEdit* password, const char* objectName, QWidget* parent) {
  auto* eye = new QToolButton(parent);
  eye->setObjectName(objectName);
  // The second theme name is the fallback for the first, so a null icon here means the theme has
  // neither of them.
  const QIcon icon = QIcon::fromTheme("view-reveal-symbolic", QIcon::fromTheme("view-visible"));
  if (icon.isNull())
    eye->setText(QString::fromUtf8("Показать"));
  else
    eye->setIcon(icon);
  eye->setToolTip(QString::fromUtf8("Показать пароль, пока кнопка нажата"));
  // The password edit is the connection's context object, so both handlers go away with it. The
  // connection pair relies on every press being followed by a release.
  QObject::connect(eye, &QToolButton::pressed, password, [password] { password->setEchoMode(QLineEdit::Normal); });
  QObject::connect(eye, &QToolButton::released, password, [password] { password->setEchoMode(QLineEdit::Password); });
  return eye;
}

}  // namespace vkadmin::ui

// Questions and file choices of the windows go through these two interfaces, so that tests
// answer them; the program answers with QMessageBox and QFileDialog.
#pragma once

#include <QMessageBox>
#include <QString>
#include <memory>

class QWidget;

namespace vkadmin::ui {

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual void Error(const QString& text) = 0;
  virtual void Information(const QString& text) = 0;
  virtual void Warning(const QString& text) = 0;
  // Yes/No; true for Yes.
  virtual bool Confirm(const QString& text, bool defaultYes) = 0;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen path; empty when cancelled.
  virtual QString SaveFile(const QString& caption, const QString& filter) = 0;
  virtual QString OpenFile(const QString& caption, const QString& filter) = 0;
};

// The program's: modal boxes over parent.
class MessageBoxPrompter final : public Prompter {
 public:
  explicit MessageBoxPrompter(QWidget* parent = nullptr) : parent_(parent) {}
  void Error(const QString& text) override;
  void Information(const QString& text) override;
  void Warning(const QString& text) override;
  bool Confirm(const QString& text, bool defaultYes) override;

  // The box each call shows, titled with the program's name.
  std::unique_ptr<QMessageBox> Box(QMessageBox::Icon icon, const QString& text,
                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) const;

 private:
  QWidget* parent_;
};

class QtFileDialogs final : public FileDialogs {
 public:
  explicit QtFileDialogs(QWidget* parent = nullptr) : parent_(parent) {}
  QString SaveFile(const QString& caption, const QString& filter) override;
  QString OpenFile(const QString& caption, const QString& filter) override;

 private:
  QWidget* parent_;
};

}  // namespace vkadmin::ui

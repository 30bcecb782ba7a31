// What the window tests share: a prompter and file dialogs that answer as told.
#pragma once

#include <QStringList>

#include "vkadmin_ui/prompter.h"

namespace vkadmin::ui::test {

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

}  // namespace vkadmin::ui::test

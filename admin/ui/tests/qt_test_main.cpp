// The main of the window tests: one QApplication on Qt's offscreen platform, which needs no
// display (set here, since test discovery runs the program outside CTest's environment).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

extern "C" const char* __lsan_default_suppressions() {
  // Qt's and fontconfig's own allocations kept until exit; never ours.
  return "leak:libQt6Core.so\nleak:libQt6Gui.so\nleak:libQt6Widgets.so\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// gtest main for the window tests: one QApplication on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "ui_widgets.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  // The windows show Qt's standard buttons in Chinese, as the program does.
  hadlex::ui::InstallQtChinese();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

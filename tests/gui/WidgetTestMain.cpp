// The widget tests' main: the application object exists before the first widget, on the
// offscreen platform unless the environment names another.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  // The tests end the event loop themselves; hiding the last window must not.
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}

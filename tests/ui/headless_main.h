// main() for the window tests: headless unless the caller chose a platform.
#pragma once

#include <QApplication>
#include <QTest>

// The platform has to be in the environment before QApplication is constructed, since that is when
// Qt loads its platform plugin. Closing the last window must not quit, because tests close windows
// and go on running the event loop.
#define VLX32_UI_TEST_MAIN(TestClass)                                                 \
  int main(int argc, char** argv) {                                                   \
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen"); \
    QApplication app(argc, argv);                                                     \
    app.setQuitOnLastWindowClosed(false);                                             \
    TestClass test;                                                                   \
    return QTest::qExec(&test, argc, argv);                                           \
  }

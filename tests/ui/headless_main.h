// main() for the window tests: headless unless the caller chose a platform.
#pragma once

#include "ui/qt_translations.h"

#include <QApplication>
#include <QTest>

#include <cstdlib>

#define VLX32_UI_TEST_MAIN(TestClass)                                                 \
  int main(int argc, char** argv) {                                                   \
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen"); \
    QApplication app(argc, argv);                                                     \
    app.setQuitOnLastWindowClosed(false);                                             \
    TestClass test;                                                                   \
    return QTest::qExec(&test, argc, argv);                                           \
  }

// The same under a desktop's locale (LC_ALL), with Qt's own translations loaded for it:
// Qt reads the variable itself when the application starts, so no C library locale
// need be made for it.
#define VLX32_UI_TEST_MAIN_IN_LOCALE(TestClass, locale)                               \
  int main(int argc, char** argv) {                                                   \
    ::setenv("LC_ALL", locale, 1);                                                    \
    ::unsetenv("LANGUAGE");                                                           \
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen"); \
    QApplication app(argc, argv);                                                     \
    app.setQuitOnLastWindowClosed(false);                                             \
    vlx32::LoadQtTranslations(app);                                                   \
    TestClass test;                                                                   \
    return QTest::qExec(&test, argc, argv);                                           \
  }

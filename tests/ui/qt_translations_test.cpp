// Under a German locale Qt's own texts are German and vlx32's stay as they are.
#include "tests/ui/window_fixture.h"
#include "ui/qt_translations.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QMenuBar>
#include <QTranslator>

#include <cstdlib>

namespace {

// Every text of the main window a user reads: title, menus, captions.
QStringList WindowTexts(TfrmMain& window) {
  QStringList texts{window.windowTitle()};
  for (auto* action : window.menuBar()->actions()) texts << action->text();
  for (auto* button : window.findChildren<QPushButton*>()) texts << button->text();
  for (auto* box : window.findChildren<QGroupBox*>()) texts << box->title();
  return texts;
}

QString DialogButton(QFileDialog* dialog, QDialogButtonBox::StandardButton which) {
  auto* box = dialog->findChild<QDialogButtonBox*>();
  return box && box->button(which) ? box->button(which)->text() : QString();
}

}  // namespace

class QtTranslationsTest : public QObject {
  Q_OBJECT

 private slots:
  void qt_texts_follow_the_locale_and_vlx32s_stay() {
    // The window's texts are read before Browse makes the dialog, one of its children.
    vlx32::test::WindowFixture german;
    QStringList withTranslation = WindowTexts(*german.FMain);
    QFileDialog* dialog = german.FMain->OpenDialog();
    QCOMPARE(DialogButton(dialog, QDialogButtonBox::Open), QString("&Öffnen"));
    QCOMPARE(DialogButton(dialog, QDialogButtonBox::Cancel), QString("Abbrechen"));

    for (auto* translator : qApp->findChildren<QTranslator*>()) QCoreApplication::removeTranslator(translator);
    vlx32::test::WindowFixture english;
    QCOMPARE(withTranslation, WindowTexts(*english.FMain));
    QCOMPARE(DialogButton(english.FMain->OpenDialog(), QDialogButtonBox::Open), QString("&Open"));
    QCOMPARE(dialog->nameFilters(), english.FMain->OpenDialog()->nameFilters());
  }
};

int main(int argc, char** argv) {
  // The locale as a German desktop sets it; Qt reads it when the application starts.
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::unsetenv("LANGUAGE");
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  vlx32::LoadQtTranslations(app);
  QtTranslationsTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "qt_translations_test.moc"

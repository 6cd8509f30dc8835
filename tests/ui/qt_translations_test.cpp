// Under a German locale Qt's own texts and the window's own words are German, and the
// texts that stay as they are in every language (captions, the help text, the save
// failure's message) stay byte for byte.
#include "ui/qt_translations.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QMap>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTranslator>
#include <filesystem>

#include "tests/ui/headless_main.h"
#include "tests/ui/window_fixture.h"

namespace {

namespace fs = std::filesystem;

// Every text of the main window a user reads or hears: title, menus, captions.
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

// The note a start button shows for the launcher's `answer` to the path `path`.
QString NoteFor(vlx32::test::WindowFixture& window, const char* button, const std::string& path,
                vlx32::LaunchResult answer) {
  window.FAnswer = std::move(answer);
  window.Edit1()->setText(QString::fromStdString(path));
  window.Find<QPushButton>(button)->click();
  return window.Find<QLabel>("Label1")->text();
}

// Each text of the windows, by where it stands: what they show, say to a screen
// reader, list in Browse's type box, note after a start, and what the box of a failed
// save says.
QMap<QString, QString> EveryText() {
  QMap<QString, QString> texts;
  vlx32::test::ScratchDir scratch;
  // The settings file linked to a device: the close's save fails with its box.
  const fs::path settings = scratch / "vlx32.ini";
  fs::create_symlink("/dev/null", settings);
  vlx32::test::OwnRun run;
  auto window = std::make_unique<vlx32::test::WindowFixture>();
  TfrmMain& main = *window->FMain;
  texts["title"] = main.windowTitle();
  for (auto* action : main.menuBar()->actions()) {
    QMenu* menu = action->menu();
    texts[menu ? menu->objectName() : action->objectName()] = action->text();
    if (menu)
      for (auto* item : menu->actions()) texts[item->objectName()] = item->text();
  }
  for (auto* box : main.findChildren<QGroupBox*>()) texts[box->objectName()] = box->title();
  for (auto* button : main.findChildren<QPushButton*>()) {
    texts[button->objectName()] = button->text();
    if (!button->accessibleDescription().isEmpty())
      texts[button->objectName() + " description"] = button->accessibleDescription();
  }
  TfrmHelp& help = *window->FHelp;
  texts["help title"] = help.windowTitle();
  for (auto* action : help.menuBar()->actions()) texts[action->objectName()] = action->text();
  auto* memo = help.findChild<QPlainTextEdit*>("Memo1");
  texts["Memo1"] = memo->toPlainText();
  texts["Memo1 name"] = memo->accessibleName();
  const QStringList filters = main.OpenDialog()->nameFilters();
  for (int i = 0; i < filters.size(); ++i) texts[QString("filter %1").arg(i)] = filters[i];
  texts["filter shown"] = main.OpenDialog()->selectedNameFilter();

  using namespace vlx32;
  texts["note started"] = NoteFor(*window, "btnIdle", "/bin/true", {.grantedFlags = CreationFlag(PriorityClass::Idle)});
  texts["note lowered"] =
      NoteFor(*window, "btnHigh", "/bin/true", {.grantedFlags = CreationFlag(PriorityClass::Normal)});
  texts["note in a scope"] = NoteFor(*window, "btnRealTime", "/bin/true",
                                     {.grantedFlags = CreationFlag(PriorityClass::RealTime), .scope = "app-x.scope"});
  // A bare name that is nowhere: the folder it was looked for in is the current one.
  texts["note missing"] =
      NoteFor(*window, "btnNormal", "no-such-program-here", {.stage = LaunchStage::Exec, .error = ENOENT});

  TfrmMain failing({.settingsFile = settings, .applicationTitle = "vlx32", .run = run.Start()});
  failing.show();
  failing.findChild<QLineEdit*>("Edit1")->setText("/changed");
  const QStringList boxes = test::AnswerMessageBoxes([&] { failing.Quit1Click(); }, {}, true);
  texts["save failure"] = boxes.value(0).replace(QString::fromStdString(settings.string()), "FILE");
  return texts;
}

void RemoveTranslators() {
  for (auto* translator : qApp->findChildren<QTranslator*>()) QCoreApplication::removeTranslator(translator);
}

}  // namespace

class QtTranslationsTest : public QObject {
  Q_OBJECT

 private slots:
  void qt_texts_follow_the_locale_and_vlx32s_captions_stay() {
    // The window's texts are read before Browse makes the dialog, one of its children.
    vlx32::test::WindowFixture german;
    QStringList withTranslation = WindowTexts(*german.FMain);
    QFileDialog* dialog = german.FMain->OpenDialog();
    QCOMPARE(DialogButton(dialog, QDialogButtonBox::Open), QString("&Öffnen"));
    QCOMPARE(DialogButton(dialog, QDialogButtonBox::Cancel), QString("Abbrechen"));

    RemoveTranslators();
    vlx32::test::WindowFixture english;
    QCOMPARE(withTranslation, WindowTexts(*english.FMain));
    QCOMPARE(DialogButton(english.FMain->OpenDialog(), QDialogButtonBox::Open), QString("&Open"));
    vlx32::LoadQtTranslations(*qApp);
  }

  // Every text either stays as it is in every language or is German under a German
  // locale: a text left out of the translations shows up as the same in both.
  void own_words_are_german_and_the_fixed_texts_stay() {
    QVERIFY2(vlx32::LoadOwnTranslations(*qApp, VLX32_TRANSLATIONS_DIR),
             "no German translation in " VLX32_TRANSLATIONS_DIR);
    const QMap<QString, QString> german = EveryText();
    RemoveTranslators();
    const QMap<QString, QString> english = EveryText();
    vlx32::LoadQtTranslations(*qApp);
    QCOMPARE(german.keys(), english.keys());

    const QString cwd = QDir::currentPath();
    const QMap<QString, QString> fixed{
        {"title", "Dorvath Velarix 32, Vers. 1.01"},
        {"File1", "&File"},
        {"Quit1", "&Quit"},
        {"Help1", "&Help"},
        {"GroupBox1", "Program Name"},
        {"btnBrowse", "Browse"},
        {"btnIdle", "Start with idle Priority"},
        {"btnNormal", "Start with normal Priority"},
        {"btnHigh", "Start with high Priority"},
        {"btnRealTime", "Start with Real-Time Priority"},
        {"help title", "VLX Help"},
        {"Close1", "&Close"},
        {"Memo1", TfrmHelp::kHelpText},
    };
    for (auto text = fixed.begin(); text != fixed.end(); ++text) {
      QCOMPARE(german.value(text.key()), text.value());
      QCOMPARE(english.value(text.key()), text.value());
    }
    QVERIFY(german["Memo1"].startsWith("Dorvath Velarix for Windows 95/NT\n"));
    // The save failure's message is the same; its detail is the window's own.
    QCOMPARE(
        english["save failure"],
        QString("vlx32|Kann nicht nach vlx32.ini schreiben.|FILE: not a regular file|%1").arg(QMessageBox::Critical));
    QCOMPARE(
        german["save failure"],
        QString("vlx32|Kann nicht nach vlx32.ini schreiben.|FILE: keine reguläre Datei|%1").arg(QMessageBox::Critical));

    // English as before, German where the translations say so.
    const QMap<QString, std::pair<QString, QString>> own{
        {"filter 0", {"Applications", "Anwendungen"}},
        {"filter 1", {"Programs (files you may run)", "Programme (Dateien, die Sie ausführen dürfen)"}},
        {"filter 2", {"All files (*)", "Alle Dateien (*)"}},
        {"filter shown", {"Programs (files you may run)", "Programme (Dateien, die Sie ausführen dürfen)"}},
        {"note started", {"Started with idle priority", "Mit Priorität „Leerlauf“ gestartet"}},
        {"note lowered",
         {"Started with normal priority: no right to high priority",
          "Mit Priorität „normal“ gestartet: kein Recht auf Priorität „hoch“"}},
        {"note in a scope",
         {"Started with real-time priority, in its scope app-x.scope",
          "Mit Priorität „Echtzeit“ gestartet, in seinem Scope app-x.scope"}},
        {"note missing",
         {"no-such-program-here: not started: no such file in " + cwd + "; the search path is not used",
          "no-such-program-here: nicht gestartet: keine solche Datei in " + cwd +
              "; der Suchpfad wird nicht verwendet"}},
        {"btnIdle description",
         {"Starts the program with the idle CPU and I/O class: it runs only when nothing else wants the processor or "
          "the disk",
          "Startet das Programm mit der CPU- und E/A-Klasse Leerlauf: es läuft nur, wenn nichts anderes den Prozessor "
          "oder die Festplatte braucht"}},
        {"Memo1 name", {"Help text", "Hilfetext"}},
    };
    for (auto text = own.begin(); text != own.end(); ++text) {
      QCOMPARE(english.value(text.key()), text.value().first);
      QCOMPARE(german.value(text.key()), text.value().second);
    }
    for (const QString& key : english.keys()) {
      if (fixed.contains(key) || key == "save failure") continue;
      QVERIFY2(german[key] != english[key], qPrintable(key + " stays English: " + english[key]));
    }
  }

  // The German names are no name patterns either: each entry lists what it says.
  void german_type_entries_list_what_they_say() {
    QVERIFY(vlx32::LoadOwnTranslations(*qApp, VLX32_TRANSLATIONS_DIR));
    vlx32::test::ScratchDir scratch;
    fs::create_directories(scratch / "Ordner");
    vlx32::test::WriteFile(scratch / "Programm", "#!/bin/sh\nexit 0\n", static_cast<fs::perms>(0755));
    vlx32::test::WriteFile(scratch / "Dateien", "not a program\n", static_cast<fs::perms>(0644));
    vlx32::test::WriteFile(scratch / "x.desktop", "[Desktop Entry]\n", static_cast<fs::perms>(0644));
    const QString where = QString::fromStdString(scratch.path().string());
    // A window each: a folder the dialog has loaded once is not loaded again.
    auto listed = [&](const QString& filter, const std::function<void(QFileDialog*)>& whileShown = {}) {
      vlx32::test::WindowFixture window;
      QFileDialog* dialog = window.FMain->OpenDialog();
      return vlx32::test::ListedNames(dialog, where, filter, [&] {
        if (whileShown) whileShown(dialog);
      });
    };
    QCOMPARE(listed("Programme (Dateien, die Sie ausführen dürfen)"), QStringList({"..", "Ordner", "Programm"}));
    QCOMPARE(listed("Alle Dateien (*)"), QStringList({"..", "Dateien", "Ordner", "Programm", "x.desktop"}));
    // Chosen by the user, the applications entry goes where the desktop keeps them.
    const fs::path applications = scratch / "data" / "applications";
    fs::create_directories(applications);
    vlx32::test::WriteFile(applications / "a.desktop", "[Desktop Entry]\n", static_cast<fs::perms>(0644));
    QString shown;
    {
      const vlx32::test::ScopedEnvironment dataHome(
          {{"XDG_DATA_HOME", QFile::encodeName(QString::fromStdString((scratch / "data").string()))}});
      listed("Anwendungen", [&](QFileDialog* dialog) { shown = dialog->directory().absolutePath(); });
    }
    QCOMPARE(shown, QString::fromStdString(applications.string()));
    RemoveTranslators();
    vlx32::LoadQtTranslations(*qApp);
  }
};

// The locale as a German desktop sets it.
VLX32_UI_TEST_MAIN_IN_LOCALE(QtTranslationsTest, "de_DE.UTF-8")
#include "qt_translations_test.moc"

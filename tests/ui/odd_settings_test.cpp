// The main window on settings files that are not what the program writes: it
// starts, shows what the read rules give, and a close that changes nothing leaves
// the file as it was.
#include "settings/settings_file.h"
#include "tests/support/probe_support.h"
#include "tests/ui/headless_main.h"
#include "tests/ui/window_fixture.h"
#include "ui/main/TfrmMain.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using namespace std::string_literals;

Q_DECLARE_METATYPE(std::string)

namespace {

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Garbage(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 7919 + i / 13) % 256);
  return bytes;
}

std::string TenMegabytes() {
  std::string text = "; generated\n[general]\nprogram=/big/one\n[padding]\n";
  const std::string line = "filler=" + std::string(120, 'f') + "\n";
  while (text.size() < (10u << 20)) text += line;
  return text;
}

}  // namespace

class OddSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void startsAndShowsWhatTheReadRulesGive_data() {
    QTest::addColumn<std::string>("file");
    QTest::addColumn<QString>("shown");  // as far as the field holds
    QTest::newRow("empty") << ""s << "";
    QTest::newRow("binary garbage") << Garbage(70000) << "";
    QTest::newRow("10 MB") << TenMegabytes() << "/big/one";
    QTest::newRow("no line end at the end") << "[general]\nprogram=/no/line/end"s << "/no/line/end";
    // Without LF it is all one line, and that line is a section header.
    QTest::newRow("only CR line ends") << "[general]\rprogram=/cr/only\r"s << "";
    QTest::newRow("key outside any section") << "program=/outside\n[general]\nother=1\n"s << "";
    QTest::newRow("duplicate sections, first has it")
        << "[general]\nprogram=/first\n[general]\nprogram=/second\n"s << "/first";
    QTest::newRow("duplicate sections, later has it")
        << "[general]\nother=1\n[general]\nprogram=/second\n"s << "";
    QTest::newRow("NUL in the value") << "[general]\nprogram=/a\0b\n"s << "";
    QTest::newRow("not UTF-8") << "[general]\nprogram=/opt/caf\xe9/\xff run\n"s
                               << QString::fromStdString("/opt/caf\xe9/\xff run");
    // Longer than the field holds: it shows the start, and the whole goes back.
    QTest::newRow("value longer than the field") << "[general]\nprogram=/" + std::string(40000, 'x') + "\n"
                                << "/" + QString(40000, 'x');
  }
  void startsAndShowsWhatTheReadRulesGive() {
    QFETCH(std::string, file);
    QFETCH(QString, shown);
    vlx32::test::ScratchDir scratch;
    const fs::path settings = scratch / "vlx32.ini";
    vlx32::test::WriteFile(settings, file);
    const std::string loaded = vlx32::LoadProgramPath(settings);

    vlx32::test::OwnRun run;
    TfrmMain main({.settingsFile = settings, .applicationTitle = "vlx32", .run = run.Start()});
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    auto* edit = main.findChild<QLineEdit*>("Edit1");
    QCOMPARE(edit->text(), shown.left(edit->maxLength()));

    QStringList boxes = vlx32::test::AnswerMessageBoxes([&] { main.Quit1Click(); });
    QCOMPARE(boxes, QStringList());
    QVERIFY(!main.isVisible());
    // The path field was not touched, so the close writes nothing.
    QVERIFY(vlx32::LoadProgramPath(settings) == loaded);
    QVERIFY2(ReadBytes(settings) == file, "the save changed the file");
  }

  // vlx32.ini linked to a device: a changed path is refused with the box, which
  // says why, and nothing is made beside the device.
  void settingsLinkedToADeviceRefusesTheSave_data() {
    QTest::addColumn<QString>("device");
    QTest::newRow("/dev/null") << "/dev/null";
    QTest::newRow("/dev/zero") << "/dev/zero";
    QTest::newRow("/dev/full") << "/dev/full";
  }
  void settingsLinkedToADeviceRefusesTheSave() {
    QFETCH(QString, device);
    vlx32::test::ScratchDir scratch;
    const fs::path settings = scratch / "vlx32.ini";
    fs::create_symlink(device.toStdString(), settings);
    const fs::path lock = fs::path(device.toStdString()).parent_path() /
                          ("." + fs::path(device.toStdString()).filename().string() + ".lock");
    const bool lockThere = fs::exists(lock);

    vlx32::test::OwnRun run;
    TfrmMain main({.settingsFile = settings, .applicationTitle = "vlx32", .run = run.Start()});
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    main.findChild<QLineEdit*>("Edit1")->setText("/changed");
    QStringList boxes = vlx32::test::AnswerMessageBoxes([&] { main.Quit1Click(); }, {}, true);
    QCOMPARE(boxes, QStringList{QString("vlx32|Kann nicht nach vlx32.ini schreiben.|%1: not a regular file|%2")
                                    .arg(QString::fromStdString(settings.string()))
                                    .arg(QMessageBox::Critical)});
    QVERIFY(main.SaveFailed());
    QVERIFY2(lockThere || !fs::exists(lock), "the save left a lock file beside the device");
    QCOMPARE(fs::read_symlink(settings), fs::path(device.toStdString()));
  }

  // Such a name cannot be typed into the field, but a remembered one is started
  // as stored.
  void rememberedNameThatIsNotUtf8IsStartedAsStored() {
    vlx32::test::ScratchDir scratch;
    const fs::path program = scratch / "caf\xe9 \xff";
    fs::copy_file(VLX32_PROBE, program);
    const fs::path settings = scratch / "vlx32.ini";
    vlx32::test::WriteFile(settings, "[general]\nprogram=" + program.string() + "\n");
    vlx32::test::DirectProbeTo(scratch / "report");

    vlx32::test::OwnRun run;
    TfrmMain main({.settingsFile = settings, .applicationTitle = "vlx32", .run = run.Start()});
    main.show();
    QTest::mouseClick(main.findChild<QPushButton*>("btnIdle"), Qt::LeftButton);
    auto seen = vlx32::test::WaitForReport(scratch / "report");
    QVERIFY2(seen, "not started");
    QVERIFY(seen->at("argv0") == program.string());
  }
};

VLX32_UI_TEST_MAIN(OddSettingsTest)
#include "odd_settings_test.moc"

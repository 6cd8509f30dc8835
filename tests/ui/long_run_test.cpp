// One interactive run with a thousand starts: nothing left behind in vlx32, and
// nothing of vlx32's in the programs it starts.
#include "launch/launcher.h"
#include "tests/support/own_run.h"
#include "tests/support/probe_support.h"
#include "tests/ui/headless_main.h"
#include "ui/main/TfrmMain.h"

#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; GCC installs no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace fs = std::filesystem;

namespace {

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;  // the iterator's own
}

long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == "VmRSS:" && status >> value) return value;
    status.ignore(1 << 10, '\n');
  }
  return -1;
}

// What a leak would raise. Under AddressSanitizer freed memory waits in quarantine, so
// VmRSS only grows; there the allocator's count of live bytes stands in for it.
long MemoryKilobytes() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  return ResidentKilobytes();
#endif
}

// Without CAP_SYS_ADMIN the kernel takes one group write per 100 ms: the writes it
// still holds back keep their /proc/PID/autogroup open until they are given up.
void GiveUpHeldGroupWrites() { vlx32::WaitForGroupWrites(std::chrono::milliseconds(0)); }

}  // namespace

class LongRunTest : public QObject {
  Q_OBJECT

 private slots:
  void thousandStartsLeaveNothingBehind() {
    constexpr int kStarts = 1000;
    constexpr int kSampleEvery = 100;
    vlx32::test::ScratchDir scratch;
    const fs::path settings = scratch / "vlx32.ini";
    const fs::path tiny = scratch / "true";
    const fs::path probe = scratch / "probe";
    const fs::path report = scratch / "report";
    fs::copy_file("/bin/true", tiny);
    fs::copy_file(VLX32_PROBE, probe);
    vlx32::test::DirectProbeTo(report);

    // Offscreen there is no display connection, and the settings file is closed
    // between accesses: stand-ins for both, opened as a careless library would,
    // without close-on-exec.
    vlx32::test::WriteFile(settings, "[general]\nprogram=" + tiny.string() + "\n");
    int heldSettings = ::open(settings.c_str(), O_RDONLY);
    int display[2];
    QVERIFY(heldSettings >= 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, display) == 0);

    vlx32::test::OwnRun run;
    TfrmMain main({.settingsFile = settings, .applicationTitle = "vlx32", .run = run.Start()});
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    auto* edit = main.findChild<QLineEdit*>("Edit1");
    auto* button = main.findChild<QPushButton*>("btnIdle");
    QCOMPARE(edit->text(), QString::fromStdString(tiny.string()));

    auto sample = [&] {
      fs::remove(report);
      edit->setText(QString::fromStdString(probe.string()));
      QTest::mouseClick(button, Qt::LeftButton);
      edit->setText(QString::fromStdString(tiny.string()));
      auto seen = vlx32::test::WaitForReport(report);
      QVERIFY2(seen, "the probe did not report");
      QCOMPARE(QString::fromStdString(seen->at("fds")), QString("0,1,2"));
    };
    // Warm up: first uses allocate what stays (fonts, caches, the launcher's pages).
    for (int i = 0; i < 20; ++i) QTest::mouseClick(button, Qt::LeftButton);
    sample();
    GiveUpHeldGroupWrites();
    const int fdsBefore = OpenDescriptors();
    const long memoryBefore = MemoryKilobytes(), rssBefore = ResidentKilobytes();

    for (int i = 1; i <= kStarts; ++i) {
      if (i % kSampleEvery == 0) {
        sample();
      } else {
        QTest::mouseClick(button, Qt::LeftButton);
      }
      QCOMPARE(vlx32::test::UnreapedChildren(), 0);
    }
    QApplication::processEvents();

    GiveUpHeldGroupWrites();
    const int fdsAfter = OpenDescriptors();
    const long memoryAfter = MemoryKilobytes(), rssAfter = ResidentKilobytes();
    qInfo("%d starts: descriptors %d -> %d, VmRSS %ld -> %ld kB, bounded: %ld -> %ld kB", kStarts, fdsBefore,
          fdsAfter, rssBefore, rssAfter, memoryBefore, memoryAfter);
    QCOMPARE(fdsAfter, fdsBefore);
    // A leak of even 4 kB per start would pass 4 MB; allocator noise stays far below.
    QVERIFY2(memoryAfter - memoryBefore < 4 * 1024, "memory grows with each start");
    ::close(heldSettings);
    ::close(display[0]);
    ::close(display[1]);
  }
};

VLX32_UI_TEST_MAIN(LongRunTest)
#include "long_run_test.moc"

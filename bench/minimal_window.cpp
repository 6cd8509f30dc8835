// The smallest Qt 6 Widgets program with a window, to compare vlx32 against. On the
// window's first activation it sends a time stamp to $BENCH_STAMP_FIFO (when set)
// and quits, unless BENCH_STAY=1 keeps it open for the memory benchmark.
// BENCH_TEXT=1 puts one push button with a caption in it, to show what loading the
// desktop's fonts costs a window that draws any text at all.
#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

class TMinimalWindow : public QWidget {
 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::WindowActivate && !FActivated) {
      FActivated = true;
      SendStamp();
      if (qEnvironmentVariableIntValue("BENCH_STAY") != 1) QApplication::quit();
    }
    return QWidget::event(event);
  }

 private:
  static void SendStamp() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char* fifo = std::getenv("BENCH_STAMP_FIFO");
    if (!fifo) return;
    char line[32];
    int n = std::snprintf(line, sizeof line, "%lld\n",
                          static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
    int fd = open(fifo, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, line, static_cast<size_t>(n)) != n) std::perror("minimal_window: stamp");
    ::close(fd);
  }

  bool FActivated = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TMinimalWindow window;
  window.setWindowTitle("minimal");
  window.resize(320, 120);
  if (qEnvironmentVariableIntValue("BENCH_TEXT") == 1) {
    auto* button = new QPushButton("Start with idle Priority", &window);
    button->setGeometry(8, 8, 300, 24);
  }
  window.show();
  return app.exec();
}

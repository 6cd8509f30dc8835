// The smallest Qt 6 Widgets program with a window, to compare vlx32 against. On the
// window's first activation it sends a time stamp to $BENCH_STAMP_FIFO (when set)
// and quits, unless BENCH_STAY=1 keeps it open for the memory benchmark.
// BENCH_TEXT=1 puts one push button with a caption in it, in a layout: the window's
// size then depends on its text, so the text is measured before the window is shown,
// as in any window laid out around its text (vlx32's is). That loads the desktop's
// fonts before the window is mapped; a button placed by hand would first measure its
// caption when painted, after the map, and map as soon as a window with no text.
#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QVBoxLayout>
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
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QPushButton("Start with idle Priority"));
  }
  window.show();
  return app.exec();
}

// A drag source as a file manager is one, on whichever platform Qt runs: a small window
// titled "drag source"; a press in it starts a drag of the data given, byte for byte,
// offered as a copy. Prints "pressed" as the drag starts and "action=copy" or
// "action=ignore" for what the target took when it ends, and exits at once.
//   drag_source TYPE DATA [TYPE DATA]...
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// QMimeData's own setData would parse a URI list and write it back mended.
class RawData : public QMimeData {
 public:
  explicit RawData(std::vector<std::pair<QString, QByteArray>> offers) : FOffers(std::move(offers)) {}
  bool hasFormat(const QString& format) const override { return formats().contains(format); }
  QStringList formats() const override {
    QStringList types;
    for (const auto& offer : FOffers) types << offer.first;
    return types;
  }

 protected:
  QVariant retrieveData(const QString& format, QMetaType) const override {
    for (const auto& offer : FOffers)
      if (offer.first == format) return offer.second;
    return {};
  }

 private:
  std::vector<std::pair<QString, QByteArray>> FOffers;
};

class Source : public QWidget {
 public:
  explicit Source(std::vector<std::pair<QString, QByteArray>> offers) : FOffers(std::move(offers)) {
    setWindowTitle("drag source");
    resize(160, 100);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || FDragged) return;
    FDragged = true;
    auto* drag = new QDrag(this);
    drag->setMimeData(new RawData(FOffers));
    std::printf("pressed\n");
    std::fflush(stdout);
    const Qt::DropAction taken = drag->exec(Qt::CopyAction, Qt::CopyAction);
    std::printf("action=%s\n", taken == Qt::CopyAction ? "copy" : taken == Qt::IgnoreAction ? "ignore" : "other");
    std::fflush(stdout);
    // Nothing is left to do: no clean-up of Qt's that could wait on the compositor.
    std::_Exit(0);
  }

 private:
  std::vector<std::pair<QString, QByteArray>> FOffers;
  bool FDragged = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: drag_source TYPE DATA [TYPE DATA]...\n");
    return 2;
  }
  std::vector<std::pair<QString, QByteArray>> offers;
  for (int i = 1; i + 1 < argc; i += 2) offers.emplace_back(QString::fromLocal8Bit(argv[i]), QByteArray(argv[i + 1]));
  Source source(std::move(offers));
  source.show();
  return app.exec();
}

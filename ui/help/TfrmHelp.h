// The help window: a fixed page on the priority classes and the command line.
#pragma once

#include <QMainWindow>
#include <QPointer>

class QAction;
class QPlainTextEdit;

class TfrmHelp : public QMainWindow {
  Q_OBJECT

 public:
  // The page as the window first shows it, 25 lines.
  static const QString kHelpText;

  explicit TfrmHelp(QWidget* parent = nullptr);

  // The window it first opens beside, not over: the main window, of which it never
  // covers the part from the top of its frame down to the bottom of `keepUncovered`
  // (the title, the menu bar, the path field and Browse).
  void SetBeside(QWidget* window, QWidget* keepUncovered) {
    FBeside = window;
    FKeepUncovered = keepUncovered;
  }

  // The frame, place and size, that a frame of `size` gets beside `besideFrame` on the
  // screen area `available`: the room right of it, left of it, below `keepClear`
  // (over the lower part of `besideFrame` where it must) or above it, whichever shows
  // the most of the window and covers the least of the other; never larger than the
  // area. Beside it, its top is level with the other's where the height allows.
  static QRect Placement(const QRect& besideFrame, const QRect& keepClear, const QSize& size, const QRect& available);

  void Close1Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The width the page needs to show its widest line whole, with the window's font.
  int PageWidth() const;

  QMenuBar* MainMenu1;
  QAction* Close1;
  QPlainTextEdit* Memo1;
  QPointer<QWidget> FBeside;
  QPointer<QWidget> FKeepUncovered;
  bool FShownBefore = false;
};

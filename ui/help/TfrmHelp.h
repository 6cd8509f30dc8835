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

  // The window it first opens beside, not over: the main window.
  void SetBeside(QWidget* window) { FBeside = window; }

  // Where a frame of `size` goes beside `besideFrame` on the screen area `available`:
  // right of it where that fits, else left, else on the side with more room, kept
  // inside the area; its top level with the other's where the height allows.
  static QPoint BesidePosition(const QRect& besideFrame, const QSize& size, const QRect& available);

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
  bool FShownBefore = false;
};

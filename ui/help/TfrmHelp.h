// The help window: a fixed page on the priority classes and the command line.
#pragma once

#include <QMainWindow>

class QAction;
class QPlainTextEdit;

class TfrmHelp : public QMainWindow {
  Q_OBJECT

 public:
  // The page as the window first shows it, 25 lines.
  static const QString kHelpText;

  explicit TfrmHelp(QWidget* parent = nullptr);

  void Close1Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QMenuBar* MainMenu1;
  QAction* Close1;
  QPlainTextEdit* Memo1;
  bool FShownBefore = false;
};

// The main window: the path field, Browse, the four start buttons, and the
// activation check and timer that drive the command line's countdown.
#pragma once

#include "launch/priority.h"
#include "ui/window_run.h"

#include <QMainWindow>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QAction;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;
class TfrmHelp;
namespace vlx32 {
class Scaler;
class StartActivation;
}

class TfrmMain : public QMainWindow {
  Q_OBJECT

 public:
  struct Options {
    std::filesystem::path settingsFile;  // where the remembered path lives
    QString applicationTitle;            // titles error boxes
    // The run main made, whose command-line start was made before the window: the
    // parameter check, the countdown and the buttons' starts are its.
    vlx32::WindowRun run;
  };

  explicit TfrmMain(Options options, QWidget* parent = nullptr);

  // The help window, created after this one; it is shown by Help and watched so that
  // a return from it counts as an activation.
  void SetHelpWindow(TfrmHelp* help);
  // Or made by `make` when Help first shows it: a window nobody opens costs the start
  // nothing (its page, its menu bar, its fonts).
  void SetHelpWindowMaker(std::function<TfrmHelp*()> make);

  // The file dialog that Browse runs; kept for the whole run so it reopens where it
  // was left when the path field names no existing folder.
  QFileDialog* OpenDialog();

  void FormCreate();
  void FormActivate();
  void FormClose();
  void btnBrowseClick();
  void btnIdleClick();
  void btnNormalClick();
  void btnHighClick();
  void btnRealTimeClick();
  void Quit1Click();
  void Help1Click();
  void Timer1Timer();

  // The session manager asked for the data to be saved (commitDataRequest): the
  // session may be ending. If the application is then told to quit, the window goes
  // without saving; a log-out that is cancelled, or a checkpoint, changes nothing.
  void SessionEnding();

  // The close's save of the path failed (and its box was shown): vlx32 then ends
  // with a status that says it failed.
  bool SaveFailed() const { return FSaveFailed; }

  // A command-line start counts down, kept by the run: the window goes on its third tick.
  bool CountdownActive() const { return FOptions.run.CountdownActive(); }

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A file or an application dropped anywhere on the window fills the path field.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // The dropped file's path, when the drop names exactly one local file and can be
  // taken as a copy or link; nullopt refuses it.
  std::optional<std::string> DroppedPath(const QDropEvent& event) const;
  void FitGroupBoxAroundItsControls(const vlx32::Scaler& scale);
  void StartWithClass(vlx32::PriorityClass cls);
  // Shows `text` on the note line for `ms`, in place of any note on show.
  void SayNote(const QString& text, int ms);
  void HideNote();
  void Edit1Edited(const QString& text);
  std::string PathFieldBytes() const;

  QMenuBar* MainMenu1;
  QMenu* File1;
  QAction* Quit1;
  QAction* Help1;
  QGroupBox* GroupBox1;
  QLineEdit* Edit1;
  QPushButton* btnBrowse;
  QPushButton* btnIdle;
  QPushButton* btnNormal;
  QPushButton* btnHigh;
  QPushButton* btnRealTime;
  QFileDialog* OpenDialog1 = nullptr;
  QTimer* Timer1;
  // The note line below the buttons: the window gains it while a start's note shows.
  QLabel* Label1;
  QTimer* FNoteTimer;
  int FNoteLineHeight = 0;  // what the window grew by for the note on show
  int FNoteShift = 0;       // how far up it moved for that, to stay on the screen
  QPoint FNoteShiftedTo;    // where it moved to

  Options FOptions;
  vlx32::StartActivation* FActivation;  // tokens for the started programs' windows
  // A QWidget, not a TfrmHelp: its events still reach eventFilter while its QWidget
  // part is being destroyed, when a cast to TfrmHelp would be undefined.
  QPointer<QWidget> FHelp;
  std::function<TfrmHelp*()> FMakeHelp;
  enum class OwnWindow { None, Main, Help };
  OwnWindow FLastActive = OwnWindow::None;  // which of the two windows had the focus last
  bool FHelpHiddenByMinimise = false;
  bool FClosing = false;
  bool FSaveFailed = false;
  bool FSessionEndRequested = false;  // commitDataRequest came
  bool FSessionEnding = false;        // and then the quit that ends the session
  QString FEdit1Text;                 // the path field's text before the latest edit
  // The remembered or dropped path exactly as stored or dropped, and as shown: a name
  // that is not valid UTF-8 cannot survive a round trip through the text field, so an
  // unchanged field hands on those bytes.
  std::string FLoadedBytes;
  QString FLoadedText;
};

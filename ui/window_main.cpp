// The windows' module: loaded by main once the display check has found a window
// can be opened, run until the windows close.
#include "launch/window_start.h"
#include "settings/settings_file.h"
#include "ui/app_icon.h"
#include "ui/app_title.h"
#include "ui/bounded_exit.h"
#include "ui/help/TfrmHelp.h"
#include "ui/lazy_icons.h"
#include "ui/main/TfrmMain.h"
#include "ui/qt_translations.h"
#include "ui/start_watchdog.h"
#include "ui/window_run.h"

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

#ifndef VLX32_WINDOW_TOKEN
#error "VLX32_WINDOW_TOKEN: the build names the boundary's hash"
#endif

std::optional<vlx32::WindowRun> gRun;
QtMessageHandler gQtHandler = nullptr;
// For a signal handler, which may call neither the run nor an allocator: set before
// the handler is.
volatile std::sig_atomic_t gNoWindowStatus;

// Where Qt cannot go on (no platform plugin could start, a display that went away
// in its start-up): one line, the command line's start already made, and the exit
// status without a window. Never the abort and core Qt would leave.
[[noreturn]] void ToolkitFailed(const std::string& why) {
  // Qt's Wayland plugin reads the connection on more than one thread: a broken one
  // is reported by each. The first ends the process; the others wait for that.
  static std::atomic_flag failing = ATOMIC_FLAG_INIT;
  if (failing.test_and_set()) {
    for (;;) pause();
  }
  std::string line = why.substr(0, why.find('\n'));
  gRun->Say("vlx32: the window toolkit failed: " + line + "\n");
  gRun->FinishGroupWrites();
  _exit(gRun->ExitStatus(kWindowNotOpened));
}

// What Qt's xcb and wayland plugins say just before they _exit(1) on a connection
// that broke (the server died, or ended the client): the run ends as for a fatal one.
bool ConnectionLost(const QString& message) {
  return message.startsWith(QLatin1String("The X11 connection broke")) ||
         message.startsWith(QLatin1String("The Wayland connection"));
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg || ConnectionLost(message)) ToolkitFailed(message.toStdString());
  gQtHandler(type, context, message);
}

void OnTerminate() {
  std::string why = "uncaught exception";
  try {
    if (std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  } catch (const std::exception& error) {
    why = error.what();
  } catch (...) {
  }
  ToolkitFailed(why);
}

// The line for the start's alarm, made without allocating: "no window within N s".
std::size_t NoWindowLine(char (&line)[96], int seconds) {
  constexpr char kHead[] = "vlx32: the window toolkit failed: no window within ";
  std::size_t n = 0;
  for (char c : std::string_view(kHead, sizeof kHead - 1)) line[n++] = c;
  char digits[12];
  int d = 0;
  unsigned value = seconds > 0 ? static_cast<unsigned>(seconds) : 0;
  do {
    digits[d++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && d < 10);
  while (d > 0) line[n++] = digits[--d];
  for (char c : std::string_view(" s\n")) line[n++] = c;
  return n;
}

// The start's alarm (see ui/start_watchdog.h): past it Qt waits on something that will
// not come (a display that stopped answering after the check, an event thread it could
// not make).
extern "C" void OnCrash(int signal) {
  constexpr char kCrashed[] = "vlx32: the window toolkit failed: it crashed\n";
  constexpr char kStopped[] = "vlx32: the window toolkit failed: the display stopped answering: no reply within 10 s\n";
  static_assert(vlx32::StartBound::kSilence == std::chrono::seconds(10), "the line names the bound");
  char hung[96];
  const char* line = kCrashed;
  std::size_t length = sizeof kCrashed - 1;
  if (signal == SIGALRM && vlx32::DisplayStoppedAnswering()) {
    line = kStopped;
    length = sizeof kStopped - 1;
  } else if (signal == SIGALRM) {
    length = NoWindowLine(hung, vlx32::BoundSeconds());
    line = hung;
  }
  [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line, length);
  _exit(gNoWindowStatus);
}

void CatchToolkitFailures(vlx32::WindowRun run) {
  gRun = run;
  gNoWindowStatus = run.ExitStatus(kWindowNotOpened);
  gQtHandler = qInstallMessageHandler(OnQtMessage);
  std::set_terminate(OnTerminate);
  struct sigaction crash{};
  crash.sa_handler = OnCrash;
  crash.sa_flags = SA_RESETHAND | SA_NODEFER;
  // SIGTRAP: GLib's g_error, where its event loop cannot make its pipes.
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGALRM}) sigaction(signal, &crash, nullptr);
  vlx32::WatchWindowStart(run.Platform() ? run.Platform() : "");
}

int RunWindows(const vlx32::WindowRun run) {
  CatchToolkitFailures(run);
  // The parameters are vlx32's alone: Qt is given only the program's name and the
  // platform the display check found, so a program path such as "-style" or
  // "-platform" is never taken for a Qt option.
  std::string platform = run.Platform() ? run.Platform() : "";
  char platformOption[] = "-platform";
  int qtArgc = platform.empty() ? 1 : 3;
  char* qtArgv[] = {const_cast<char*>(run.Argv0()), platformOption, platform.data(), nullptr};
  // The menu bars stay in the windows (TfrmMain, TfrmHelp). Said before any bar is
  // made, Qt's theme also does not ask the session bus for a global menu for each.
  QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
  QApplication app(qtArgc, qtArgv);
  vlx32::LoadMenuBarExtensionIconsWhenDrawn();
  vlx32::LoadQtTranslations(app);
  vlx32::LoadOwnTranslations(app, vlx32::OwnTranslationsFolder());
  QGuiApplication::setDesktopFileName("io.github.vlx32.Vlx32");  // the Wayland app id, so task bars find the entry
  app.setWindowIcon(vlx32::ApplicationIcon());

  TfrmMain frmMain({
      .settingsFile = vlx32::SettingsFilePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")),
      .applicationTitle = QString::fromStdString(vlx32::ApplicationTitle(run.Argv0())),
      .run = run,  // button starts go through the executable's launcher, as the command line's do
  });
  std::optional<TfrmHelp> frmHelp;  // made when Help first opens it
  frmMain.SetHelpWindowMaker([&frmHelp] { return &frmHelp.emplace(); });
  // When the desktop session ends, the program goes without saving.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &frmMain, [&frmMain] { frmMain.SessionEnding(); });
  frmMain.show();
  // The first pass of the event loop, the window shown: the start-up did not hang.
  QTimer::singleShot(0, &frmMain, [] { vlx32::EndWindowStartWatch(); });
  gNoWindowStatus = run.ExitStatus(kWindowNotOpened);
  int status = app.exec();
  run.FinishGroupWrites();  // a started program's group nice may still be on its way
  if (status == 0) status = run.ExitStatus(frmMain.SaveFailed() ? kWindowNotSaved : kWindowNoFailure);
  // The windows and Qt's display connection are torn down on the way out.
  return vlx32::EndWithinTeardownBound(status);
}

}  // namespace

// The module's two entries, the only symbols it exports (the build's version script
// says so).
extern "C" {
[[gnu::visibility("default")]] extern const char* const vlx32_window_build;
const char* const vlx32_window_build = VLX32_WINDOW_TOKEN;
[[gnu::visibility("default")]] int vlx32_window_run(const WindowStart* start) { return RunWindows(*start); }
}

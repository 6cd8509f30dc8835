// Entry point: start-up in the design's order, then the message loop.
#include "launch/command_line.h"
#include "launch/launcher.h"
#include "settings/settings_file.h"
#include "ui/app_icon.h"
#include "ui/app_title.h"
#include "ui/bounded_exit.h"
#include "ui/display_check.h"
#include "ui/help/TfrmHelp.h"
#include "ui/main/TfrmMain.h"
#include "ui/qt_translations.h"
#include "ui/without_display.h"

#include <QApplication>
#include <QGuiApplication>

#include <csignal>
#include <cstdlib>
#include <span>
#include <string>

namespace {

// What the display check tries in a child: Qt's platform, chosen as for the real start.
void StartQtPlatform() {
  int argc = 1;
  char name[] = "vlx32";
  char* argv[] = {name, nullptr};
  QGuiApplication trial(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // Qt's warnings go to standard error as vlx32's own lines do: into a pipe whose
  // reader has gone, that must not end vlx32 by SIGPIPE. Every program it starts
  // gets the default back (the launcher resets all dispositions before exec).
  std::signal(SIGPIPE, SIG_IGN);
  // The parameters are vlx32's alone: Qt is given only the program's name, so a
  // program path such as "-style" or "-platform" is never taken for a Qt option.
  vlx32::TCommandLineStart commandLine(vlx32::CommandLineParameters(std::span<const char* const>(argv, argc)));
  if (auto answered = vlx32::AnswerRequest(commandLine.Parameters())) return *answered;
  vlx32::OpenClosedStandardDescriptors();
  commandLine.ReportParameters();

  // Before any Qt object: without a display Qt would abort the process, and on a
  // display that never answers it would wait for ever.
  auto display = vlx32::DisplayEnvironment::FromProcess();
  display.tryPlatform = StartQtPlatform;
  if (std::string why; !vlx32::DisplayAvailable(display, &why)) return vlx32::RunWithoutDisplay(commandLine, why);

  // A command-line start leaves the keyboard where it is: on Wayland, no activation
  // with a token a launcher handed on (Qt's xdg-shell would use it at the first show).
  if (!commandLine.Parameters().empty()) unsetenv("XDG_ACTIVATION_TOKEN");
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgv);
  vlx32::LoadQtTranslations(app);
  QGuiApplication::setDesktopFileName("io.github.vlx32.Vlx32");  // the Wayland app id, so task bars find the entry
  app.setWindowIcon(vlx32::ApplicationIcon());

  TfrmMain frmMain({
      .settingsFile = vlx32::SettingsFilePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")),
      .parameters = commandLine.Parameters(),
      .applicationTitle = QString::fromStdString(vlx32::ApplicationTitle(argc > 0 ? argv[0] : "vlx32")),
      .launch = {},
      .commandLineLaunch = commandLine.Launch(),
  });
  TfrmHelp frmHelp;
  frmMain.SetHelpWindow(&frmHelp);
  // When the desktop session ends, the program goes without saving.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &frmMain, [&frmMain] { frmMain.SessionEnding(); });
  frmMain.show();
  int status = app.exec();
  commandLine.FinishGroupWrites();  // a started program's group nice may still be on its way
  if (status != 0) return vlx32::EndWithinTeardownBound(status);
  return vlx32::EndWithinTeardownBound(commandLine.ExitStatus(
      frmMain.SaveFailed() ? vlx32::TCommandLineStart::OwnFailure::NotSaved : vlx32::TCommandLineStart::OwnFailure::None));
}

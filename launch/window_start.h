// What the vlx32 executable hands the window module, and all that the module knows of
// the run: plain data and function pointers, in C. No class, standard-library type or
// inline member crosses here, so the module depends on no layout or code of the
// executable's C++: its every start, countdown and line goes through these calls into
// the executable's one run and its one launcher, which the module does not link.
// The build's token is a hash of this file, made when the build is configured: the
// loader refuses a module built against any other text of it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What became of a button's start, for the window to show.
typedef struct WindowButtonNote {
  const char* text;       // the note, `length` bytes (none when 0), valid until the next start
  size_t length;
  int failed;             // nonzero: the program is not running
  int pid;                // the running program, -1 when it is not
  uint32_t grantedFlags;  // the class the program got, when it runs
} WindowButtonNote;

// The window's language, for the notes the executable frames: `translate` gives the
// text `source` of `context` (a report's English text, as the sources mark it) in that
// language, UTF-8 and NUL-terminated, valid until the next call; NULL where it has
// none, and the English stands.
typedef struct WindowWords {
  void* state;  // handed back to `translate`
  const char* (*translate)(void* state, const char* context, const char* source);
} WindowWords;

// What the window's end adds to the exit status.
enum WindowOwnFailure {
  kWindowNoFailure = 0,
  kWindowNotOpened = 1,  // the toolkit failed, before the window or under it
  kWindowNotSaved = 2,   // the close could not save the path
};

typedef struct WindowStart {
  size_t parameterCount;  // the command line's, without vlx32's own name
  const char* argv0;      // vlx32's own name, for the titles
  const char* platform;   // Qt's platform as the display check picked it, "" for Qt's choice

  void* run;  // handed back to each call below; the module never looks into it
  // The command line's parameter check, again on each activation the window counts
  // (the run made the first before any window): nonzero when it started the program.
  int (*parameterCheck)(void* run);
  // Nonzero while a command-line start counts down: the window goes on its third tick.
  int (*countdownActive)(void* run);
  // One tick of the window's timer: nonzero when the window is to close now.
  int (*countdownStep)(void* run);
  // Countdown off, three ticks, unless a start already counts down.
  void (*resetCountdown)(void* run);
  // The exit status, with what the window's end adds (a WindowOwnFailure).
  int (*exitStatus)(void* run, int ownFailure);
  // Waits for the started program's group nice and late scope and says what became of
  // them: before the process ends.
  void (*finishGroupWrites)(void* run);
  // One line, `length` bytes with its line feed, on the run's standard error.
  void (*say)(void* run, const char* line, size_t length);
  // A button's start of `path` (`pathLength` bytes, as the field holds them, NULs and
  // all) in the class of `creationFlags`, with the desktop's tokens that bring the
  // program's window to the front ("" or NULL for none); the note is in `words`
  // (NULL: English).
  WindowButtonNote (*start)(void* run, const char* path, size_t pathLength, uint32_t creationFlags,
                            const char* xdgActivationToken, const char* desktopStartupId, const WindowWords* words);
} WindowStart;

// The module's two symbols: the entry, which runs the windows until they close and
// returns the exit status, and its build's token, a NUL-terminated string.
#define VLX32_WINDOW_ENTRY_NAME "vlx32_window_run"
#define VLX32_WINDOW_BUILD_NAME "vlx32_window_build"
typedef int (*WindowEntry)(const WindowStart* start);

#ifdef __cplusplus
}
#endif

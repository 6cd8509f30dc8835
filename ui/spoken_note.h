// The window's note line as screen readers get it.
#pragma once

#include "ui/note_label.h"

namespace vlx32 {

// A label that screen readers announce each time it shows and read by its text: its
// accessible role is a notification (Orca speaks one when it appears, wherever the
// focus is; a label's showing is not said, nor a window's description that changed),
// its accessible name the text on show, so flat review reads what a sighted user sees.
class SpokenNote : public NoteLabel {
  Q_OBJECT

 public:
  // Only a show is announced: a note that replaces one on show hides it first.
  explicit SpokenNote(QWidget* parent);
};

}  // namespace vlx32

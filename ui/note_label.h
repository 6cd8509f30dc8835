// The main window's note line: a label whose lines never run past its edge.
#pragma once

#include <QLabel>

namespace vlx32 {

// QLabel breaks lines between words only, and a word wider than the line (a file
// name of 200 letters) runs on past the label's edge, cut. This breaks such a word
// inside itself, the text unchanged for copying; call it after each setText.
void WrapAnywhereWhereNeeded(QLabel& label);

// A label that keeps that wrapping through a new size, font or style, after each of
// which its text control takes Qt's word wrap again when it next paints. No Q_OBJECT:
// what screen readers make of the note is SpokenNote's to say.
class NoteLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  bool event(QEvent* event) override;
};

}  // namespace vlx32

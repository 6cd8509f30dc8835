#include "ui/note_label.h"

#include <QEvent>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>

namespace vlx32 {

void WrapAnywhereWhereNeeded(QLabel& label) {
  // Lays the text out first, Qt's mode and all: the control sets it at each new layout.
  (void)label.heightForWidth(std::max(label.width(), 1));
  auto* text = label.findChild<QTextDocument*>();
  if (!text) return;
  QTextOption option = text->defaultTextOption();
  if (option.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere) return;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text->setDefaultTextOption(option);
}

bool NoteLabel::event(QEvent* event) {
  const bool handled = QLabel::event(event);
  switch (event->type()) {
    case QEvent::Resize:
    case QEvent::FontChange:
    case QEvent::ApplicationFontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::Polish:
      WrapAnywhereWhereNeeded(*this);
      break;
    default:
      break;
  }
  return handled;
}

}  // namespace vlx32

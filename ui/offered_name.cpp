/*
 * Holds a line edit's text selected through the box's own change signals, until an event filter
 * sees the user's first input; an empty FName means nothing is held.
 */
#include "ui/offered_name.h"

#include <QEvent>

namespace vlx32 {

namespace {
constexpr const char* kObjectName = "OfferedName";
}

OfferedName& OfferedName::Of(QLineEdit* box) {
  // Found by name: without Q_OBJECT a cast by class cannot tell it from another child.
  auto* found = box->findChild<QObject*>(kObjectName, Qt::FindDirectChildrenOnly);
  return found ? *static_cast<OfferedName*>(found) : *new OfferedName(box);
}

OfferedName::OfferedName(QLineEdit* box) : QObject(box), FBox(box) {
  setObjectName(kObjectName);
  box->installEventFilter(this);
  connect(box, &QLineEdit::textChanged, this, &OfferedName::KeepSelected);
  connect(box, &QLineEdit::selectionChanged, this, &OfferedName::KeepSelected);
}

void OfferedName::Offer(const QString& name) {
  FName = name;
  FBox->setText(name);
  KeepSelected();
}

bool OfferedName::eventFilter(QObject*, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::InputMethod:
      // The filter runs before the box handles the event, so the change that follows is not
      // selected again.
      FName.clear();
      break;
    default:
      break;
  }
  return false;
}

void OfferedName::KeepSelected() {
  // selectAll() emits selectionChanged and re-enters here; the selectedText() test ends that
  // second call.
  if (!FName.isEmpty() && FBox->text() == FName && FBox->selectedText() != FName) FBox->selectAll();
}

}  // namespace vlx32

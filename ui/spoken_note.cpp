#include "ui/spoken_note.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace vlx32 {
namespace {

class SpokenNoteInterface : public QAccessibleWidget {
 public:
  explicit SpokenNoteInterface(SpokenNote* note) : QAccessibleWidget(note, QAccessible::Notification) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return static_cast<const QLabel*>(widget())->text();
    return QAccessibleWidget::text(t);
  }
};

// Asked for each class of an object from the most derived up, before Qt's own
// interfaces for QLabel: the note's own class name is what tells it apart.
QAccessibleInterface* SpokenNoteFactory(const QString& className, QObject* object) {
  if (className != QLatin1String(SpokenNote::staticMetaObject.className())) return nullptr;
  auto* note = qobject_cast<SpokenNote*>(object);
  return note ? new SpokenNoteInterface(note) : nullptr;
}

}  // namespace

SpokenNote::SpokenNote(QWidget* parent) : NoteLabel(parent) {
  static const bool installed = (QAccessible::installFactory(SpokenNoteFactory), true);
  (void)installed;
}

}  // namespace vlx32

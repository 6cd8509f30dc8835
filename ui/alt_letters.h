// Alt with a letter is a menu's access key or nothing; in a text field it must not
// type the letter, which Qt's text widgets otherwise insert.
#pragma once

#include <QKeyEvent>
#include <QObject>

namespace vlx32 {

class AltLettersFilter : public QObject {
 public:
  // Watches `field` and lives as long as it does.
  static void Install(QObject* field) { field->installEventFilter(new AltLettersFilter(field)); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      // Ctrl+Alt is how some layouts spell AltGr; those characters stay typeable.
      Qt::KeyboardModifiers mods = key->modifiers();
      if ((mods & Qt::AltModifier) && !(mods & Qt::ControlModifier) && !key->text().isEmpty()) return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  explicit AltLettersFilter(QObject* parent) : QObject(parent) {}
};

}  // namespace vlx32

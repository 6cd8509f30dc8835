// The name a file dialog's name box opens with, kept selected so that typing replaces
// it, as in every desktop's dialog.
#pragma once

#include <QLineEdit>
#include <QObject>
#include <QString>

namespace vlx32 {

// Qt's dialog puts the name in again, caret after it, once it has read the folder and
// selected the file in its list; this selects it again each time, until the user's
// first key or click in the box.
class OfferedName : public QObject {
 public:
  // The one kept for `box`, made at the first call.
  static OfferedName& Of(QLineEdit* box);

  // `name` in the box, selected; "" empties the box.
  void Offer(const QString& name);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit OfferedName(QLineEdit* box);
  void KeepSelected();

  QLineEdit* FBox;
  QString FName;
};

}  // namespace vlx32

// The application icon, as the windows and the window manager get it.
#pragma once

#include <QIcon>

namespace vlx32 {

// The drawn 32 x 32 image and the scalable icon rendered at each other size the
// icon theme gets, so a task bar or switcher of any size picks a sharp one.
QIcon ApplicationIcon();

}  // namespace vlx32

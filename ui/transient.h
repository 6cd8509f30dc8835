// A window that belongs to another, as the window system knows it.
#pragma once

class QWidget;

namespace vlx32 {

// Makes `window` belong to `owner` from its next show on: the window manager keeps it
// with its owner (X11: WM_TRANSIENT_FOR, Wayland: xdg_toplevel.set_parent). Qt's xcb
// plugin writes WM_TRANSIENT_FOR for dialogs and tool windows only; a window of its own
// kind (the help window) is marked here. `owner` must have been shown; it outlives `window`.
void KeepWith(QWidget& window, QWidget& owner);

}  // namespace vlx32

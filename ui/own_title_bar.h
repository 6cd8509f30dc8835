// On Wayland, a title bar of the window's own in place of the one Qt draws.
#pragma once

#include <QMargins>

class QWidget;

namespace vlx32 {

// Qt's Wayland decoration always offers a maximise button, and a fixed-size window
// that asks to be maximised breaks the protocol (the compositor then disconnects
// the program), and it clips long captions. Where the platform is Wayland, this
// turns off Qt's decoration. Where the compositor offers decorations of its own
// (xdg-decoration: KDE Plasma, Sway), it asks for them; elsewhere (GNOME, weston), or
// when the compositor then declines, the window gets a border and a bar with the icon,
// the whole caption, minimise and close above its menu bar: dragging the bar moves the
// window, a right click on it opens the compositor's window menu. A window that may
// change its size can be resized by its edges, and gets maximise where its flags offer it. Every window of the
// program gets the same, so that they all look alike whoever draws the decoration.
// Call before the window is first shown. Returns what the bar and border add around
// the window's contents now: nothing elsewhere, nor where the compositor decorates. If
// the compositor declines later, the bar grows the window's fixed size by itself.
QMargins AddOwnTitleBarOnWayland(QWidget& window);

}  // namespace vlx32

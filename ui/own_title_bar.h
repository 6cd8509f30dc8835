// On Wayland, a title bar of the window's own in place of the one Qt draws.
#pragma once

class QMainWindow;

namespace vlx32 {

// Qt's Wayland decoration always offers a maximise button, and a fixed-size window
// that asks to be maximised breaks the protocol (the compositor then disconnects
// the program), and it clips long captions. Where the platform is Wayland, this
// turns off Qt's decoration and puts a bar with the icon, the whole caption,
// minimise and close above the window's menu bar; dragging it moves the window.
// Call before the window is first shown. Returns the bar's height, 0 elsewhere.
int AddOwnTitleBarOnWayland(QMainWindow& window);

}  // namespace vlx32

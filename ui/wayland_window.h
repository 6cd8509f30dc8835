// What a Wayland window asks of the compositor beside what Qt 6.4 asks: the compositor's own
// decoration (xdg-decoration), its window menu (xdg_toplevel.show_window_menu) and tokens
// that let a started program's window take the focus (xdg-activation).
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWindow>

#include <memory>

class QWidget;
struct wl_display;
struct wl_seat;
struct wl_surface;
struct xdg_activation_v1;
struct zxdg_decoration_manager_v1;
struct zxdg_toplevel_decoration_v1;

namespace vlx32::wayland {

// The globals of Qt's own connection that matter here, read once from a registry of ours
// on a queue of ours (one round trip; Qt's objects and queue are left alone).
struct Compositor {
  // The bound zxdg_decoration_manager_v1, or null where the compositor offers no decoration
  // of its own (GNOME, weston). Destroyed with this struct.
  std::unique_ptr<zxdg_decoration_manager_v1, void (*)(zxdg_decoration_manager_v1*)> decorationManager{nullptr,
                                                                                                      nullptr};
  // The bound xdg_activation_v1, or null (weston). Destroyed with this struct.
  std::unique_ptr<xdg_activation_v1, void (*)(xdg_activation_v1*)> activation{nullptr, nullptr};
  bool hasSeat = false;  // a wl_seat, without which no window menu can be asked for
};

// An empty Compositor where Qt's platform is not Wayland.
Compositor QueryCompositor();

// Asks the compositor to draw `window`'s decoration (server-side mode) for each of its
// xdg_toplevels: Qt 6.4 makes a new one at each show. Emits modeChanged(false) when the
// compositor answers otherwise and leaves the decoration to the window, modeChanged(true)
// when it takes it on again; the window starts as if the compositor decorates it.
// The window itself must be frameless, so that Qt asks for no decoration of its own: the
// protocol allows one decoration object per toplevel.
class ServerSideDecoration : public QObject {
  Q_OBJECT
 public:
  ServerSideDecoration(QWidget& window, Compositor compositor);
  ~ServerSideDecoration() override;

 signals:
  void modeChanged(bool serverSide);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static void Configure(void* data, zxdg_toplevel_decoration_v1* decoration, uint32_t mode);
  void Ask();
  void Drop();

  QWidget& FWindow;
  Compositor FCompositor;
  QPointer<QWindow> FWatched;
  zxdg_toplevel_decoration_v1* FDecoration = nullptr;
  bool FServerSide = true;  // as the window starts: without a bar of its own
};

// Asks the compositor to show its window menu for `window` at `position` (in the window's
// coordinates), for the pointer press that was the last input. False where it cannot be
// asked: not Wayland, no seat, no xdg_toplevel yet.
bool ShowWindowMenu(QWindow& window, QPoint position, bool hasSeat);

// Qt's connection and what it knows of the last input, where the platform is Wayland; no
// seat nor serial where the compositor offers no seat (Compositor::hasSeat).
struct LastInput {
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  uint32_t serial = 0;  // of the last press, release or key on that seat
};
LastInput QtLastInput(bool hasSeat);

// The surface Qt made for `window`, or null (not Wayland, not shown).
wl_surface* QtSurface(QWindow& window);

}  // namespace vlx32::wayland

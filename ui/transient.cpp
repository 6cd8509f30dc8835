#include "ui/transient.h"

#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

namespace vlx32 {

void KeepWith(QWidget& window, QWidget& owner) {
  QWindow* ownerHandle = owner.windowHandle();
  if (!ownerHandle) return;
  window.winId();  // the window system's window, made now so that it can be marked
  QWindow* handle = window.windowHandle();
  if (handle->transientParent() == ownerHandle) return;
  // Wayland: Qt asks for the parent as it makes the toplevel at each show.
  handle->setTransientParent(ownerHandle);
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  // X11: Qt's xcb plugin clears WM_TRANSIENT_FOR as it maps a window that is no dialog;
  // it is written again once the show is over (window managers follow its changes).
  QObject::connect(handle, &QWindow::visibleChanged, &window, [connection = x11->connection(), &window, &owner](bool shown) {
    if (!shown) return;
    QTimer::singleShot(0, &window, [connection, &window, &owner] {
      const auto ownerId = static_cast<xcb_window_t>(owner.winId());
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()),
                          XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &ownerId);
      xcb_flush(connection);
    });
  });
}

}  // namespace vlx32

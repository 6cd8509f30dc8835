/*
 * Works over Qt's own Wayland connection, through native handles that WaylandNative reaches; off
 * Wayland that is null, and each caller falls back to an empty result. QueryCompositor first reads
 * what the compositor offers, and its result is handed to ServerSideDecoration. That object
 * follows its widget's native window: an expose leads to Ask, the compositor's answer to Configure
 * and modeChanged, a hide to Drop. The remaining functions look up Qt's handles at each call and
 * keep none of them.
 */
#include "ui/wayland_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>

#include "xdg-activation-v1-client-protocol.h"
#include "xdg-decoration-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include <cstring>

namespace {

// A prefix test, so that "wayland-egl" counts as well as "wayland".
QPlatformNativeInterface* WaylandNative() {
  if (!QGuiApplication::platformName().startsWith("wayland")) return nullptr;
  return QGuiApplication::platformNativeInterface();
}

// The listener's data. It lives on QueryCompositor's stack, so the registry may be dispatched only
// while that function runs.
struct Seen {
  wl_registry* registry;
  vlx32::wayland::Compositor* compositor;
};

// Bound off our queue: the objects made from them then answer on Qt's, which Qt dispatches.
template <class Object>
Object* Bind(Seen* seen, uint32_t name, const wl_interface* interface) {
  // Version 1, whatever higher version is announced: only requests and events of that version may
  // be used on the object.
  auto* object = static_cast<Object*>(wl_registry_bind(seen->registry, name, interface, 1));
  // A new proxy inherits the registry's queue, which QueryCompositor destroys as it returns. Null
  // stands for the display's default queue.
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(object), nullptr);
  return object;
}

// Runs inside QueryCompositor's round trip, once for each global announced. The first manager of a
// kind is kept; a second one matches no branch and is left unbound.
void Global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t) {
  auto* seen = static_cast<Seen*>(data);
  vlx32::wayland::Compositor& compositor = *seen->compositor;
  if (std::strcmp(interface, zxdg_decoration_manager_v1_interface.name) == 0 && !compositor.decorationManager) {
    compositor.decorationManager = {
        Bind<zxdg_decoration_manager_v1>(seen, name, &zxdg_decoration_manager_v1_interface),
        zxdg_decoration_manager_v1_destroy};
  } else if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0 && !compositor.activation) {
    compositor.activation = {Bind<xdg_activation_v1>(seen, name, &xdg_activation_v1_interface),
                             xdg_activation_v1_destroy};
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0) {
    // Only noted, not bound: the seat used later is Qt's own, whose serials go with it.
    compositor.hasSeat = true;
  }
}

// Must exist though it does nothing: libwayland aborts on an event whose listener entry is null.
void GlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {Global, GlobalRemove};

}  // namespace

namespace vlx32::wayland {

Compositor QueryCompositor() {
  Compositor compositor;
  QPlatformNativeInterface* native = WaylandNative();
  auto* display = native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display")) : nullptr;
  if (!display) return compositor;
  // Declared before the wrapper and the registry, so it is destroyed after both: a queue must
  // outlive the proxies attached to it.
  std::unique_ptr<wl_event_queue, void (*)(wl_event_queue*)> queue(wl_display_create_queue(display),
                                                                   wl_event_queue_destroy);
  // The queue is set on a wrapper, not on the display, so the registry is born on our queue. Moved
  // there only after its creation, it could have its first events dispatched by Qt on the default
  // queue.
  std::unique_ptr<void, void (*)(void*)> wrapper(wl_proxy_create_wrapper(display), wl_proxy_wrapper_destroy);
  if (!queue || !wrapper) return compositor;
  wl_proxy_set_queue(static_cast<wl_proxy*>(wrapper.get()), queue.get());
  std::unique_ptr<wl_registry, void (*)(wl_registry*)> registry(
      wl_display_get_registry(static_cast<wl_display*>(wrapper.get())), wl_registry_destroy);
  if (!registry) return compositor;
  Seen seen{registry.get(), &compositor};
  wl_registry_add_listener(registry.get(), &kRegistryListener, &seen);
  // One round trip is enough: the compositor announces its globals before it answers the sync. On
  // a broken connection a half-read result is dropped for an empty one.
  if (wl_display_roundtrip_queue(display, queue.get()) < 0) return Compositor{};
  return compositor;
}

ServerSideDecoration::ServerSideDecoration(QWidget& window, Compositor compositor)
    : QObject(&window), FWindow(window), FCompositor(std::move(compositor)) {
  FWindow.installEventFilter(this);
}

// Runs before the members go, so the decoration is destroyed ahead of the manager in FCompositor.
ServerSideDecoration::~ServerSideDecoration() { Drop(); }

bool ServerSideDecoration::eventFilter(QObject* watched, QEvent* event) {
  // The comparison keeps a second show of the same QWindow from connecting twice, while a newly
  // made QWindow is followed again.
  if (watched == &FWindow && event->type() == QEvent::Show && FWindow.windowHandle() != FWatched) {
    // The window exists from the widget's first show on, its xdg_toplevel from each show.
    QWindow* handle = FWatched = FWindow.windowHandle();
    handle->installEventFilter(this);
    // Emitted before Qt ends the toplevel: the decoration must go first.
    connect(handle, &QWindow::visibleChanged, this, [this](bool visible) {
      if (!visible) Drop();
    });
  } else if (watched == FWatched && event->type() == QEvent::Expose && !FDecoration && FWatched->isExposed()) {
    // Configured, nothing attached yet: the moment the protocol allows a decoration object.
    Ask();
  }
  // Only watches: the widget and its window still get each event.
  return false;
}

// `data` is the object Ask registered. Modes other than server-side count as the window's own,
// Ask's 0 among them.
void ServerSideDecoration::Configure(void* data, zxdg_toplevel_decoration_v1*, uint32_t mode) {
  auto* self = static_cast<ServerSideDecoration*>(data);
  const bool serverSide = mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE;
  // FServerSide starts true, so a first server-side answer emits nothing; a first client-side one
  // emits modeChanged(false), and repeats of it are silent.
  if (serverSide == self->FServerSide) return;
  self->FServerSide = serverSide;
  // Not from inside Qt's dispatch of the connection: the window may change its size.
  QMetaObject::invokeMethod(self, [self, serverSide] { emit self->modeChanged(serverSide); }, Qt::QueuedConnection);
}

void ServerSideDecoration::Ask() {
  QPlatformNativeInterface* native = WaylandNative();
  auto* toplevel = native && FCompositor.decorationManager
                       ? static_cast<xdg_toplevel*>(native->nativeResourceForWindow("xdg_toplevel", FWatched))
                       : nullptr;
  if (toplevel) FDecoration = zxdg_decoration_manager_v1_get_toplevel_decoration(FCompositor.decorationManager.get(), toplevel);
  // With FDecoration still null, each later expose comes here again; Configure ignores the
  // repeats.
  if (!FDecoration) {
    // Another shell than xdg-shell: nothing to ask, the window decorates itself.
    Configure(this, nullptr, 0);
    return;
  }
  // Static because libwayland keeps the pointer, not a copy.
  static const zxdg_toplevel_decoration_v1_listener listener{Configure};
  zxdg_toplevel_decoration_v1_add_listener(FDecoration, &listener, this);
  // Only a preference: the mode that holds is the one Configure receives.
  zxdg_toplevel_decoration_v1_set_mode(FDecoration, ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
}

// FServerSide is kept, so the next toplevel's answer is compared with the last mode told to the
// window.
void ServerSideDecoration::Drop() {
  if (!FDecoration) return;
  zxdg_toplevel_decoration_v1_destroy(FDecoration);
  FDecoration = nullptr;
}

bool ShowWindowMenu(QWindow& window, QPoint position, bool hasSeat) {
  QPlatformNativeInterface* native = WaylandNative();
  auto* toplevel = native ? static_cast<xdg_toplevel*>(native->nativeResourceForWindow("xdg_toplevel", &window)) : nullptr;
  const LastInput input = QtLastInput(hasSeat);
  if (!toplevel || !input.seat) return false;
  // The serial of the last input on that seat: the press that asks for the menu.
  xdg_toplevel_show_window_menu(toplevel, input.seat, input.serial, position.x(), position.y());
  // True means the request was made, not that a menu appeared: the protocol sends no answer.
  return true;
}

LastInput QtLastInput(bool hasSeat) {
  QPlatformNativeInterface* native = WaylandNative();
  if (!native) return {};
  LastInput input;
  input.display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
  // Qt looks up its default seat without a check: with no seat at all, it must not be asked.
  if (!hasSeat) return input;
  input.seat = static_cast<wl_seat*>(native->nativeResourceForIntegration("wl_seat"));
  // Qt returns the number itself in the pointer's bits; it must not be dereferenced.
  input.serial = static_cast<uint32_t>(reinterpret_cast<quintptr>(native->nativeResourceForIntegration("serial")));
  return input;
}

wl_surface* QtSurface(QWindow& window) {
  QPlatformNativeInterface* native = WaylandNative();
  return native ? static_cast<wl_surface*>(native->nativeResourceForWindow("surface", &window)) : nullptr;
}

}  // namespace vlx32::wayland

#include "ui/wayland_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>

#include <cstring>

namespace {

// The two xdg-decoration interfaces, written out: three requests and one event do not
// call for generating the protocol's code. Argument types are needed only for new ids.
const wl_interface* kNoTypes[] = {nullptr};
const wl_message kDecorationRequests[] = {
    {"destroy", "", kNoTypes}, {"set_mode", "u", kNoTypes}, {"unset_mode", "", kNoTypes}};
const wl_message kDecorationEvents[] = {{"configure", "u", kNoTypes}};
const wl_interface kToplevelDecoration = {"zxdg_toplevel_decoration_v1", 1, 3, kDecorationRequests, 1,
                                          kDecorationEvents};
const wl_interface* kGetDecorationTypes[] = {&kToplevelDecoration, nullptr};
const wl_message kManagerRequests[] = {{"destroy", "", kNoTypes},
                                       {"get_toplevel_decoration", "no", kGetDecorationTypes}};
const wl_interface kDecorationManager = {"zxdg_decoration_manager_v1", 1, 2, kManagerRequests, 0, nullptr};

constexpr uint32_t kDestroy = 0;                // both interfaces
constexpr uint32_t kGetToplevelDecoration = 1;  // zxdg_decoration_manager_v1
constexpr uint32_t kSetMode = 1;                // zxdg_toplevel_decoration_v1
constexpr uint32_t kModeServerSide = 2;
constexpr uint32_t kShowWindowMenu = 4;  // xdg_toplevel

QPlatformNativeInterface* WaylandNative() {
  if (!QGuiApplication::platformName().startsWith("wayland")) return nullptr;
  return QGuiApplication::platformNativeInterface();
}

void DestroyObject(wl_proxy* object) {
  wl_proxy_marshal(object, kDestroy);
  wl_proxy_destroy(object);
}

struct Seen {
  wl_registry* registry;
  vlx32::wayland::Compositor* compositor;
};

void Global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t) {
  auto* seen = static_cast<Seen*>(data);
  if (std::strcmp(interface, kDecorationManager.name) == 0 && !seen->compositor->decorationManager) {
    auto* manager = static_cast<wl_proxy*>(wl_registry_bind(seen->registry, name, &kDecorationManager, 1));
    // Off our queue: the decorations made from it then answer on Qt's, which Qt dispatches.
    wl_proxy_set_queue(manager, nullptr);
    seen->compositor->decorationManager = {manager, DestroyObject};
  } else if (std::strcmp(interface, "wl_seat") == 0) {
    seen->compositor->hasSeat = true;
  }
}

void GlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {Global, GlobalRemove};

struct DecorationListener {
  void (*configure)(void* data, wl_proxy* decoration, uint32_t mode);
};

}  // namespace

namespace vlx32::wayland {

Compositor QueryCompositor() {
  Compositor compositor;
  QPlatformNativeInterface* native = WaylandNative();
  auto* display = native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display")) : nullptr;
  if (!display) return compositor;
  std::unique_ptr<wl_event_queue, void (*)(wl_event_queue*)> queue(wl_display_create_queue(display),
                                                                   wl_event_queue_destroy);
  std::unique_ptr<void, void (*)(void*)> wrapper(wl_proxy_create_wrapper(display), wl_proxy_wrapper_destroy);
  if (!queue || !wrapper) return compositor;
  wl_proxy_set_queue(static_cast<wl_proxy*>(wrapper.get()), queue.get());
  std::unique_ptr<wl_registry, void (*)(wl_registry*)> registry(
      wl_display_get_registry(static_cast<wl_display*>(wrapper.get())), wl_registry_destroy);
  if (!registry) return compositor;
  Seen seen{registry.get(), &compositor};
  wl_registry_add_listener(registry.get(), &kRegistryListener, &seen);
  if (wl_display_roundtrip_queue(display, queue.get()) < 0) return Compositor{};
  return compositor;
}

ServerSideDecoration::ServerSideDecoration(QWidget& window, Compositor compositor)
    : QObject(&window), FWindow(window), FCompositor(std::move(compositor)) {
  FWindow.installEventFilter(this);
}

ServerSideDecoration::~ServerSideDecoration() { Drop(); }

bool ServerSideDecoration::eventFilter(QObject* watched, QEvent* event) {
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
  return false;
}

void ServerSideDecoration::Configure(void* data, wl_proxy*, uint32_t mode) {
  auto* self = static_cast<ServerSideDecoration*>(data);
  const bool serverSide = mode == kModeServerSide;
  if (serverSide == self->FServerSide) return;
  self->FServerSide = serverSide;
  // Not from inside Qt's dispatch of the connection: the window may change its size.
  QMetaObject::invokeMethod(self, [self, serverSide] { emit self->modeChanged(serverSide); }, Qt::QueuedConnection);
}

void ServerSideDecoration::Ask() {
  QPlatformNativeInterface* native = WaylandNative();
  auto* toplevel = native && FCompositor.decorationManager
                       ? static_cast<wl_proxy*>(native->nativeResourceForWindow("xdg_toplevel", FWatched))
                       : nullptr;
  if (toplevel) {
    FDecoration = wl_proxy_marshal_constructor(FCompositor.decorationManager.get(), kGetToplevelDecoration,
                                               &kToplevelDecoration, nullptr, toplevel);
  }
  if (!FDecoration) {
    // Another shell than xdg-shell: nothing to ask, the window decorates itself.
    Configure(this, nullptr, 0);
    return;
  }
  static const DecorationListener listener{Configure};
  wl_proxy_add_listener(FDecoration, reinterpret_cast<void (**)(void)>(const_cast<DecorationListener*>(&listener)),
                        this);
  wl_proxy_marshal(FDecoration, kSetMode, kModeServerSide);
}

void ServerSideDecoration::Drop() {
  if (!FDecoration) return;
  DestroyObject(FDecoration);
  FDecoration = nullptr;
}

bool ShowWindowMenu(QWindow& window, QPoint position, bool hasSeat) {
  QPlatformNativeInterface* native = WaylandNative();
  // Qt looks up its default seat without a check: with no seat at all, it must not be asked.
  if (!native || !hasSeat) return false;
  auto* toplevel = static_cast<wl_proxy*>(native->nativeResourceForWindow("xdg_toplevel", &window));
  auto* seat = native->nativeResourceForIntegration("wl_seat");
  if (!toplevel || !seat) return false;
  // The serial of the last input on that seat: the press that asks for the menu.
  const auto serial = static_cast<uint32_t>(reinterpret_cast<quintptr>(native->nativeResourceForIntegration("serial")));
  wl_proxy_marshal(toplevel, kShowWindowMenu, seat, serial, position.x(), position.y());
  return true;
}

}  // namespace vlx32::wayland

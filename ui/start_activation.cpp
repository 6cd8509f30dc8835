#include "ui/start_activation.h"

#include "ui/wayland_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QInputEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <wayland-client.h>
#include <xcb/xcb.h>

#include "xdg-activation-v1-client-protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

namespace vlx32 {

namespace {

// The parts of an ID are free text to the protocol; kept to what no reader splits on.
std::string IdPart(std::string_view text) {
  std::string part(text.substr(0, 64));
  for (char& c : part)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) c = '_';
  return part.empty() ? std::string("_") : part;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, false, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

struct X11 {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  int screen = 0;
};

// Qt's connection, and the root and screen number of `window`.
X11 X11Of(QWidget& window) {
  X11 x11;
  auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!native || !native->connection()) return x11;
  x11.connection = native->connection();
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(
      x11.connection, xcb_get_geometry(x11.connection, static_cast<xcb_window_t>(window.winId())), nullptr);
  if (!geometry) return {};
  x11.root = geometry->root;
  std::free(geometry);
  int number = 0;
  for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(x11.connection)); roots.rem; xcb_screen_next(&roots)) {
    if (roots.data->root == x11.root) x11.screen = number;
    ++number;
  }
  return x11;
}

// Broadcast to the root window as the protocol asks: each message from a window of its
// own, so that a reader puts together the pieces of one sender only.
void Broadcast(const X11& x11, const std::string& message) {
  const xcb_atom_t begin = Atom(x11.connection, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = Atom(x11.connection, "_NET_STARTUP_INFO");
  if (begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE) return;
  const xcb_window_t sender = xcb_generate_id(x11.connection);
  const uint32_t overrideRedirect = 1;
  xcb_create_window(x11.connection, XCB_COPY_FROM_PARENT, sender, x11.root, -100, -100, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
  bool first = true;
  for (const std::string& piece : StartupMessagePieces(message)) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 8;
    event.window = sender;
    event.type = first ? begin : more;
    std::memcpy(event.data.data8, piece.data(), 20);
    xcb_send_event(x11.connection, false, x11.root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<char*>(&event));
    first = false;
  }
  xcb_destroy_window(x11.connection, sender);
  xcb_flush(x11.connection);
}

struct TokenState {
  std::string token;
  bool done = false;
};

void TokenDone(void* data, xdg_activation_token_v1*, const char* token) {
  auto* state = static_cast<TokenState*>(data);
  state->token = token ? token : "";
  state->done = true;
}

const xdg_activation_token_v1_listener kTokenListener = {TokenDone};

}  // namespace

std::string StartupMessage(std::string_view kind,
                           std::initializer_list<std::pair<std::string_view, std::string>> keys) {
  std::string message(kind);
  message += ':';
  for (const auto& [key, value] : keys) {
    message += ' ';
    message += key;
    message += "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') message += '\\';
      message += c;
    }
    message += '"';
  }
  return message;
}

std::vector<std::string> StartupMessagePieces(const std::string& message) {
  std::vector<std::string> pieces;
  const std::string whole = message + '\0';
  for (std::size_t at = 0; at < whole.size(); at += 20) {
    std::string piece = whole.substr(at, 20);
    piece.resize(20, '\0');
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// The compositor's xdg_activation_v1, and a seat of our own on a queue of our own: its
// pointer hears the same input as Qt's, with the same serials, and keeps the serial of
// the last button press. Qt hands out only the serial of the last event of any kind,
// for a click its release, which a compositor may not take (mutter takes a press's).
// Keys are left to Qt's serial (a key's release is taken): a second wl_keyboard makes
// weston lose the keys typed right after a window closes.
struct StartActivation::Wayland {
  explicit Wayland(wl_display* connection);
  ~Wayland();
  // Brings in what the compositor has sent to our objects.
  void Dispatch() {
    if (queue) wl_display_dispatch_queue_pending(display, queue);
  }
  void Follow(uint32_t capabilities);

  wayland::Compositor compositor = wayland::QueryCompositor();
  wl_display* display;
  wl_event_queue* queue = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  uint32_t pressSerial = 0;  // of the last button press
  bool pressSeen = false;
};

namespace {

using Wayland = StartActivation::Wayland;

// release where the object's version has it (3; a seat's 5), destroy before.
template <class Object>
void Release(Object* object, uint32_t since, void (*release)(Object*), void (*destroy)(Object*)) {
  if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(object)) >= since) release(object);
  else destroy(object);
}

void Pressed(void* data, uint32_t serial) {
  auto* wayland = static_cast<Wayland*>(data);
  wayland->pressSerial = serial;
  wayland->pressSeen = true;
}

const wl_pointer_listener kPointerListener = {
    .enter = [](void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t) {},
    .leave = [](void*, wl_pointer*, uint32_t, wl_surface*) {},
    .motion = [](void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {},
    .button =
        [](void* data, wl_pointer*, uint32_t serial, uint32_t, uint32_t, uint32_t state) {
          if (state == WL_POINTER_BUTTON_STATE_PRESSED) Pressed(data, serial);
        },
    .axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},
    .frame = [](void*, wl_pointer*) {},
    .axis_source = [](void*, wl_pointer*, uint32_t) {},
    .axis_stop = [](void*, wl_pointer*, uint32_t, uint32_t) {},
    .axis_discrete = [](void*, wl_pointer*, uint32_t, int32_t) {},
    .axis_value120 = [](void*, wl_pointer*, uint32_t, int32_t) {},
#ifdef WL_POINTER_AXIS_RELATIVE_DIRECTION_SINCE_VERSION  // newer headers list one more event
    .axis_relative_direction = [](void*, wl_pointer*, uint32_t, uint32_t) {},
#endif
};

const wl_seat_listener kSeatListener = {
    .capabilities = [](void* data, wl_seat*, uint32_t capabilities) { static_cast<Wayland*>(data)->Follow(capabilities); },
    .name = [](void*, wl_seat*, const char*) {},
};

// The version whose events the listeners above know.
constexpr uint32_t kSeatVersion = 7;

const wl_registry_listener kSeatRegistryListener = {
    .global =
        [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
          // The first seat, as Qt's default input device is.
          auto* wayland = static_cast<Wayland*>(data);
          if (wayland->seat || std::strcmp(interface, wl_seat_interface.name) != 0) return;
          wayland->seat = static_cast<wl_seat*>(
              wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, kSeatVersion)));
          if (wayland->seat) wl_seat_add_listener(wayland->seat, &kSeatListener, wayland);
        },
    .global_remove = [](void*, wl_registry*, uint32_t) {},
};

}  // namespace

StartActivation::Wayland::Wayland(wl_display* connection) : display(connection) {
  if (!display || !compositor.activation) return;
  queue = wl_display_create_queue(display);
  std::unique_ptr<void, void (*)(void*)> wrapper(wl_proxy_create_wrapper(display), wl_proxy_wrapper_destroy);
  if (!queue || !wrapper) return;
  wl_proxy_set_queue(static_cast<wl_proxy*>(wrapper.get()), queue);
  wl_registry* registry = wl_display_get_registry(static_cast<wl_display*>(wrapper.get()));
  if (!registry) return;
  wl_registry_add_listener(registry, &kSeatRegistryListener, this);
  // The globals, then the seat's capabilities.
  wl_display_roundtrip_queue(display, queue);
  if (seat) wl_display_roundtrip_queue(display, queue);
  wl_registry_destroy(registry);
}

void StartActivation::Wayland::Follow(uint32_t capabilities) {
  const bool hasPointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
  if (hasPointer && !pointer) {
    pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(pointer, &kPointerListener, this);
  } else if (!hasPointer && pointer) {
    Release(pointer, 3, wl_pointer_release, wl_pointer_destroy);
    pointer = nullptr;
  }
}

StartActivation::Wayland::~Wayland() {
  if (pointer) Release(pointer, 3, wl_pointer_release, wl_pointer_destroy);
  if (seat) Release(seat, 5, wl_seat_release, wl_seat_destroy);
  if (queue) {
    Dispatch();  // a keymap's descriptor still on its way is closed
    wl_event_queue_destroy(queue);
  }
}

StartActivation::StartActivation(QWidget& window) : QObject(&window), FWindow(window) {
  qApp->installEventFilter(this);
  // Listening before the first click.
  if (QGuiApplication::platformName().startsWith("wayland"))
    FWayland = std::make_unique<Wayland>(wayland::QtLastInput(false).display);
}

StartActivation::~StartActivation() = default;

bool StartActivation::eventFilter(QObject*, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchEnd:
      // One event reaches several objects on its way; its time is the same on each.
      if (const auto time = static_cast<QInputEvent*>(event)->timestamp()) FLastInputTime = static_cast<std::uint32_t>(time);
      FLastInputWasPointer = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease;
      [[fallthrough]];
    case QEvent::MouseMove:
      // Our queue holds what the compositor sent alongside; it must not pile up.
      if (FWayland) FWayland->Dispatch();
      break;
    default:
      break;
  }
  return false;
}

Activation StartActivation::Begin(std::string_view path) {
  const QString platform = QGuiApplication::platformName();
  if (platform.startsWith("wayland")) {
    // Programs that run on X11 under Xwayland take the token as their startup ID, as
    // the desktops' launchers hand it out.
    std::string token = TokenOnWayland();
    return {.xdgActivationToken = token, .desktopStartupId = token};
  }
  if (platform == "xcb") return {.xdgActivationToken = {}, .desktopStartupId = SequenceOnX11(path)};
  return {};
}

std::string StartActivation::TokenOnWayland() {
  if (!FWayland || !FWayland->queue || !FWayland->compositor.activation) return {};
  Wayland& wayland = *FWayland;
  // Whatever the compositor sent before this moment: the press that asked for the start.
  if (wl_display_roundtrip_queue(wayland.display, wayland.queue) < 0) return {};
  std::unique_ptr<void, void (*)(void*)> activation(wl_proxy_create_wrapper(wayland.compositor.activation.get()),
                                                    wl_proxy_wrapper_destroy);
  if (!activation) return {};
  wl_proxy_set_queue(static_cast<wl_proxy*>(activation.get()), wayland.queue);
  std::unique_ptr<xdg_activation_token_v1, void (*)(xdg_activation_token_v1*)> token(
      xdg_activation_v1_get_activation_token(static_cast<xdg_activation_v1*>(activation.get())),
      xdg_activation_token_v1_destroy);
  if (!token) return {};
  TokenState state;
  xdg_activation_token_v1_add_listener(token.get(), &kTokenListener, &state);
  // The input that asked for the start, in the window that has the keyboard: what the
  // compositor checks before it lets the new window take the focus.
  if (FLastInputWasPointer && wayland.seat && wayland.pressSeen) {
    xdg_activation_token_v1_set_serial(token.get(), wayland.pressSerial, wayland.seat);
  } else if (const wayland::LastInput qt = wayland::QtLastInput(wayland.seat != nullptr); qt.seat) {
    xdg_activation_token_v1_set_serial(token.get(), qt.serial, qt.seat);
  }
  if (QWindow* handle = FWindow.window()->windowHandle())
    if (wl_surface* surface = wayland::QtSurface(*handle)) xdg_activation_token_v1_set_surface(token.get(), surface);
  xdg_activation_token_v1_commit(token.get());
  for (int round = 0; round < 3 && !state.done; ++round)
    if (wl_display_roundtrip_queue(wayland.display, wayland.queue) < 0) break;
  return state.done ? state.token : std::string();
}

std::string StartActivation::SequenceOnX11(std::string_view path) {
  const X11 x11 = X11Of(FWindow);
  if (!x11.connection) return {};
  // As the desktops' launchers write it: launcher/launchee/pid-sequence-host, then the
  // time of the input that asked, which the window manager weighs against the focus.
  const std::string name(BaseName(path));
  const std::string id = "vlx32/" + IdPart(name) + "/" + std::to_string(getpid()) + "-" + std::to_string(++FSequences) +
                         "-" + IdPart(HostName()) + "_TIME" + std::to_string(FLastInputTime);
  const std::string shown = QString::fromLocal8Bit(name.data(), static_cast<qsizetype>(name.size())).toStdString();
  Broadcast(x11, StartupMessage("new", {{"ID", id},
                                        {"NAME", shown},
                                        {"SCREEN", std::to_string(x11.screen)},
                                        {"BIN", shown},
                                        {"DESCRIPTION", QCoreApplication::translate("StartActivation", "Starting %1")
                                                            .arg(QString::fromStdString(shown))
                                                            .toStdString()}}));
  return id;
}

void StartActivation::Started(const Activation& activation, pid_t pid) {
  // Only an X11 sequence has an end to say; a token that is not used runs out by itself.
  if (activation.desktopStartupId.empty() || !activation.xdgActivationToken.empty()) return;
  const std::string id = activation.desktopStartupId;
  if (pid <= 0) {
    EndSequence(id);
    return;
  }
  // The program ends the sequence itself once its window is up; one that has no window
  // (or never says) must not leave the desktop showing a start for long.
  auto* ended = new QObject(this);
  auto end = [this, ended, id, said = std::make_shared<bool>(false)] {
    if (std::exchange(*said, true)) return;  // the exit and the timeout may both come first
    EndSequence(id);
    ended->deleteLater();
  };
  QTimer::singleShot(kStartupTimeoutMs, ended, end);
  // Its exit, through a descriptor of the process: no signal, no wait (it is no child).
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    auto* exited = new QSocketNotifier(fd, QSocketNotifier::Read, ended);
    connect(exited, &QSocketNotifier::activated, ended, end);
    connect(exited, &QObject::destroyed, [fd] { close(fd); });
  }
}

void StartActivation::EndSequence(const std::string& id) {
  const X11 x11 = X11Of(FWindow);
  if (x11.connection) Broadcast(x11, StartupMessage("remove", {{"ID", id}}));
}

}  // namespace vlx32

// A drag source as a file manager is one, speaking XDND to a window without a pointer:
// it enters the target and moves to a point; it drops there when the target accepts
// and leaves when it refuses, as a source does, and serves the offered data through
// XdndSelection whenever the target asks for it.
//   xdnd_source WINDOW X Y ACTION TYPE DATA [TYPE DATA]...
// WINDOW: the target's top-level window (decimal or 0x hex); X, Y: the point on the
// screen; ACTION: copy, move or link. Prints "status=accept ACTION" or "status=refuse",
// then "finished=1 ACTION" after a drop, or "left". Exit 0 when the exchange ran to its
// end, 1 when the target did not answer in time, 2 on bad arguments.
#include <xcb/xcb.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kVersion = 5;
constexpr auto kAnswerWait = std::chrono::seconds(10);

struct Offer {
  std::string type;
  std::string data;
  xcb_atom_t atom = XCB_NONE;
};

xcb_connection_t* connection;

xcb_atom_t Atom(const std::string& name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.c_str()), nullptr),
      &std::free);
  return reply ? reply->atom : XCB_NONE;
}

std::string AtomName(xcb_atom_t atom) {
  std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> reply(
      xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr), &std::free);
  if (!reply) return "none";
  return std::string(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

void Send(xcb_window_t target, xcb_atom_t type, std::uint32_t l0, std::uint32_t l1, std::uint32_t l2,
          std::uint32_t l3, std::uint32_t l4) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = target;
  message.type = type;
  message.data.data32[0] = l0;
  message.data.data32[1] = l1;
  message.data.data32[2] = l2;
  message.data.data32[3] = l3;
  message.data.data32[4] = l4;
  xcb_send_event(connection, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(connection);
}

// Answers the target's request for the drag's data: the offer of the type it names.
void Serve(const xcb_selection_request_event_t& request, const std::vector<Offer>& offers) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = XCB_NONE;
  const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
  for (const Offer& offer : offers) {
    if (offer.atom != request.target) continue;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, offer.atom, 8,
                        offer.data.size(), offer.data.data());
    notify.property = property;
  }
  xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(connection);
}

// The next client message of `type` to `self`, serving data requests while it waits.
std::optional<xcb_client_message_event_t> Await(xcb_window_t self, xcb_atom_t type, const std::vector<Offer>& offers) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (true) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
      switch (event->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
          Serve(*reinterpret_cast<xcb_selection_request_event_t*>(event), offers);
          break;
        case XCB_CLIENT_MESSAGE: {
          auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
          if (message->window == self && message->type == type) return *message;
          break;
        }
        default:
          break;
      }
    }
    if (xcb_connection_has_error(connection)) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{.fd = xcb_get_file_descriptor(connection), .events = POLLIN, .revents = 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || (argc - 5) % 2 != 0) {
    std::fprintf(stderr, "usage: xdnd_source WINDOW X Y ACTION TYPE DATA [TYPE DATA]...\n");
    return 2;
  }
  const auto target = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  const std::string action = argv[4];
  if (action != "copy" && action != "move" && action != "link") {
    std::fprintf(stderr, "xdnd_source: ACTION is copy, move or link\n");
    return 2;
  }
  std::vector<Offer> offers;
  for (int i = 5; i + 1 < argc; i += 2) offers.push_back({argv[i], argv[i + 1]});

  int screenNumber = 0;
  connection = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection)) {
    std::fprintf(stderr, "xdnd_source: no display\n");
    return 1;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  const xcb_screen_t* screen = screens.data;

  for (Offer& offer : offers) offer.atom = Atom(offer.type);
  const xcb_atom_t aware = Atom("XdndAware"), selection = Atom("XdndSelection"), typeList = Atom("XdndTypeList");
  const xcb_atom_t enter = Atom("XdndEnter"), position = Atom("XdndPosition"), status = Atom("XdndStatus");
  const xcb_atom_t drop = Atom("XdndDrop"), leave = Atom("XdndLeave"), finished = Atom("XdndFinished");
  const xcb_atom_t asked = Atom(action == "copy" ? "XdndActionCopy" : action == "move" ? "XdndActionMove" : "XdndActionLink");

  // The target takes part only when it says which version it speaks.
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> awareness(
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, target, aware, XCB_ATOM_ATOM, 0, 1), nullptr),
      &std::free);
  if (!awareness || xcb_get_property_value_length(awareness.get()) < 4) {
    std::fprintf(stderr, "xdnd_source: window %#x is not XdndAware\n", target);
    return 1;
  }
  const std::uint32_t version =
      std::min(kVersion, *static_cast<std::uint32_t*>(xcb_get_property_value(awareness.get())));

  const xcb_window_t self = xcb_generate_id(connection);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, self, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  std::vector<xcb_atom_t> types;
  for (const Offer& offer : offers) types.push_back(offer.atom);
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, self, typeList, XCB_ATOM_ATOM, 32, types.size(), types.data());
  xcb_set_selection_owner(connection, self, selection, XCB_CURRENT_TIME);

  types.resize(std::max<std::size_t>(types.size(), 3), XCB_NONE);
  Send(target, enter, self, (version << 24) | (offers.size() > 3 ? 1 : 0), types[0], types[1], types[2]);
  Send(target, position, self, 0, (std::uint32_t(x) << 16) | (std::uint32_t(y) & 0xffff), XCB_CURRENT_TIME, asked);
  const auto answer = Await(self, status, offers);
  if (!answer) {
    std::fprintf(stderr, "xdnd_source: no XdndStatus from the target\n");
    return 1;
  }
  const bool accepted = answer->data.data32[1] & 1;
  if (accepted)
    std::printf("status=accept %s\n", AtomName(answer->data.data32[4]).c_str());
  else
    std::printf("status=refuse\n");
  std::fflush(stdout);
  if (!accepted) {
    Send(target, leave, self, 0, 0, 0, 0);
    // The server has sent the message on once it answers a later request.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    std::printf("left\n");
    xcb_disconnect(connection);
    return 0;
  }
  Send(target, drop, self, 0, XCB_CURRENT_TIME, 0, 0);
  const auto done = Await(self, finished, offers);
  if (!done) {
    std::fprintf(stderr, "xdnd_source: no XdndFinished from the target\n");
    return 1;
  }
  std::printf("finished=%u %s\n", done->data.data32[1] & 1, AtomName(done->data.data32[2]).c_str());
  xcb_disconnect(connection);
  return 0;
}

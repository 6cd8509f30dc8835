// libsystemd's sd-bus, loaded only when a session bus has accepted the connection:
// a start without a bus (the command line on a console, --version) never maps it,
// nor the compression and crypto libraries it links.
#pragma once

#include <string>

#include <systemd/sd-bus.h>

namespace vlx32 {

// The calls the scope client makes, and no others; each member named and typed as
// sd-bus.h declares it.
struct SdBusLibrary {
  decltype(&::sd_bus_new) sd_bus_new;
  decltype(&::sd_bus_set_fd) sd_bus_set_fd;
  decltype(&::sd_bus_set_bus_client) sd_bus_set_bus_client;
  decltype(&::sd_bus_negotiate_fds) sd_bus_negotiate_fds;
  decltype(&::sd_bus_start) sd_bus_start;
  decltype(&::sd_bus_is_open) sd_bus_is_open;
  decltype(&::sd_bus_close_unref) sd_bus_close_unref;
  decltype(&::sd_bus_get_fd) sd_bus_get_fd;
  decltype(&::sd_bus_get_events) sd_bus_get_events;
  decltype(&::sd_bus_get_timeout) sd_bus_get_timeout;
  decltype(&::sd_bus_process) sd_bus_process;
  decltype(&::sd_bus_wait) sd_bus_wait;
  decltype(&::sd_bus_slot_unref) sd_bus_slot_unref;
  decltype(&::sd_bus_match_signal_async) sd_bus_match_signal_async;
  decltype(&::sd_bus_call_async) sd_bus_call_async;
  decltype(&::sd_bus_call_method_async) sd_bus_call_method_async;
  decltype(&::sd_bus_message_new_method_call) sd_bus_message_new_method_call;
  decltype(&::sd_bus_message_unref) sd_bus_message_unref;
  decltype(&::sd_bus_message_set_auto_start) sd_bus_message_set_auto_start;
  decltype(&::sd_bus_message_append) sd_bus_message_append;
  decltype(&::sd_bus_message_open_container) sd_bus_message_open_container;
  decltype(&::sd_bus_message_close_container) sd_bus_message_close_container;
  decltype(&::sd_bus_message_enter_container) sd_bus_message_enter_container;
  decltype(&::sd_bus_message_at_end) sd_bus_message_at_end;
  decltype(&::sd_bus_message_read) sd_bus_message_read;
  decltype(&::sd_bus_message_get_error) sd_bus_message_get_error;
  decltype(&::sd_bus_message_get_errno) sd_bus_message_get_errno;
  decltype(&::sd_bus_message_is_method_error) sd_bus_message_is_method_error;
};

// The soname asked for: the library of libsystemd0, as the -dev package links it.
inline constexpr const char* kSdBusLibrary = "libsystemd.so.0";

// Loads kSdBusLibrary once per process (later calls give the first call's answer,
// from any thread): the table, or nullptr with `why` (when not null) set to the
// loader's line, such as "libsystemd.so.0: cannot open shared object file: No such
// file or directory" or the call it lacks.
const SdBusLibrary* LoadSdBus(std::string* why = nullptr);

// The loaded table. Only where a connection exists: every one was made after
// LoadSdBus succeeded.
const SdBusLibrary& SdBus();

}  // namespace vlx32

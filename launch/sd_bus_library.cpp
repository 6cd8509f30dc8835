/*
 * Resolves the sd-bus functions at run time into one table shared by the whole process. Load does
 * the work on the first call to either public function and keeps the outcome, success or failure,
 * until the process ends. LoadSdBus passes a failure on to its caller, while SdBus aborts on one,
 * so LoadSdBus has to have succeeded first.
 */
#include "launch/sd_bus_library.h"

#include "core/library_table.h"

#include <cstdlib>

namespace vlx32 {
namespace {

struct Loaded {
  SdBusLibrary table{};
  bool ok = false;
  std::string why;
};

// A local static is initialized once, with other threads waiting for it, so callers share one
// result and a failed load is not tried again.
const Loaded& Load() {
  static const Loaded loaded = [] {
    Loaded l;
    SdBusLibrary& t = l.table;
    // A member added to SdBusLibrary needs its entry here as well; without one it keeps the null
    // that table{} gave it.
    l.ok = OpenLibraryTable(kSdBusLibrary,
                            {VLX32_SYMBOL(t, sd_bus_new), VLX32_SYMBOL(t, sd_bus_set_fd),
                             VLX32_SYMBOL(t, sd_bus_set_bus_client), VLX32_SYMBOL(t, sd_bus_negotiate_fds),
                             VLX32_SYMBOL(t, sd_bus_start), VLX32_SYMBOL(t, sd_bus_is_open),
                             VLX32_SYMBOL(t, sd_bus_close_unref), VLX32_SYMBOL(t, sd_bus_get_fd),
                             VLX32_SYMBOL(t, sd_bus_get_events), VLX32_SYMBOL(t, sd_bus_get_timeout),
                             VLX32_SYMBOL(t, sd_bus_process), VLX32_SYMBOL(t, sd_bus_wait),
                             VLX32_SYMBOL(t, sd_bus_slot_unref), VLX32_SYMBOL(t, sd_bus_match_signal_async),
                             VLX32_SYMBOL(t, sd_bus_call_async), VLX32_SYMBOL(t, sd_bus_call_method_async),
                             VLX32_SYMBOL(t, sd_bus_message_new_method_call), VLX32_SYMBOL(t, sd_bus_message_unref),
                             VLX32_SYMBOL(t, sd_bus_message_set_auto_start), VLX32_SYMBOL(t, sd_bus_message_append),
                             VLX32_SYMBOL(t, sd_bus_message_open_container),
                             VLX32_SYMBOL(t, sd_bus_message_close_container),
                             VLX32_SYMBOL(t, sd_bus_message_enter_container), VLX32_SYMBOL(t, sd_bus_message_at_end),
                             VLX32_SYMBOL(t, sd_bus_message_read), VLX32_SYMBOL(t, sd_bus_message_get_error),
                             VLX32_SYMBOL(t, sd_bus_message_get_errno),
                             VLX32_SYMBOL(t, sd_bus_message_is_method_error)},
                            &l.why);
    return l;
  }();
  return loaded;
}

}  // namespace

const SdBusLibrary* LoadSdBus(std::string* why) {
  const Loaded& loaded = Load();
  if (!loaded.ok && why) *why = loaded.why;
  // The pointer leads into the static in Load, so the caller must not free it.
  return loaded.ok ? &loaded.table : nullptr;
}

const SdBusLibrary& SdBus() {
  const Loaded& loaded = Load();
  if (!loaded.ok) std::abort();  // a connection without the library: cannot be
  return loaded.table;
}

}  // namespace vlx32

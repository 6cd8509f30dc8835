// Desktop entries on any bytes: the reader and the Exec line's split never fail but
// by their refusals, and any arguments (split at NUL) quoted as the format says come
// back from the Exec line exactly, however many reserved characters they hold.
#include "launch/desktop_entry.h"
#include "launch/desktop_start.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/exec_quoted.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const vlx32::DesktopEntryRead read = vlx32::ParseDesktopEntry(bytes, {"de_DE.UTF-8"});
  FUZZ_CHECK(read.ok() == vlx32::DesktopEntryReadReason(read).empty());
  const vlx32::ExecLine raw = vlx32::ExpandExecLine(bytes, {.files = {"/a", "b c"}, .icon = "i", .name = "n",
                                                            .entryPath = "/e.desktop"});
  FUZZ_CHECK(raw.ok() != raw.argv.empty());  // a refusal gives no argument, a line at least one

  std::vector<std::string> args{"program"};
  for (std::size_t start = 0; start <= bytes.size();) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  std::string line = "program";
  for (std::size_t i = 1; i < args.size(); ++i) line += " " + vlx32::test::ExecQuoted(args[i]);
  const vlx32::ExecLine back = vlx32::ExpandExecLine(line, {.files = {"/a"}, .icon = "i", .name = "n", .entryPath = "/e"});
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back.argv == args);
  return 0;
}

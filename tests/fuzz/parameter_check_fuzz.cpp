// The command line on any bytes (parameters split at NUL, as the kernel hands them
// over): the check selects only classes of the table, by the switch rules, and
// launches at most once, only an existing file, with the class it selected.
#include "launch/command_line.h"
#include "launch/priority.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool InTable(std::uint32_t flags) {
  for (const auto& info : vlx32::kPriorityClasses)
    if (vlx32::CreationFlag(info.cls) == flags) return true;
  return false;
}

// The switch rules, written out again as the oracle: ASCII a-z upper-cased, then the
// whole text compared.
std::uint32_t ExpectedSwitch(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (const auto& info : vlx32::kPriorityClasses)
    if (upper == info.cliSwitch) return vlx32::CreationFlag(info.cls);
  return vlx32::kNoPriorityClass;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces{"vlx32"};
  for (std::size_t start = 0; start <= bytes.size();) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    pieces.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> argv;
  for (const auto& piece : pieces) argv.push_back(piece.c_str());

  std::vector<std::string> parameters = vlx32::CommandLineParameters(argv);
  std::vector<std::string> nonEmpty;
  for (std::size_t i = 1; i < pieces.size(); ++i)
    if (!pieces[i].empty()) nonEmpty.push_back(pieces[i]);
  FUZZ_CHECK(parameters == nonEmpty);

  for (const auto& parameter : parameters) {
    std::uint32_t flags = vlx32::SwitchFlags(parameter);
    FUZZ_CHECK(flags == ExpectedSwitch(parameter));
    FUZZ_CHECK(flags == vlx32::kNoPriorityClass || InTable(flags));
  }

  vlx32::TCommandLineMode mode;
  int launches = 0;
  // Three activations, as returns from the help window bring: once the countdown
  // runs, a check changes nothing.
  for (int activation = 0; activation < 3; ++activation) {
    bool wasActive = mode.FCountdownActive;
    std::uint32_t before = mode.FPriorityFlags;
    bool launched = mode.ParameterCheck(parameters, [&](std::string_view path, std::uint32_t flags) {
      ++launches;
      FUZZ_CHECK(path == parameters.at(0));
      FUZZ_CHECK(flags == mode.FPriorityFlags);
      return true;
    });
    std::uint32_t chosen = parameters.size() < 2 ? vlx32::CreationFlag(vlx32::PriorityClass::Idle)
                                                 : ExpectedSwitch(parameters[1]);
    std::uint32_t expected = wasActive || chosen == vlx32::kNoPriorityClass ? before : chosen;
    FUZZ_CHECK(mode.FPriorityFlags == expected);
    FUZZ_CHECK(mode.FPriorityFlags == vlx32::kNoPriorityClass || InTable(mode.FPriorityFlags));
    FUZZ_CHECK(launched == (!wasActive && !parameters.empty() && vlx32::NamesExistingFile(parameters[0])));
  }
  FUZZ_CHECK(launches <= 1);
  FUZZ_CHECK(mode.FCountdownActive == (launches == 1));
  return 0;
}

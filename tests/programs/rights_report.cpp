// Prints what the rights probe finds for this process, one line per right: its name,
// then "ok" or the reason a row needing it would skip.
#include "tests/support/requirements.h"

#include <cstdio>
#include <string>

int main() {
  using vlx32::test::Right;
  for (auto [right, name] : {std::pair{Right::BecomeOtherUsers, "BecomeOtherUsers"},
                             std::pair{Right::GiveFilesAway, "GiveFilesAway"},
                             std::pair{Right::RaiseClasses, "RaiseClasses"}, std::pair{Right::SysAdmin, "SysAdmin"}}) {
    std::string why = vlx32::test::Unmet({right}, "for the row");
    std::printf("%s: %s\n", name, why.empty() ? "ok" : why.c_str());
  }
  return 0;
}

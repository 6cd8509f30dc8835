/*
 * Turns a program path into a title by narrowing a view, then copying once.
 */
#include "ui/app_title.h"

#include "core/ascii.h"

#include <algorithm>

namespace vlx32 {

std::string ApplicationTitle(std::string_view programFile) {
  if (auto slash = programFile.rfind('/'); slash != std::string_view::npos)
    programFile.remove_prefix(slash + 1);
  std::string title(programFile.substr(0, programFile.find('.')));
  // An empty title has no begin() + 1 to start from.
  if (!title.empty()) std::transform(title.begin() + 1, title.end(), title.begin() + 1, AsciiLower);
  return title;
}

}  // namespace vlx32

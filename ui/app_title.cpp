#include "ui/app_title.h"

namespace vlx32 {

std::string ApplicationTitle(std::string_view programFile) {
  if (auto slash = programFile.rfind('/'); slash != std::string_view::npos)
    programFile.remove_prefix(slash + 1);
  std::string title(programFile.substr(0, programFile.find('.')));
  for (std::size_t i = 1; i < title.size(); ++i) {
    if (title[i] >= 'A' && title[i] <= 'Z') title[i] = static_cast<char>(title[i] - 'A' + 'a');
  }
  return title;
}

}  // namespace vlx32

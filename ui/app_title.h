// The application's title, shown on error boxes.
#pragma once

#include <string>
#include <string_view>

namespace vlx32 {

// The program file's name without its folder, cut at its first period, with the
// first character kept and the rest in ASCII lower case: "VLX32.EXE" gives "Vlx32",
// "vlx32.new" gives "vlx32".
std::string ApplicationTitle(std::string_view programFile);

}  // namespace vlx32

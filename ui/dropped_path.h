// What a drop onto the window names: one local file, from a text/uri-list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vlx32 {

// The path's bytes of the one file:// URI that `uriList` (RFC 2483: one URI a line,
// CRLF or LF, lines starting with '#' are comments) holds, percent-decoded exactly,
// so a name that is not UTF-8 keeps its bytes. nullopt for anything that names no
// single file on this machine: no URI, several (vlx32 starts one program, and taking
// the first would hide that the others were left), another scheme, a host other than
// none, "localhost" or `hostName` (any case), a query or fragment, a broken or NUL
// escape, a path that is not absolute.
std::optional<std::string> LocalPathOfUriList(std::string_view uriList, std::string_view hostName);

}  // namespace vlx32

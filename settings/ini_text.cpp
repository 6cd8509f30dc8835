#include "settings/ini_text.h"

namespace vlx32 {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t\r\v\f";

std::string_view Trim(std::string_view s) {
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The line end the file already uses: that of its first line, LF for a file without one.
std::string_view LineEndOf(std::string_view text) {
  std::size_t lf = text.find('\n');
  if (lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r') return "\r\n";
  return "\n";
}

void Classify(std::string_view text, std::size_t begin, IniLine& line) {
  std::string_view content = text.substr(begin, line.end - begin);
  std::string_view trimmed = Trim(content);
  line.name = {};
  line.value = {};
  if (trimmed.empty()) {
    line.kind = LineKind::Blank;
  } else if (trimmed.front() == ';') {
    line.kind = LineKind::Comment;
  } else if (auto close = trimmed.find(']'); trimmed.front() == '[' && close != std::string_view::npos) {
    // Text after the first ']' is ignored, so "[general] ; note" is a header.
    line.kind = LineKind::Section;
    line.name = Trim(trimmed.substr(1, close - 1));
  } else if (auto eq = content.find('='); eq != std::string_view::npos) {
    line.kind = LineKind::Key;
    line.name = Trim(content.substr(0, eq));
    std::string_view rest = content.substr(eq + 1);
    std::size_t lead = rest.find_first_not_of(kBlanks);
    if (lead == std::string_view::npos) lead = rest.size();
    line.valueBegin = begin + eq + 1 + lead;
    line.value = Trim(rest);
  } else {
    line.kind = LineKind::Other;
  }
}

}  // namespace

bool IsStorableValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

IniLineReader::IniLineReader(std::string_view text)
    : FText(text), FPos(text.starts_with(kBom) ? kBom.size() : 0) {}

bool IniLineReader::Next(IniLine& line) {
  if (FPos >= FText.size()) return false;
  std::size_t begin = FPos;
  std::size_t lf = FText.find('\n', begin);
  line.next = lf == std::string_view::npos ? FText.size() : lf + 1;
  line.end = lf == std::string_view::npos ? FText.size() : lf;
  if (line.end > begin && FText[line.end - 1] == '\r') --line.end;
  FPos = line.next;
  Classify(FText, begin, line);
  return true;
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

std::optional<std::string> FindIniValue(std::string_view text, std::string_view section, std::string_view key) {
  IniLineReader reader(text);
  IniLine line;
  bool inSection = false;
  while (reader.Next(line)) {
    if (line.kind == LineKind::Section) {
      if (inSection) return std::nullopt;  // only the first matching section counts
      inSection = EqualIgnoringAsciiCase(line.name, section);
    } else if (inSection && line.kind == LineKind::Key && EqualIgnoringAsciiCase(line.name, key)) {
      return std::string(Unquote(line.value));
    }
  }
  return std::nullopt;
}

std::optional<std::string> ReplaceIniValue(std::string_view text, std::string_view section,
                                           std::string_view key, std::string_view value) {
  if (!IsStorableValue(value)) return std::nullopt;
  std::string_view eol = LineEndOf(text);
  std::string keyLine = std::string(key) + "=" + std::string(value);

  IniLineReader reader(text);
  IniLine line;
  bool inSection = false;
  std::optional<IniLine> anchor;  // the section's last line that holds something
  while (reader.Next(line)) {
    if (line.kind == LineKind::Section) {
      if (inSection) break;
      inSection = EqualIgnoringAsciiCase(line.name, section);
      if (inSection) anchor = line;
    } else if (inSection && line.kind == LineKind::Key && EqualIgnoringAsciiCase(line.name, key)) {
      // The blanks after '=' are kept, unless the value brings its own: saving such
      // a value again must not grow the line by a blank each time.
      std::size_t cut = line.valueBegin;
      if (!value.empty() && kBlanks.find(value.front()) != std::string_view::npos) {
        while (text[cut - 1] != '=') --cut;
      }
      std::string out(text.substr(0, cut));
      out += value;
      out += text.substr(line.end);
      return out;
    } else if (inSection && line.kind != LineKind::Blank && line.kind != LineKind::Comment) {
      // Comments are skipped as anchors: one right before the next header is
      // usually about that section, so the new key goes above it.
      anchor = line;
    }
  }

  if (anchor) {
    std::string out(text.substr(0, anchor->next));
    if (!out.ends_with('\n')) out += eol;  // the last line had no line end, or a lone CR
    out += keyLine;
    out += eol;
    out += text.substr(anchor->next);
    return out;
  }

  std::string out(text);
  std::string_view body = text.starts_with(kBom) ? text.substr(kBom.size()) : text;
  if (!body.empty() && !body.ends_with('\n')) out += eol;
  out += "[";
  out += section;
  out += "]";
  out += eol;
  out += keyLine;
  out += eol;
  return out;
}

}  // namespace vlx32

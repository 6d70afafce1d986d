// How host names appear in the DOS view, and how they are printed.
#include "platform/base/names.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace host {

namespace {
char FoldByte(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}
}  // namespace

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = FoldByte(c);
  return folded;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldByte(a[i]) != FoldByte(b[i])) return false;
  }
  return true;
}

bool HasUpperCase(std::string_view name) {
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

bool MatchPattern(std::string_view pattern, std::string_view shown) {
  if (pattern == "*.*") return true;
  if (pattern.substr(0, 2) == "*.") {
    std::size_t dot = shown.rfind('.');
    return dot != std::string_view::npos &&
           EqualIgnoringCase(shown.substr(dot + 1), pattern.substr(2));
  }
  return EqualIgnoringCase(pattern, shown);
}

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '?';
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t length = Utf8Length(text, i);
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';  // a C1 control, U+0080 to U+009F
    } else if (length > 0) {
      out.append(text.substr(i, length));
    } else {
      length = 1;
      // A stray byte that an 8-bit terminal would take as a C1 control.
      out += (c <= 0x9F) ? '?' : static_cast<char>(c);
    }
    i += length;
  }
  return out;
}

// The spelling a kind keeps for a DOS rename: where only the extension changes (as in
// quarantine), the rest keeps its host spelling and each letter of the new
// extension takes the case of the old one's letter in its place; any other
// new name is taken as given, in lower case if the old name has no capital.
std::string HostSpelling(const std::string& name, const std::string& newName) {
  std::size_t oldDot = name.rfind('.');
  std::size_t newDot = newName.rfind('.');
  bool sameBase = oldDot != std::string::npos && newDot != std::string::npos &&
                  EqualIgnoringCase(name.substr(0, oldDot), newName.substr(0, newDot));
  if (sameBase) {
    std::string extension = newName.substr(newDot + 1);
    for (std::size_t i = 0; i < extension.size(); ++i) {
      char old = oldDot + 1 + i < name.size() ? name[oldDot + 1 + i] : name.back();
      bool lower = old >= 'a' && old <= 'z';
      char& c = extension[i];
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name.substr(0, oldDot + 1) + extension;
  }
  std::string spelled = newName;
  if (!HasUpperCase(name)) {
    for (char& c : spelled) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return spelled;
}

}  // namespace host

// Names as the DOS view compares and shows them.
#pragma once

#include <string>
#include <string_view>

namespace host {

// ASCII "a" to "z" upper-cased, every other byte as it is.
std::string FoldName(std::string_view name);
bool EqualIgnoringCase(std::string_view a, std::string_view b);
bool HasUpperCase(std::string_view name);
bool MatchPattern(std::string_view pattern, std::string_view shown);
// Control characters (C0, DEL, C1 in UTF-8, stray C1 bytes) become "?".
std::string PrintableText(std::string_view text);
// The name a kind gives an entry named name that the DOS view renames to
// newName: where only the extension changes, the old spelling with each
// letter of the new extension in the case of the old one's letter there.
std::string HostSpelling(const std::string& name, const std::string& newName);

}  // namespace host

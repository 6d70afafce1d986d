// The filters of the walk, and the globs they match.
#include "walk/filter.h"

#include "driver/state/run_state.h"
#include "platform/dos.h"

namespace {

unsigned char Folded(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  if (byte == '/') return '\\';
  return (byte >= 'a' && byte <= 'z') ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
}

// Whether the set that starts at glob[at] (just after "[") holds c; at is
// moved past its "]". A "[" with no "]" after it is no set: false, at kept.
bool InSet(const std::string& glob, std::size_t& at, unsigned char c, bool& isSet) {
  std::size_t i = at;
  bool negated = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
  if (negated) ++i;
  bool found = false;
  // A "]" first in the set is one of its characters.
  for (bool first = true; i < glob.size() && (first || glob[i] != ']'); first = false) {
    unsigned char low = Folded(glob[i]);
    unsigned char high = low;
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      high = Folded(glob[i + 2]);
      i += 3;
    } else {
      ++i;
    }
    if (c >= low && c <= high) found = true;
  }
  isSet = i < glob.size();
  if (!isSet) return false;
  at = i + 1;
  return found != negated;
}

std::vector<std::string> Excluded, ExcludedDirectories, Included;

bool AnyMatches(const std::vector<std::string>& globs, const std::string& path,
                const std::string& name) {
  for (const std::string& glob : globs) {
    bool whole = glob.find_first_of("\\/") != std::string::npos;
    if (MatchesGlob(glob, whole ? path : name)) return true;
  }
  return false;
}

}  // namespace

bool MatchesGlob(const std::string& glob, const std::string& text) {
  // Backtracking to the last "*" alone: linear in the text for each star.
  std::size_t g = 0, t = 0;
  std::size_t starGlob = std::string::npos, starText = 0;
  while (t < text.size()) {
    unsigned char c = Folded(text[t]);
    if (g < glob.size()) {
      if (glob[g] == '*') {
        starGlob = ++g;
        starText = t;
        continue;
      }
      if (glob[g] == '[') {
        std::size_t at = g + 1;
        bool isSet = false;
        bool in = InSet(glob, at, c, isSet);
        if (isSet && in) {
          g = at;
          ++t;
          continue;
        }
        if (!isSet && c == '[') {
          ++g;
          ++t;
          continue;
        }
      } else if (glob[g] == '?' || Folded(glob[g]) == c) {
        ++g;
        ++t;
        continue;
      }
    }
    if (starGlob == std::string::npos) return false;
    g = starGlob;
    t = ++starText;
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

void SetFilters(const std::vector<std::string>& excluded,
                const std::vector<std::string>& excludedDirectories,
                const std::vector<std::string>& included) {
  Excluded = excluded;
  ExcludedDirectories = excludedDirectories;
  Included = included;
  Filtering = !Excluded.empty() || !ExcludedDirectories.empty() || !Included.empty();
  // The workers that read ahead enter only what the walk will.
  SetWalkEnters(ExcludedDirectories.empty() ? nullptr : &DirectoryIncluded);
}

bool FileIncluded(const std::string& path, const std::string& name) {
  if (!Included.empty() && !AnyMatches(Included, path, name)) return false;
  return !AnyMatches(Excluded, path, name);
}

bool DirectoryIncluded(const std::string& path, const std::string& name) {
  return !AnyMatches(ExcludedDirectories, path, name);
}

// What every kind of drive shares.
#include "platform/drive/drive.h"

#include <algorithm>

#include "platform/base/errors.h"
#include "platform/base/names.h"

namespace host {

// Helpers that keep no state between calls, working on a listing or an open file. ShowFoldedNames
// sets the shown names that FindNamed then matches, an exact spelling winning at once over any
// match that ignores case. ReadExactly repeats short reads until the count is met, the file ends
// or a read fails.
bool FindNamed(const std::vector<Entry>& entries, const std::string& name, Entry& entry) {
  const Entry* found = nullptr;
  int alike = 0;
  for (const Entry& candidate : entries) {
    if (candidate.name == name || candidate.shown == name) {
      entry = candidate;
      return true;
    }
    if (EqualIgnoringCase(candidate.name, name)) {
      found = &candidate;
      ++alike;
    }
  }
  // With Game.com and GAME.com listed, game.COM equals neither exactly, so alike is 2 and the name
  // is refused rather than guessed.
  if (alike != 1) {
    SetError(ErrorFileNotFound, alike == 0 ? "it does not exist" : "the name is ambiguous");
    return false;
  }
  entry = *found;
  return true;
}

int ReadExactly(File& file, std::uint64_t position, void* into, std::size_t count) {
  char* to = static_cast<char*>(into);
  while (count > 0) {
    // At most 1 MiB a call, so a large count fits Read's unsigned parameter and int result.
    unsigned part = static_cast<unsigned>(std::min<std::size_t>(count, 1u << 20));
    int got = file.Read(static_cast<std::int64_t>(position), to, part);
    if (got < 0) return -1;
    if (got == 0) return 0;
    to += got;
    position += static_cast<unsigned>(got);
    count -= static_cast<unsigned>(got);
  }
  return 1;
}

void ShowFoldedNames(std::vector<Entry>& entries) {
  for (Entry& entry : entries) entry.shown = FoldName(entry.name);
  // The entries in order of their shown names: those that fold alike lie
  // side by side.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return entries[a].shown < entries[b].shown; });
  for (std::size_t i = 0; i < order.size();) {
    std::size_t end = i + 1;
    while (end < order.size() && entries[order[end]].shown == entries[order[i]].shown) ++end;
    if (end - i > 1) {
      // Restored only once the run's end is known, because the scan for it compares these same
      // shown names.
      for (std::size_t k = i; k < end; ++k) entries[order[k]].shown = entries[order[k]].name;
    }
    i = end;
  }
}

}  // namespace host

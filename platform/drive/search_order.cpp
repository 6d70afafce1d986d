// The order in which a directory search returns a directory's entries.
#include "platform/drive/search_order.h"

#include <algorithm>

#include "platform/base/names.h"

namespace host {

std::vector<std::size_t> SearchOrder(const std::vector<Entry>& entries, const char* pattern,
                                     std::uint8_t mask, bool belowRoot, bool sorted) {
  std::vector<std::size_t> order;
  const std::uint8_t excluding = AttrHidden | AttrSystem | AttrVolume | AttrDirectory;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if ((entry.attribute & excluding & ~mask) != 0 || !MatchPattern(pattern, entry.shown)) continue;
    order.push_back(i);
  }
  // A drive that stores its entries in an order of its own keeps it, "." and
  // ".." among them; any other is sorted, and its subdirectories list
  // themselves and their parents, as on DOS.
  if (!sorted) return order;
  if (belowRoot && (mask & AttrDirectory) != 0) {
    if (MatchPattern(pattern, ".")) order.push_back(entries.size());
    if (MatchPattern(pattern, "..")) order.push_back(entries.size() + 1);
  }
  auto shownAt = [&entries](std::size_t index) -> std::string_view {
    if (index < entries.size()) return entries[index].shown;
    return index == entries.size() ? std::string_view(".") : std::string_view("..");
  };
  std::sort(order.begin(), order.end(),
            [&shownAt](std::size_t a, std::size_t b) { return shownAt(a) < shownAt(b); });
  return order;
}

}  // namespace host

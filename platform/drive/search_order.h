// The order in which a directory search returns a directory's entries: a
// pure function of the listing, shared by the searches and the workers that
// read ahead of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/drive/drive.h"

namespace host {

// The entries of entries that a search for pattern with mask returns, by
// their index; an index past the entries stands for "." (size) or ".."
// (size + 1), which a sorted search below the root adds for the directory bit.
// Unsorted, they come in their stored order.
std::vector<std::size_t> SearchOrder(const std::vector<Entry>& entries, const char* pattern,
                                     std::uint8_t mask, bool belowRoot, bool sorted);

}  // namespace host

// Where the parts of an archive lie that its directory points at, and the
// one check that no two of them share a byte, for every format whose
// directory says where each part lies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace host::archives {

// The bytes from..to of the archive's file, to past the last; an empty part
// (a member of no data) holds none.
struct Part {
  std::uint64_t from = 0, to = 0;
};

// Whether two parts that hold bytes share one: each, in the order of their
// starts, against the furthest end of all before it, so that no part of no
// bytes between two others hides their overlap.
inline bool PartsOverlap(std::vector<Part> parts) {
  std::erase_if(parts, [](const Part& p) { return p.to <= p.from; });
  std::sort(parts.begin(), parts.end(),
            [](const Part& a, const Part& b) { return a.from < b.from; });
  std::uint64_t reached = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && parts[i].from < reached) return true;
    reached = std::max(reached, parts[i].to);
  }
  return false;
}

}  // namespace host::archives

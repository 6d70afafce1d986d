// Where a program's image ends.
#include "platform/archives/program_end.h"

#include <algorithm>
#include <cstring>

#include "platform/base/little_endian.h"

namespace host::archives {

std::uint64_t ProgramEnd(const std::vector<std::uint8_t>& h) {
  auto fits = [&](std::uint64_t at, std::uint64_t count) { return at + count <= h.size(); };
  if (fits(0, 64) && ((h[0] == 'M' && h[1] == 'Z') || (h[0] == 'Z' && h[1] == 'M'))) {
    unsigned last = Get16(&h[2]), pages = Get16(&h[4]);
    if (last >= 512 || pages == 0) return 0;
    std::uint64_t end = std::uint64_t{pages} * 512 - (last != 0 ? 512 - last : 0);
    std::uint32_t pe = Get32(&h[0x3C]);
    if (Get16(&h[0x18]) >= 0x40 && fits(pe, 24) && std::memcmp(&h[pe], "PE\0\0", 4) == 0) {
      // A Windows program: its sections' data, wherever the last one ends.
      unsigned sections = Get16(&h[pe + 6]);
      std::uint64_t table = pe + 24 + Get16(&h[pe + 20]);
      end = 0;
      for (unsigned i = 0; i < sections && fits(table + 40 * i, 40); ++i) {
        const std::uint8_t* s = &h[table + 40 * i];
        end = std::max<std::uint64_t>(end, std::uint64_t{Get32(s + 20)} + Get32(s + 16));
      }
    }
    return end;
  }
  if (fits(0, 64) &&
      std::memcmp(h.data(),
                  "\x7F"
                  "ELF",
                  4) == 0 &&
      h[5] == 1) {
    bool wide = h[4] == 2;
    std::uint64_t segments = wide ? Get64(&h[0x20]) : Get32(&h[0x1C]);
    std::uint64_t sections = wide ? Get64(&h[0x28]) : Get32(&h[0x20]);
    unsigned segmentSize = Get16(&h[wide ? 0x36 : 0x2A]),
             segmentCount = Get16(&h[wide ? 0x38 : 0x2C]);
    unsigned sectionSize = Get16(&h[wide ? 0x3A : 0x2E]),
             sectionCount = Get16(&h[wide ? 0x3C : 0x30]);
    std::uint64_t end = sections + std::uint64_t{sectionSize} * sectionCount;
    for (unsigned i = 0; i < segmentCount; ++i) {
      std::uint64_t at = segments + std::uint64_t{segmentSize} * i;
      if (!fits(at, wide ? 40 : 20)) break;
      std::uint64_t offset = wide ? Get64(&h[at + 8]) : Get32(&h[at + 4]);
      std::uint64_t size = wide ? Get64(&h[at + 32]) : Get32(&h[at + 16]);
      end = std::max(end, offset + size);
    }
    return end;
  }
  return 0;
}

}  // namespace host::archives

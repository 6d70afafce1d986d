// A RAR set's volumes by their main and end headers.
#include "platform/archives/libarchive/rar_volumes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/errors.h"

namespace host::archives {

namespace {

// What the headers of one volume say of its place in a set.
struct VolumeHeaders {
  bool walked = false;       // its main and end headers were found
  bool volume = false;       // its main header says it is a volume
  bool first = false;        // RAR 4: flagged the first volume
  std::uint64_t number = 0;  // RAR 5: its number (0 for the first)
  bool followed = false;     // its end header says another volume follows it
};

// Walking more headers than this leaves the volume to libarchive.
constexpr int MostHeaders = 100000;

bool Read(Bytes& bytes, std::uint64_t at, std::uint64_t end, unsigned char* into, std::size_t n) {
  return at <= end && n <= end - at && bytes.ReadAt(at, into, n);
}

unsigned Le16(const unsigned char* p) {
  return p[0] | (p[1] << 8);
}
std::uint32_t Le32(const unsigned char* p) {
  return Le16(p) | (static_cast<std::uint32_t>(Le16(p + 2)) << 16);
}

// RAR 5's variable-length number at p (of n bytes): seven bits a byte.
bool Vint(const unsigned char* p, std::size_t n, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; at < n && shift < 64; shift += 7) {
    unsigned char byte = p[at++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// RAR 1.5 to 4: blocks of HEAD_CRC, HEAD_TYPE, HEAD_FLAGS, HEAD_SIZE, and
// where HEAD_FLAGS has 0x8000 a 32-bit size of what follows the block.
VolumeHeaders Walk4(Bytes& bytes, std::uint64_t at, std::uint64_t end) {
  VolumeHeaders v;
  at += 7;
  for (int k = 0; k < MostHeaders; ++k) {
    unsigned char h[11];
    if (!Read(bytes, at, end, h, 7)) return v;
    unsigned type = h[2], flags = Le16(h + 3), size = Le16(h + 5);
    if (size < 7) return v;
    std::uint64_t added = 0;
    if ((flags & 0x8000) != 0) {
      if (size < 11 || !Read(bytes, at, end, h, 11)) return v;
      added = Le32(h + 7);
    }
    if (type == 0x73) {
      v.volume = (flags & 0x0001) != 0;
      v.first = (flags & 0x0100) != 0;
      if (!v.volume) return v;  // a whole archive's headers are libarchive's to walk
    } else if (type == 0x7B) {
      v.followed = (flags & 0x0001) != 0;
      v.walked = true;
      return v;
    }
    at += size + added;
  }
  return v;
}

// RAR 5: headers of a CRC-32, a size, then the type, the flags, the extra
// area's size where flags has 0x0001 and the data's where 0x0002.
VolumeHeaders Walk5(Bytes& bytes, std::uint64_t at, std::uint64_t end) {
  VolumeHeaders v;
  at += 8;
  for (int k = 0; k < MostHeaders; ++k) {
    unsigned char h[4 + 3 + 10 * 5];
    std::uint64_t room = end > at ? end - at : 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof h, room));
    if (n < 7 || !Read(bytes, at, end, h, n)) return v;
    std::size_t p = 4;
    std::uint64_t size = 0, type = 0, flags = 0, extra = 0, data = 0, fields = 0;
    if (!Vint(h, n, p, size)) return v;
    std::uint64_t next = at + p + size;
    if (!Vint(h, n, p, type) || !Vint(h, n, p, flags)) return v;
    if ((flags & 0x0001) != 0 && !Vint(h, n, p, extra)) return v;
    if ((flags & 0x0002) != 0 && !Vint(h, n, p, data)) return v;
    if (type == 1 || type == 5) {
      if (!Vint(h, n, p, fields)) return v;
      if (type == 1) {
        v.volume = (fields & 0x0001) != 0;
        if ((fields & 0x0002) != 0 && !Vint(h, n, p, v.number)) return v;
        if (!v.volume) return v;
      } else {
        v.followed = (fields & 0x0001) != 0;
        v.walked = true;
        return v;
      }
    }
    if (next < at || data > UINT64_MAX - next) return v;
    at = next + data;
  }
  return v;
}

}  // namespace

bool RarVolumesInOrder(Bytes& bytes) {
  std::vector<std::uint64_t> starts = bytes.VolumeStarts();
  if (starts.empty()) starts.push_back(0);
  bool setFlagsFirst = false;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::uint64_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.Size();
    unsigned char mark[8];
    if (!Read(bytes, starts[k], end, mark, 8) ||
        std::string(reinterpret_cast<char*>(mark), 6) != std::string("Rar!\x1A\x07", 6))
      return Damaged("its volume " + std::to_string(k + 1) + " is no RAR volume");
    bool five = mark[6] == 1;
    VolumeHeaders v = five ? Walk5(bytes, starts[k], end) : Walk4(bytes, starts[k], end);
    if (!v.walked) continue;
    std::string which = "its volume " + std::to_string(k + 1);
    if (k == 0) setFlagsFirst = v.first;
    bool misplaced = five ? v.volume && v.number != k : setFlagsFirst && v.first != (k == 0);
    if (misplaced)
      return Damaged(which + " is " +
                     (five ? "volume " + std::to_string(v.number + 1) : std::string("the first")) +
                     " of the set by its header, so a volume is missing or out of order");
    if (k + 1 == starts.size() && v.volume && v.followed)
      return Damaged(starts.size() == 1 ? std::string("its volume says that another follows it")
                                        : "its last volume says that another follows it");
    if (k + 1 < starts.size() && !v.followed && v.volume)
      return Damaged(which + " says that it is the last, and the set has more");
  }
  return true;
}

}  // namespace host::archives

// A TeleDisk file: a header sealed by a CRC, a comment if the header says
// so, then each track: its header (count of sectors, cylinder, head, CRC)
// and its sectors, each a header (cylinder, head, number, size code, flags,
// the CRC of its data) and, unless its flags say the data was skipped or
// never found, a block that holds the data whole, as a two-byte pattern
// repeated, or as runs of literal bytes and repeated patterns. A count of
// 255 ends the tracks. A file packed whole ("advanced compression") is not
// read here.
#include "platform/disks/td0.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/little_endian.h"
#include "platform/disks/image_tables.h"

namespace host::disks {
namespace {

constexpr std::size_t kHeaderSize = 12, kCommentHeaderSize = 10;
constexpr unsigned kHasComment = 0x80;
constexpr unsigned kDuplicate = 0x01, kSkipped = 0x10, kNoData = 0x20;
constexpr unsigned kLastTrack = 0xFF;
constexpr const char* kCut = "the TeleDisk file is cut short";

// TeleDisk's CRC-16: polynomial 0xA097, from 0, most significant bit first,
// a byte at a time.
struct CrcTable {
  std::uint16_t entries[256];
  constexpr CrcTable() : entries() {
    for (unsigned byte = 0; byte < 256; ++byte) {
      unsigned crc = byte << 8;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0xA097 : crc << 1;
      entries[byte] = static_cast<std::uint16_t>(crc);
    }
  }
};
constexpr CrcTable kCrcTable;

std::uint16_t Crc(const unsigned char* bytes, std::size_t count, std::uint16_t crc = 0) {
  for (std::size_t i = 0; i < count; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable.entries[(crc >> 8) ^ bytes[i]]);
  return crc;
}

// Reads the file's records in turn, each within the file.
class Records {
 public:
  Records(ImageFile& image, std::uint64_t at) : image_(image), at_(at) {}
  bool Take(void* bytes, std::size_t count) {
    if (!ReadInFile(image_, at_, bytes, count, kCut)) return false;
    at_ += count;
    return true;
  }

 private:
  ImageFile& image_;
  std::uint64_t at_;
};

// The sector's data from its block (encoding byte first), exactly size
// bytes of it; false, with the error set, if the block holds more or less.
bool Expand(const std::vector<unsigned char>& block, std::size_t size,
            std::vector<unsigned char>& data) {
  data.resize(size);
  const unsigned char* in = block.data() + 1;
  std::size_t left = block.size() - 1, made = 0;
  auto wrong = [] {
    return Damaged("a sector of the TeleDisk file holds more or fewer bytes than its size");
  };
  // Puts runs copies of the length bytes at from into the data.
  auto put = [&](const unsigned char* from, std::size_t length, std::size_t runs) {
    if (length * runs > size - made) return false;
    for (std::size_t run = 0; run < runs; ++run, made += length)
      std::memcpy(data.data() + made, from, length);
    return true;
  };
  switch (block[0]) {
    case 0:
      if (!put(in, left, 1)) return wrong();
      break;
    case 1:
      if (left != 4 || !put(in + 2, 2, Get16(in))) return wrong();
      break;
    case 2:
      // Runs: 0 and a length, then that many bytes; or n, a count, and a
      // pattern of 2^n bytes repeated count times.
      while (left > 0) {
        if (left < 2) return wrong();
        unsigned kind = in[0], count = in[1];
        std::size_t length = kind == 0 ? count : std::size_t{1} << std::min(kind, 15u);
        if (length > left - 2 || !put(in + 2, length, kind == 0 ? 1 : count)) return wrong();
        in += 2 + length;
        left -= 2 + length;
      }
      break;
    default:
      return Damaged("a sector of the TeleDisk file is stored in an unknown way");
  }
  if (made != size) return wrong();
  return true;
}

bool Recognise(ImageFile& image) {
  unsigned char magic[3];
  return image.Size() >= 3 && image.Read(0, magic, 3) &&
         (std::memcmp(magic, "TD", 2) == 0 || std::memcmp(magic, "td", 2) == 0) && magic[2] == 0;
}

std::unique_ptr<Disk> Open(std::shared_ptr<ImageFile> image, const OpenBeside&) {
  unsigned char header[kHeaderSize];
  if (!ReadInFile(*image, 0, header, sizeof header, kCut)) return nullptr;
  if (Crc(header, 10) != Get16(header + 10)) return Damaged("the TeleDisk header fails its CRC");
  if (header[0] == 't')
    return NotRead(
        "it is a TeleDisk image packed whole (advanced compression), which is not "
        "read here");
  Records records(*image, kHeaderSize);
  if ((header[7] & kHasComment) != 0) {
    unsigned char comment[kCommentHeaderSize];
    if (!records.Take(comment, sizeof comment)) return nullptr;
    std::vector<unsigned char> text(Get16(comment + 2));
    if (!records.Take(text.data(), text.size())) return nullptr;
    if (Crc(text.data(), text.size(), Crc(comment + 2, 8)) != Get16(comment))
      return Damaged("the TeleDisk comment fails its CRC");
  }
  // Every sector's place on its track and its data, in the file's order.
  std::vector<FloppySector> places;
  struct Held {
    bool unread;  // an ID found with no data behind it
    std::vector<unsigned char> data;
  };
  std::vector<Held> held;
  std::vector<std::pair<unsigned, unsigned>> tracks;  // (cylinder, head), in the file's order
  std::uint64_t total = 0;
  std::vector<unsigned char> block, data;
  for (;;) {
    unsigned char fields[4];
    if (!records.Take(fields, 1)) return nullptr;
    if (fields[0] == kLastTrack) break;
    if (!records.Take(fields + 1, 3)) return nullptr;
    if ((Crc(fields, 3) & 0xFF) != fields[3])
      return Damaged("a track header of the TeleDisk file fails its CRC");
    unsigned cylinder = fields[1], head = fields[2];
    if (std::find(tracks.begin(), tracks.end(), std::make_pair(cylinder, head)) != tracks.end())
      return Damaged("the TeleDisk file holds one track twice");
    tracks.emplace_back(cylinder, head);
    std::size_t trackStart = places.size();
    for (unsigned i = 0; i < fields[0]; ++i) {
      unsigned char sector[6];
      if (!records.Take(sector, sizeof sector)) return nullptr;
      unsigned flags = sector[4];
      bool stored = (flags & (kSkipped | kNoData)) == 0;
      if (sector[3] > 6) {
        if (stored) return Damaged("a sector of the TeleDisk file has a size out of range");
        continue;  // an ID with no sector behind it
      }
      std::size_t size = std::size_t{128} << sector[3];
      total += size;
      if (total > kMostFloppy) return Damaged("the TeleDisk file holds more than a floppy");
      if (stored) {
        unsigned char length[2];
        if (!records.Take(length, 2)) return nullptr;
        block.resize(Get16(length));
        if (block.empty() || !records.Take(block.data(), block.size())) {
          if (block.empty()) Damaged("a sector of the TeleDisk file has an empty block");
          return nullptr;
        }
        if (!Expand(block, size, data)) return nullptr;
        if ((Crc(data.data(), data.size()) & 0xFF) != sector[5])
          return Damaged("a sector of the TeleDisk file fails its CRC");
      } else {
        // Skipped as free by the copying program (zeros), or never found.
        data.assign(size, 0);
      }
      auto same =
          std::find_if(places.begin() + static_cast<std::ptrdiff_t>(trackStart), places.end(),
                       [&](const FloppySector& place) { return place.number == sector[2]; });
      if (same != places.end()) {
        if ((flags & kDuplicate) != 0) continue;
        return Damaged("a track of the TeleDisk file holds one sector twice");
      }
      places.push_back({cylinder, head, sector[2], static_cast<std::uint32_t>(size)});
      held.push_back({(flags & kNoData) != 0, std::move(data)});
    }
  }
  FloppyShape shape;
  if (!shape.Take(places, "TeleDisk")) return nullptr;
  // Each sector in its place; a place no sector of the file fills was
  // never read.
  std::size_t count = static_cast<std::size_t>(shape.Size() / std::max(shape.SectorSize(), 1u));
  std::vector<bool> read(count, false);
  std::vector<unsigned char> disk(static_cast<std::size_t>(shape.Size()));
  bool odd = false;  // a sector has no place on the disk
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!shape.Fits(places[i])) {
      odd = true;
      continue;
    }
    std::uint64_t index = shape.IndexOf(places[i]);
    read[index] = !held[i].unread;
    std::copy(held[i].data.begin(), held[i].data.end(),
              disk.begin() + static_cast<std::ptrdiff_t>(index * shape.SectorSize()));
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unread;
  for (std::size_t index = 0; index < count; ++index) {
    if (read[index]) continue;
    std::uint64_t from = index * shape.SectorSize();
    if (!unread.empty() && unread.back().second == from) {
      unread.back().second += shape.SectorSize();
    } else {
      unread.emplace_back(from, from + shape.SectorSize());
    }
  }
  return DecodedDisk(std::move(disk),
                     "its sectors are stored encoded in the TeleDisk image, which is only read",
                     std::move(unread),
                     odd ? "a sector of it was never read onto the TeleDisk file, or its track "
                           "holds sectors of another size or number, and " +
                               shape.WhatIsRead()
                         : std::string("a sector of it was never read onto the TeleDisk file"));
}

}  // namespace

const Layout& Td0Layout() {
  static const Layout layout{"TeleDisk", "TD0", Recognise, Open};
  return layout;
}

}  // namespace host::disks

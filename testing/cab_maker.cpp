// Cabinet sets for the tests.
#include "testing/cab_maker.h"

#include <algorithm>
#include <cstdint>

namespace testing_support {

namespace {

// Keeps only the low 16 bits of value, low byte first, so a caller's larger number is cut without
// notice.
std::string Le16(unsigned value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
std::string Le32(std::uint32_t value) {
  return Le16(value & 0xFFFF) + Le16(value >> 16);
}

}  // namespace

// Joins the members into one stream, then cuts a range of it for each name. The tables and blocks
// are built as separate strings first, because the header holds offsets that depend on their
// lengths. With no names the result is empty.
std::vector<std::string> CabSet(const std::vector<CabMember>& members,
                                const std::vector<std::string>& names, std::size_t perCabinet) {
  constexpr std::size_t Block = 32768;
  std::string stream;  // the folder's data, all its members one after the other
  std::vector<std::size_t> offsets;
  for (const CabMember& member : members) {
    offsets.push_back(stream.size());
    stream += member.data;
  }
  std::vector<std::string> cabinets;
  for (std::size_t k = 0; k < names.size(); ++k) {
    // Clamped to the stream, so names beyond the data give cabinets with no blocks. The last
    // cabinet takes all that is left, even more than perCabinet.
    std::size_t start = std::min(stream.size(), k * perCabinet);
    std::size_t end =
        k + 1 == names.size() ? stream.size() : std::min(stream.size(), (k + 1) * perCabinet);
    bool previous = k > 0, next = k + 1 < names.size();
    // The files, each with its folder index: 0, or 0xFFFD continued from
    // the cabinet before, 0xFFFE in the next, 0xFFFF both.
    std::string files;
    unsigned count = 0;
    for (std::size_t m = 0; m < members.size(); ++m) {
      std::size_t from = offsets[m], to = from + members[m].data.size();
      if (to <= start || from >= end) continue;
      // With perCabinet 40000 and three names, a member at 30000 to 90000 gets 0xFFFE, then
      // 0xFFFF, then 0xFFFD.
      bool before = from<start, after = to> end;
      unsigned folder = before && after ? 0xFFFF : before ? 0xFFFD : after ? 0xFFFE : 0;
      // Size and offset are those of the whole member in the whole folder, the same in each
      // cabinet that lists it.
      files += Le32(static_cast<std::uint32_t>(members[m].data.size()));
      files += Le32(static_cast<std::uint32_t>(from));
      files += Le16(folder);
      files += Le16(0x5A21);  // 2025-01-01
      files += Le16(0);
      files += Le16(0x20);
      files += members[m].name;
      files += '\0';
      ++count;
    }
    std::string links;  // the names of the cabinets before and after, and their disks
    if (previous) {
      links += names[k - 1];
      links += '\0';
      links += "DISK";
      links += '\0';
    }
    if (next) {
      links += names[k + 1];
      links += '\0';
      links += "DISK";
      links += '\0';
    }
    // 36 is the length of the fixed fields, from "MSCF" to the cabinet's place in the set.
    std::size_t headerSize = 36 + links.size();
    std::size_t folderAt = headerSize, filesAt = folderAt + 8, dataAt = filesAt + files.size();
    std::string data;
    unsigned blocks = 0;
    for (std::size_t at = start; at < end;) {
      // Blocks are counted from the stream's start, not the cabinet's. If a 90000-byte stream is
      // cut at 40000, the block from 32768 puts 7232 bytes in the first cabinet, marked 0, and
      // 25536 in the next, marked 32768.
      std::size_t blockEnd = std::min(stream.size(), (at / Block + 1) * Block);
      std::size_t n = std::min(blockEnd, end) - at;
      std::size_t whole = blockEnd - (at / Block) * Block;
      data += Le32(0);  // no checksum
      data += Le16(static_cast<unsigned>(n));
      data += Le16(static_cast<unsigned>(at + n < blockEnd ? 0 : whole));
      data += stream.substr(at, n);
      at += n;
      ++blocks;
    }
    std::string cabinet = "MSCF";
    cabinet += Le32(0);
    cabinet += Le32(static_cast<std::uint32_t>(dataAt + data.size()));
    cabinet += Le32(0);
    cabinet += Le32(static_cast<std::uint32_t>(filesAt));
    cabinet += Le32(0);
    cabinet += '\x03';  // version 1.3
    cabinet += '\x01';
    cabinet += Le16(1);  // one folder
    cabinet += Le16(count);
    // These bits tell a reader which name pairs follow the header, so they must match what links
    // holds.
    cabinet += Le16((previous ? 0x0001 : 0) | (next ? 0x0002 : 0));
    cabinet += Le16(0x1701 & 0xFF00);  // the set's number
    cabinet += Le16(static_cast<unsigned>(k));
    cabinet += links;
    cabinet += Le32(static_cast<std::uint32_t>(dataAt));
    cabinet += Le16(blocks);
    cabinet += Le16(0);  // stored
    // Files before data, as filesAt and dataAt were reckoned.
    cabinet += files;
    cabinet += data;
    cabinets.push_back(std::move(cabinet));
  }
  return cabinets;
}

}  // namespace testing_support

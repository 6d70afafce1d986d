// The marks of the formats read through libarchive.
#include "platform/archives/libarchive/recognise.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/archives/program_end.h"
#include "platform/base/little_endian.h"

namespace host::archives::marks {

namespace {

// The subtraction runs only once at is known to lie within the bytes, so neither it nor a sum of
// at and count can wrap. A read that would pass the end fails here, which makes a file too short
// for a header simply one without that mark.
bool Get(Bytes& bytes, std::uint64_t at, void* into, std::size_t count) {
  return at <= bytes.Size() && count <= bytes.Size() - at && bytes.ReadAt(at, into, count);
}

std::uint32_t Crc32(const unsigned char* p, std::size_t count) {
  return static_cast<std::uint32_t>(::crc32(0, p, static_cast<uInt>(count)));
}

// A RAR 5 variable-length number, at most ten bytes.
bool Vint(const std::vector<unsigned char>& bytes, std::size_t& position, std::uint64_t& value) {
  value = 0;
  // Seven bits a byte, lowest first: 0x85 0x01 gives 5 + (1 << 7) = 133. The tenth byte is shifted
  // by 63, so only its lowest bit is kept. position ends just past the number, which lets calls
  // follow one another through a header.
  for (int shift = 0; shift < 70 && position < bytes.size(); shift += 7) {
    unsigned char byte = bytes[position++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Without hex the digits are octal, so 8 and 9 fail.
bool Digits(const unsigned char* p, std::size_t count, bool hex) {
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char c = p[i];
    bool digit = hex ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')
                     : c >= '0' && c <= '7';
    if (!digit) return false;
  }
  return true;
}

}  // namespace

Mark SevenZip(Bytes& bytes, std::uint64_t at) {
  unsigned char h[32];
  static const unsigned char magic[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  if (!Get(bytes, at, h, sizeof h) || std::memcmp(h, magic, 6) != 0 || h[6] != 0) return Mark::None;
  // The CRC covers bytes 12 to 31, which give the place, size and CRC of the header proper; that
  // header itself is not read here.
  return Crc32(h + 12, 20) == Get32(h + 8) ? Mark::Whole : Mark::None;
}

Mark Rar(Bytes& bytes, std::uint64_t at) {
  unsigned char h[8];
  if (!Get(bytes, at, h, sizeof h) || std::memcmp(h, "Rar!\x1A\x07", 6) != 0) return Mark::None;
  bool volume = false;
  if (h[6] == 0) {
    // RAR 1.5 to 4: the main header, its CRC the low half of a CRC-32.
    unsigned char m[7];
    // The RAR 4 mark is seven bytes long, so the eighth byte in h already belongs to this block.
    if (!Get(bytes, at + 7, m, sizeof m) || m[2] != 0x73) return Mark::None;
    std::size_t size = Get16(m + 5);
    // The size counts the whole block, its CRC included. Less than the seven bytes just read
    // cannot be right, and size - 2 below relies on this.
    if (size < 7) return Mark::None;
    std::vector<unsigned char> header(size);
    if (!Get(bytes, at + 7, header.data(), size)) return Mark::None;
    if ((Crc32(header.data() + 2, size - 2) & 0xFFFF) != Get16(m)) return Mark::None;
    volume = (Get16(m + 3) & 0x0001) != 0;
  } else if (h[6] == 1 && h[7] == 0) {
    // RAR 5: a CRC-32 of the main header's size and fields.
    std::vector<unsigned char> start(4 + 3);
    if (!Get(bytes, at + 8, start.data(), start.size())) return Mark::None;
    std::size_t position = 4;
    std::uint64_t size = 0;
    if (!Vint(start, position, size) || size == 0 || size > 0x10000) return Mark::None;
    // The size counts only what follows it: a size byte of 0x0A leaves position at 5 and makes a
    // header of 15 bytes, with the CRC over the last 11. position stays valid in the longer copy
    // and points at the type.
    std::vector<unsigned char> header(position + size);
    if (!Get(bytes, at + 8, header.data(), header.size())) return Mark::None;
    if (Crc32(header.data() + 4, header.size() - 4) != Get32(header.data())) return Mark::None;
    std::uint64_t type = 0, flags = 0, skip = 0, archive = 0;
    if (!Vint(header, position, type) || type != 1 || !Vint(header, position, flags))
      return Mark::None;
    // The sizes of the extra area and the data stand before the archive flags, so they are read
    // only to get past them.
    if ((flags & 1) != 0 && !Vint(header, position, skip)) return Mark::None;
    if ((flags & 2) != 0 && !Vint(header, position, skip)) return Mark::None;
    if (!Vint(header, position, archive)) return Mark::None;
    volume = (archive & 1) != 0;
  } else {
    return Mark::None;
  }
  return volume ? Mark::Volume : Mark::Whole;
}

Mark Cab(Bytes& bytes, std::uint64_t at) {
  unsigned char h[36];
  if (!Get(bytes, at, h, sizeof h) || std::memcmp(h, "MSCF", 4) != 0) return Mark::None;
  std::uint32_t size = Get32(h + 8);
  // No checksum is tested here, so several fields must agree instead: a reserved zero, a total
  // size that holds the header, a first file entry inside that size, and major version 1.
  bool cab = Get32(h + 4) == 0 && size >= 36 && Get32(h + 16) < size && h[25] == 1;
  if (!cab) return Mark::None;
  return (Get16(h + 30) & 0x0003) != 0 ? Mark::Volume : Mark::Whole;
}

std::uint64_t BehindProgram(Bytes& bytes, unsigned char first,
                            Mark (*mark)(Bytes&, std::uint64_t)) {
  constexpr std::uint64_t Reach = 4096;
  if (bytes.Size() < 64) return 0;  // no program's headers
  std::vector<std::uint8_t> held(static_cast<std::size_t>(std::min(Reach, bytes.Size())));
  if (!Get(bytes, 0, held.data(), held.size())) return 0;
  std::uint64_t end = ProgramEnd(held);
  // An end of 0 means no program was told, so a found place is always above 0 and cannot be
  // mistaken for the failure result.
  if (end == 0 || end >= bytes.Size()) return 0;
  held.resize(static_cast<std::size_t>(std::min(Reach, bytes.Size() - end)));
  if (!Get(bytes, end, held.data(), held.size())) return 0;
  // held only picks the candidates; mark reads from bytes itself, so an archive that begins at the
  // last held byte is still found. A lone volume does not count, and the search goes on past it.
  for (std::size_t i = 0; i < held.size(); ++i)
    if (held[i] == first && mark(bytes, end + i) == Mark::Whole) return end + i;
  return 0;
}

bool Cpio(Bytes& bytes) {
  unsigned char h[110];
  // The new header is 6 bytes of magic and 13 fields of 8 hexadecimal digits, 110 in all; the
  // portable one below is 76 bytes, its 70 after the magic octal.
  if (Get(bytes, 0, h, 110) && std::memcmp(h, "07070", 5) == 0 && (h[5] == '1' || h[5] == '2'))
    return Digits(h + 6, 104, true);
  if (Get(bytes, 0, h, 76) && std::memcmp(h, "070707", 6) == 0) return Digits(h + 6, 70, false);
  // The old binary header, in either byte order: its name's length at 20.
  if (!Get(bytes, 0, h, 26)) return false;
  bool little = h[0] == 0xC7 && h[1] == 0x71, big = h[0] == 0x71 && h[1] == 0xC7;
  if (!little && !big) return false;
  unsigned nameSize = little ? Get16(h + 20) : static_cast<unsigned>(h[20] << 8 | h[21]);
  // The length counts the name's closing NUL, so 2 is a name of one character.
  return nameSize >= 2 && nameSize <= 4096;
}

bool Gzip(Bytes& bytes) {
  unsigned char h[4];
  // Method 8 is deflate, and the top three flag bits are reserved and must be zero.
  return Get(bytes, 0, h, sizeof h) && h[0] == 0x1F && h[1] == 0x8B && h[2] == 8 &&
         (h[3] & 0xE0) == 0;
}

bool Bzip2(Bytes& bytes) {
  unsigned char h[10];
  if (!Get(bytes, 0, h, sizeof h) || std::memcmp(h, "BZh", 3) != 0 || h[3] < '1' || h[3] > '9')
    return false;
  // The first block's mark must follow the level digit, so a stream without any block is not
  // recognised.
  return std::memcmp(h + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0;
}

bool Xz(Bytes& bytes) {
  unsigned char h[12];
  static const unsigned char magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
  if (!Get(bytes, 0, h, sizeof h) || std::memcmp(h, magic, 6) != 0) return false;
  // The two bytes of stream flags carry their own CRC-32, stored right after them.
  return h[6] == 0 && (h[7] & 0xF0) == 0 && Crc32(h + 6, 2) == Get32(h + 8);
}

bool Compress(Bytes& bytes) {
  unsigned char h[3];
  // The most bits of a code, 9 to 16, and no flag but block mode.
  return Get(bytes, 0, h, sizeof h) && h[0] == 0x1F && h[1] == 0x9D && (h[2] & 0x60) == 0 &&
         (h[2] & 0x1F) >= 9 && (h[2] & 0x1F) <= 16;
}

bool Zstd(Bytes& bytes) {
  unsigned char h[4];
  // The frame's magic number is the whole test; nothing after it is looked at.
  return Get(bytes, 0, h, sizeof h) && std::memcmp(h, "\x28\xB5\x2F\xFD", 4) == 0;
}

bool Lzip(Bytes& bytes) {
  unsigned char h[5];
  // The fifth byte is the format's version, of which only 1 is accepted.
  return Get(bytes, 0, h, sizeof h) && std::memcmp(h, "LZIP", 4) == 0 && h[4] == 1;
}

}  // namespace host::archives::marks

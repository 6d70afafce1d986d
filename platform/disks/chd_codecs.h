// What the CHD layout's parts share of the format: its four-letter tags,
// its CRC-16, its bit order and canonical Huffman codes (the map's types and
// the huff codec are stored by them), and the codecs that unpack a hunk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace host::disks::chd {

// A four-letter name ("zlib") as the header and the metadata store it.
constexpr std::uint32_t Tag(const char* name) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
         static_cast<unsigned char>(name[3]);
}

inline void PutBe(unsigned char* into, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) into[i] = static_cast<unsigned char>(value);
}

// The CRC-16 of the map and the hunks: CCITT's polynomial, from 0xFFFF,
// most significant bit first.
std::uint16_t Crc16(const unsigned char* bytes, std::size_t count, std::uint16_t crc = 0xFFFF);

// Bits from the most significant of each byte first; past the end they read
// as zeros, and Over says that the reading ran past it.
class BitReader {
 public:
  BitReader(const unsigned char* bytes, std::size_t count) : bytes_(bytes), count_(count) {}
  // The next count bits (at most 24), without taking them.
  std::uint32_t Peek(int count) const {
    if (count == 0) return 0;
    std::uint64_t byte = at_ / 8;
    std::uint32_t window = 0;
    for (std::uint64_t i = 0; i < 4; ++i)
      window = window << 8 | (byte + i < count_ ? bytes_[byte + i] : 0u);
    return (window << (at_ % 8)) >> (32 - count);
  }
  void Skip(int count) { at_ += static_cast<std::uint64_t>(count); }
  // The next count bits (at most 64), taken.
  std::uint64_t Read(int count) {
    std::uint64_t value = 0;
    while (count > 0) {
      int part = std::min(count, 16);
      value = value << part | Peek(part);
      Skip(part);
      count -= part;
    }
    return value;
  }
  bool Over() const { return at_ > static_cast<std::uint64_t>(count_) * 8; }

 private:
  const unsigned char* bytes_;
  std::size_t count_;
  std::uint64_t at_ = 0;
};

// the map's types and the huff codec store theirs: the code lengths come
// first, run-length or themselves Huffman-coded, and the codes follow from
// the lengths, the longest taking the lowest values.
class HuffmanCode {
 public:
  HuffmanCode(int symbols, int maxBits)
      : lengths_(static_cast<std::size_t>(symbols)), maxBits_(maxBits), lookup_(1u << maxBits) {}

  // Lengths of 4 bits (5 for codes of 16 bits or more, 3 below 8), where a
  // 1 escapes a literal 1 or a run of one length three times or more.
  // Lengths of 4 bits (5 for codes of 16 bits or more, 3 below 8), where a
  // 1 escapes a literal 1 or a run of one length three times or more.
  bool ReadLengthsInRuns(BitReader& bits);
  // Lengths coded by a small code of 24 symbols read first: symbol 0 repeats
  // the last length, any other is the length plus one.
  bool ReadLengthsCoded(BitReader& bits);

  std::uint32_t Decode(BitReader& bits) const {
    std::uint32_t entry = lookup_[bits.Peek(maxBits_)];
    bits.Skip(static_cast<int>(entry & 0x1F));
    return entry >> 5;
  }

 private:
  // The codes from the lengths, and the table of every maxBits-bit window
  // to its symbol and length; false if the lengths make no code.
  bool Build();

  std::vector<std::uint8_t> lengths_;
  int maxBits_;
  std::vector<std::uint32_t> lookup_;
};

// The SHA-1 of a run of bytes given in parts, as the header records the
// whole image's.
class Sha1 {
 public:
  void Add(const unsigned char* bytes, std::size_t count);
  std::array<unsigned char, 20> Digest();

 private:
  void Block(const unsigned char* block);
  std::array<std::uint32_t, 5> state_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::array<unsigned char, 64> pending_{};
  std::size_t held_ = 0;
  std::uint64_t length_ = 0;
};

// A CD's frames as the image stores them: the 2,352 bytes of a sector, then
// its 96 bytes of subcode.
constexpr std::uint32_t kFrame = 2448, kSectorBytes = 2352, kSubcodeBytes = 96;

// Unpacks one hunk by the codec the header names; false, with the error
// set, where the codec is not read here or the bytes do not unpack whole.
// One holds the decoders' state from one hunk to the next.
class Codecs {
 public:
  explicit Codecs(std::uint32_t hunkBytes);
  ~Codecs();
  Codecs(const Codecs&) = delete;
  Codecs& operator=(const Codecs&) = delete;

  bool Unpack(std::uint32_t codec, const unsigned char* packed, std::size_t length,
              unsigned char* out);

 private:
  class Decoders;
  std::unique_ptr<Decoders> decoders_;
};

}  // namespace host::disks::chd

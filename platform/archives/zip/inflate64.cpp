// Deflate64 (ZIP method 9), "enhanced deflate": deflate's blocks, stored,
// with fixed codes and with dynamic codes, over a 64 KiB window; length code
// 285 takes 16 extra bits from a base of 3, and distance codes 30 and 31
// reach back to 65536.
#include <array>
#include <vector>

#include "platform/archives/zip/newer_methods.h"

namespace host::zip {

namespace {

constexpr int LongestCode = 15;

// A prefix code as its lengths define it: how many codes of each length,
// and the symbols in the order of their codes.
struct Code {
  std::array<std::uint16_t, LongestCode + 1> count{};
  std::vector<std::uint16_t> symbols;
};

// False if the lengths make no prefix code (more codes of a length than fit).
bool MakeCode(const std::uint8_t* lengths, std::size_t symbols, Code& code) {
  code.count.fill(0);
  for (std::size_t s = 0; s < symbols; ++s) ++code.count[lengths[s]];
  code.count[0] = 0;
  int left = 1;
  for (int length = 1; length <= LongestCode; ++length) {
    left = left * 2 - code.count[length];
    if (left < 0) return false;
  }
  std::array<std::uint16_t, LongestCode + 2> first{};
  for (int length = 1; length <= LongestCode; ++length)
    first[length + 1] = static_cast<std::uint16_t>(first[length] + code.count[length]);
  code.symbols.assign(first[LongestCode + 1], 0);
  for (std::size_t s = 0; s < symbols; ++s)
    if (lengths[s] != 0) code.symbols[first[lengths[s]]++] = static_cast<std::uint16_t>(s);
  return true;
}

constexpr std::uint16_t LengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                          15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                          67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint32_t DistanceBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                            17,   25,   33,   49,    65,    97,    129,   193,
                                            257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                            4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t DistanceExtra[32] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                            4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                            10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::uint8_t LengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

class Decoder {
 public:
  Decoder(Packed& in, std::uint64_t size, const Put& put, std::string& why)
      : bits_(in), size_(size), out_(size, put), why_(why) {}

  bool Run() {
    for (bool last = false; !last;) {
      std::uint32_t header = 0;
      if (!Bits(3, header)) return false;
      last = (header & 1) != 0;
      bool ok = false;
      switch (header >> 1) {
        case 0:
          ok = Stored();
          break;
        case 1:
          ok = Fixed();
          break;
        case 2:
          ok = Dynamic();
          break;
        default:
          ok = Broken("its data has a block of an unknown type");
      }
      if (!ok) return false;
    }
    return out_.Drain();
  }

 private:
  bool Broken(const char* why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  bool Bits(int count, std::uint32_t& value) {
    return bits_.Bits(count, value) || Broken("its data ends early");
  }

  bool Emit(unsigned char c) {
    if (written_ == size_) return Broken("its data unpacks to more than its size");
    window_[written_ & (WindowSize - 1)] = c;
    ++written_;
    return out_.Byte(c);
  }

  bool Symbol(const Code& code, int& symbol) {
    int value = 0, first = 0, index = 0;
    for (int length = 1; length <= LongestCode; ++length) {
      std::uint32_t bit = 0;
      if (!Bits(1, bit)) return false;
      value |= static_cast<int>(bit);
      int count = code.count[length];
      if (value - first < count) {
        symbol = code.symbols[index + value - first];
        return true;
      }
      index += count;
      first = (first + count) << 1;
      value <<= 1;
    }
    return Broken("its data holds a code that no table has");
  }

  bool Stored() {
    // The rest of the byte is padding; then the length and its complement.
    bits_.Align();
    std::uint32_t length = 0, complement = 0;
    if (!Bits(16, length) || !Bits(16, complement)) return false;
    if ((length ^ 0xFFFF) != complement)
      return Broken("its data has a stored block that is broken");
    for (std::uint32_t i = 0; i < length; ++i) {
      std::uint32_t byte = 0;
      if (!Bits(8, byte) || !Emit(static_cast<unsigned char>(byte))) return false;
    }
    return true;
  }

  bool Fixed() {
    static const Code* const codes = [] {
      static Code both[2];
      std::uint8_t lengths[288];
      for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      MakeCode(lengths, 288, both[0]);
      std::uint8_t distances[32];
      for (auto& length : distances) length = 5;
      MakeCode(distances, 32, both[1]);
      return both;
    }();
    return Blocks(codes[0], codes[1]);
  }

  bool Dynamic() {
    std::uint32_t literals = 0, distances = 0, lengthCodes = 0;
    if (!Bits(5, literals) || !Bits(5, distances) || !Bits(4, lengthCodes)) return false;
    literals += 257;
    distances += 1;
    lengthCodes += 4;
    if (literals > 286 || distances > 32) return Broken("its data has a table that is too long");
    std::uint8_t lengths[320] = {};
    for (std::uint32_t i = 0; i < lengthCodes; ++i) {
      std::uint32_t length = 0;
      if (!Bits(3, length)) return false;
      lengths[LengthOrder[i]] = static_cast<std::uint8_t>(length);
    }
    Code lengthCode;
    if (!MakeCode(lengths, 19, lengthCode)) return Broken("its data has a table that is broken");
    std::fill(std::begin(lengths), std::end(lengths), 0);
    for (std::uint32_t i = 0; i < literals + distances;) {
      int symbol = 0;
      if (!Symbol(lengthCode, symbol)) return false;
      if (symbol < 16) {
        lengths[i++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      std::uint32_t repeat = 0;
      std::uint8_t value = 0;
      if (symbol == 16) {
        if (i == 0) return Broken("its data has a table that is broken");
        value = lengths[i - 1];
        if (!Bits(2, repeat)) return false;
        repeat += 3;
      } else if (symbol == 17) {
        if (!Bits(3, repeat)) return false;
        repeat += 3;
      } else {
        if (!Bits(7, repeat)) return false;
        repeat += 11;
      }
      if (i + repeat > literals + distances) return Broken("its data has a table that is broken");
      while (repeat-- > 0) lengths[i++] = value;
    }
    if (lengths[256] == 0) return Broken("its data has a table without an end of block");
    Code literal, distance;
    if (!MakeCode(lengths, literals, literal) || !MakeCode(lengths + literals, distances, distance))
      return Broken("its data has a table that is broken");
    return Blocks(literal, distance);
  }

  bool Blocks(const Code& literal, const Code& distance) {
    for (;;) {
      int symbol = 0;
      if (!Symbol(literal, symbol)) return false;
      if (symbol < 256) {
        if (!Emit(static_cast<unsigned char>(symbol))) return false;
        continue;
      }
      if (symbol == 256) return true;
      symbol -= 257;
      if (symbol >= 29) return Broken("its data holds a length code that no table has");
      std::uint32_t extra = 0, back = 0;
      if (!Bits(LengthExtra[symbol], extra)) return false;
      std::uint32_t length = LengthBase[symbol] + extra;
      int code = 0;
      if (!Symbol(distance, code)) return false;
      if (!Bits(DistanceExtra[code], back)) return false;
      std::uint32_t reach = DistanceBase[code] + back;
      if (reach > written_) return Broken("its data reaches back before its start");
      for (std::uint32_t k = 0; k < length; ++k) {
        unsigned char c = window_[(written_ - reach) & (WindowSize - 1)];
        if (!Emit(c)) return false;
      }
    }
  }

  static constexpr std::size_t WindowSize = 1u << 16;
  BitReader bits_;
  std::uint64_t size_;
  Output out_;
  std::string& why_;
  std::uint64_t written_ = 0;
  std::vector<unsigned char> window_ = std::vector<unsigned char>(WindowSize);
};

}  // namespace

bool Inflate64(Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  return Decoder(in, size, put, why).Run();
}

}  // namespace host::zip

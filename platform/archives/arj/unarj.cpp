// ARJ's methods. Methods 1 to 3 are blocks of Huffman codes over LZ77: each
// block starts with its size in codes and three code-length tables (the
// tables' own code, the literals and lengths, the distances' bit counts).
// Method 4 codes each literal, length and distance with a fixed unary-prefix
// code. Both read bits from the highest of each byte first.
#include "platform/archives/arj/unarj.h"

#include <array>
#include <vector>

namespace host::old {

namespace {

using archives::Output;

constexpr std::uint32_t Window = 1u << 16;
constexpr int Threshold = 3;     // the shortest match
constexpr int Literals = 510;    // 256 bytes and the lengths 3 to 256
constexpr int Distances = 17;    // bit counts 0 to 16
constexpr int LengthCodes = 19;  // the code of the code lengths
constexpr int MaxBits = 16;

class Bits {
 public:
  explicit Bits(Packed& in) : in_(in) {}
  // The next count bits (at most 16), the first read as the highest.
  bool Get(int count, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (held_ == 0) {
        int byte = in_.Next();
        if (byte < 0) return false;
        byte_ = static_cast<std::uint32_t>(byte);
        held_ = 8;
      }
      --held_;
      value = (value << 1) | ((byte_ >> held_) & 1);
    }
    return true;
  }

 private:
  Packed& in_;
  std::uint32_t byte_ = 0;
  int held_ = 0;
};

// A canonical Huffman code from its lengths, as ARJ assigns them: shorter
// codes first, and among codes of one length, the lower symbol first. A code
// of one symbol only is stored without bits.
class Code {
 public:
  // False if the lengths do not make a whole code.
  bool Build(const int* lengths, int symbols) {
    single_ = -1;
    count_.fill(0);
    symbol_.assign(symbols, 0);
    for (int s = 0; s < symbols; ++s) ++count_[lengths[s]];
    std::uint32_t left = 1;
    for (int bits = 1; bits <= MaxBits; ++bits) {
      left <<= 1;
      if (count_[bits] > left) return false;
      left -= count_[bits];
    }
    if (left != 0) return false;
    std::array<int, MaxBits + 2> offset{};
    for (int bits = 1; bits <= MaxBits; ++bits) offset[bits + 1] = offset[bits] + count_[bits];
    for (int s = 0; s < symbols; ++s) {
      if (lengths[s] != 0) symbol_[offset[lengths[s]]++] = s;
    }
    return true;
  }
  void Single(int symbol) { single_ = symbol; }
  bool Decode(Bits& bits, int& symbol) const {
    if (single_ >= 0) {
      symbol = single_;
      return true;
    }
    std::uint32_t code = 0;
    std::uint32_t first = 0;
    int index = 0;
    for (int length = 1; length <= MaxBits; ++length) {
      std::uint32_t bit = 0;
      if (!bits.Get(1, bit)) return false;
      code |= bit;
      std::uint32_t count = count_[length];
      if (code - first < count) {
        symbol = symbol_[index + static_cast<int>(code - first)];
        return true;
      }
      index += static_cast<int>(count);
      first = (first + count) << 1;
      code <<= 1;
    }
    return false;  // a whole code always resolves; kept for safety
  }

 private:
  std::array<std::uint32_t, MaxBits + 1> count_{};
  std::vector<int> symbol_;
  int single_ = -1;
};

// Writes bytes to the output through the window that matches copy from.
class Sink {
 public:
  Sink(std::uint64_t size, const Put& put) : out_(size, put), window_(Window) {}
  bool Done() const { return out_.Done(); }
  bool Literal(unsigned char c) {
    window_[at_++ & (Window - 1)] = c;
    ++made_;
    return out_.Byte(c);
  }
  // A match; why is set if it reaches before the first byte or past the end.
  bool Copy(std::uint32_t distance, int length, std::uint64_t left, std::string& why) {
    if (distance > made_ || distance > Window) {
      why = "its packed data refers back before its start";
      return false;
    }
    if (static_cast<std::uint64_t>(length) > left) {
      why = "its packed data runs past its size";
      return false;
    }
    for (int i = 0; i < length; ++i) {
      if (!Literal(window_[(at_ - distance) & (Window - 1)])) return false;
    }
    return true;
  }
  bool Drain() { return out_.Drain(); }

 private:
  Output out_;
  std::vector<unsigned char> window_;
  std::uint32_t at_ = 0;
  std::uint64_t made_ = 0;
};

constexpr const char* Early = "its packed data ends early";
constexpr const char* BadTable = "its packed data holds a Huffman table that does not resolve";

// The lengths of the code-length code or of the distance code: a count, then
// each length in 3 bits, 7 going on in unary.
bool ReadShortLengths(Bits& bits, int symbols, int count_bits, int special, Code& code,
                      std::vector<int>& lengths, std::string& why) {
  std::uint32_t count = 0;
  if (!bits.Get(count_bits, count)) return why = Early, false;
  lengths.assign(symbols, 0);
  if (count == 0) {
    std::uint32_t only = 0;
    if (!bits.Get(count_bits, only)) return why = Early, false;
    if (only >= static_cast<std::uint32_t>(symbols)) return why = BadTable, false;
    code.Single(static_cast<int>(only));
    return true;
  }
  if (count > static_cast<std::uint32_t>(symbols)) return why = BadTable, false;
  int i = 0;
  while (i < static_cast<int>(count)) {
    std::uint32_t length = 0;
    if (!bits.Get(3, length)) return why = Early, false;
    if (length == 7) {
      std::uint32_t bit = 1;
      while (true) {
        if (!bits.Get(1, bit)) return why = Early, false;
        if (bit == 0) break;
        if (++length > MaxBits) return why = BadTable, false;
      }
    }
    lengths[i++] = static_cast<int>(length);
    if (i == special) {
      std::uint32_t zeros = 0;
      if (!bits.Get(2, zeros)) return why = Early, false;
      if (i + static_cast<int>(zeros) > symbols) return why = BadTable, false;
      i += static_cast<int>(zeros);  // already zero
    }
  }
  if (!code.Build(lengths.data(), symbols)) return why = BadTable, false;
  return true;
}

bool ReadLiteralLengths(Bits& bits, const Code& lengths_code, Code& code, std::vector<int>& lengths,
                        std::string& why) {
  std::uint32_t count = 0;
  if (!bits.Get(9, count)) return why = Early, false;
  lengths.assign(Literals, 0);
  if (count == 0) {
    std::uint32_t only = 0;
    if (!bits.Get(9, only)) return why = Early, false;
    if (only >= static_cast<std::uint32_t>(Literals)) return why = BadTable, false;
    code.Single(static_cast<int>(only));
    return true;
  }
  if (count > static_cast<std::uint32_t>(Literals)) return why = BadTable, false;
  int i = 0;
  while (i < static_cast<int>(count)) {
    int c = 0;
    if (!lengths_code.Decode(bits, c)) return why = Early, false;
    if (c <= 2) {
      std::uint32_t zeros = 1;
      if (c == 1) {
        if (!bits.Get(4, zeros)) return why = Early, false;
        zeros += 3;
      } else if (c == 2) {
        if (!bits.Get(9, zeros)) return why = Early, false;
        zeros += 20;
      }
      if (i + static_cast<int>(zeros) > Literals) return why = BadTable, false;
      i += static_cast<int>(zeros);
    } else {
      lengths[i++] = c - 2;
    }
  }
  if (!code.Build(lengths.data(), Literals)) return why = BadTable, false;
  return true;
}

bool Huffman(Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  Sink sink(size, put);
  Bits bits(in);
  Code lengths_code;
  Code literals;
  Code distances;
  std::vector<int> lengths;
  std::uint32_t block = 0;
  std::uint64_t left = size;
  while (left > 0) {
    if (block == 0) {
      if (!bits.Get(16, block)) return why = Early, false;
      if (block == 0) return why = "its packed data holds an empty block", false;
      if (!ReadShortLengths(bits, LengthCodes, 5, 3, lengths_code, lengths, why) ||
          !ReadLiteralLengths(bits, lengths_code, literals, lengths, why) ||
          !ReadShortLengths(bits, Distances, 5, -1, distances, lengths, why)) {
        return false;
      }
    }
    --block;
    int c = 0;
    if (!literals.Decode(bits, c)) return why = Early, false;
    if (c < 256) {
      if (!sink.Literal(static_cast<unsigned char>(c))) return false;
      --left;
      continue;
    }
    int length = c - (256 - Threshold);
    int count = 0;
    if (!distances.Decode(bits, count)) return why = Early, false;
    std::uint32_t distance = 0;
    if (count != 0) {
      if (!bits.Get(count - 1, distance)) return why = Early, false;
      distance += 1u << (count - 1);
    }
    if (!sink.Copy(distance + 1, length, left, why)) return false;
    left -= static_cast<std::uint64_t>(length);
  }
  return sink.Drain();
}

// A value of method 4: as many 1 bits as the prefix (at most stop - start),
// a 0 unless the prefix is full, then start + prefix bits; the prefixes
// before it add their ranges.
bool Unary(Bits& bits, int start, int stop, std::uint32_t& value) {
  std::uint32_t plus = 0;
  std::uint32_t power = 1u << start;
  int width = start;
  for (; width < stop; ++width) {
    std::uint32_t bit = 0;
    if (!bits.Get(1, bit)) return false;
    if (bit == 0) break;
    plus += power;
    power <<= 1;
  }
  std::uint32_t rest = 0;
  if (width != 0 && !bits.Get(width, rest)) return false;
  value = plus + rest;
  return true;
}

bool Fastest(Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  Sink sink(size, put);
  Bits bits(in);
  std::uint64_t left = size;
  while (left > 0) {
    std::uint32_t length = 0;
    if (!Unary(bits, 0, 7, length)) return why = Early, false;
    if (length == 0) {
      std::uint32_t c = 0;
      if (!bits.Get(8, c)) return why = Early, false;
      if (!sink.Literal(static_cast<unsigned char>(c))) return false;
      --left;
      continue;
    }
    std::uint32_t distance = 0;
    if (!Unary(bits, 9, 13, distance)) return why = Early, false;
    int count = static_cast<int>(length) - 1 + Threshold;
    if (!sink.Copy(distance + 1, count, left, why)) return false;
    left -= static_cast<std::uint64_t>(count);
  }
  return sink.Drain();
}

bool Stored(Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  Output out(size, put);
  while (!out.Done()) {
    int byte = in.Next();
    if (byte < 0) return why = Early, false;
    if (!out.Byte(static_cast<unsigned char>(byte))) return false;
  }
  return out.Drain();
}

}  // namespace

bool UnpackArj(int method, Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  why.clear();
  switch (method) {
    case 0:
      return Stored(in, size, put, why);
    case 1:
    case 2:
    case 3:
      return Huffman(in, size, put, why);
    case 4:
      return Fastest(in, size, put, why);
    default:
      why = "it is packed by ARJ method " + std::to_string(method) + ", which is not known";
      return false;
  }
}

}  // namespace host::old

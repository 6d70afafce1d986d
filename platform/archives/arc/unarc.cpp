// ARC's methods. Packing writes a run of one byte as the byte, 0x90 and the
// run's length (0x90 itself as 0x90 0). Squeezing packs, then codes each byte
// by a Huffman tree stored before the codes, read from the lowest bit of each
// byte first. Crunching packs, then codes the bytes by LZW with codes of 9 to
// 12 bits, the lowest bit first, read in groups of as many bytes as a code
// has bits, with code 256 clearing the table; squashing is the same LZW to 13
// bits, with no packing.
#include "platform/archives/arc/unarc.h"

#include <array>
#include <vector>

namespace host::old {

namespace {

using archives::Output;

constexpr const char* Early = "its packed data ends early";
constexpr const char* Past = "its packed data runs past its size";
constexpr int Escape = 0x90;

// The output, refusing a byte past size.
class Bounded {
 public:
  Bounded(std::uint64_t size, const Put& put) : out_(size, put), left_(size) {}
  bool Byte(unsigned char c, std::string& why) {
    if (left_ == 0) return why = Past, false;
    --left_;
    return out_.Byte(c);
  }
  bool Full() const { return left_ == 0; }
  bool Finish(std::string& why) {
    if (left_ != 0) return why = Early, false;
    return out_.Drain();
  }

 private:
  Output out_;
  std::uint64_t left_;
};

// Undoes packing on its way to the output.
class Runs {
 public:
  explicit Runs(Bounded& out) : out_(out) {}
  bool Byte(unsigned char c, std::string& why) {
    if (!repeat_) {
      if (c == Escape) {
        repeat_ = true;
        return true;
      }
      last_ = c;
      return out_.Byte(c, why);
    }
    repeat_ = false;
    if (c == 0) return out_.Byte(Escape, why);
    if (last_ < 0) return why = "its packed data repeats a byte before the first", false;
    for (int i = 1; i < c; ++i) {
      if (!out_.Byte(static_cast<unsigned char>(last_), why)) return false;
    }
    return true;
  }
  bool Full() const { return !repeat_ && out_.Full(); }
  bool Finish(std::string& why) {
    if (repeat_) return why = Early, false;
    return out_.Finish(why);
  }

 private:
  Bounded& out_;
  int last_ = -1;
  bool repeat_ = false;
};

bool Stored(Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  Bounded out(size, put);
  for (int byte; (byte = in.Next()) >= 0;) {
    if (!out.Byte(static_cast<unsigned char>(byte), why)) return false;
  }
  return out.Finish(why);
}

bool Unpack(Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  Bounded out(size, put);
  Runs runs(out);
  for (int byte; (byte = in.Next()) >= 0;) {
    if (!runs.Byte(static_cast<unsigned char>(byte), why)) return false;
  }
  return runs.Finish(why);
}

constexpr int EndOfData = 256;  // the squeezed stream's own end
constexpr int MaxNodes = 256;

bool Unsqueeze(Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  auto word = [&in](int& value) {
    int low = in.Next();
    int high = in.Next();
    if (low < 0 || high < 0) return false;
    value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8));
    return true;
  };
  int nodes = 0;
  if (!word(nodes)) return why = Early, false;
  if (nodes < 0 || nodes > MaxNodes)
    return why = "its squeezed data holds a tree of too many nodes", false;
  std::vector<std::array<int, 2>> tree(nodes);
  for (auto& node : tree) {
    for (int& child : node) {
      if (!word(child)) return why = Early, false;
      // A child is a node after this one, or a byte (or the end) as -1 less it.
      if (child >= nodes || child < -(EndOfData + 1)) {
        return why = "its squeezed data holds a tree that does not resolve", false;
      }
    }
  }
  Bounded out(size, put);
  Runs runs(out);
  if (nodes == 0) return runs.Finish(why);
  archives::BitReader bits(in);
  while (true) {
    // Every step reads a bit, so a tree that loops ends with the data. The
    // squeezer may leave the end's code unfinished, or its bits followed by
    // others: the data ends with its size too.
    if (runs.Full()) break;
    int at = 0;
    while (at >= 0) {
      std::uint32_t bit = 0;
      if (!bits.Bits(1, bit)) return runs.Finish(why);
      at = tree[at][bit];
    }
    int symbol = -(at + 1);
    if (symbol == EndOfData) break;
    if (!runs.Byte(static_cast<unsigned char>(symbol), why)) return false;
  }
  return runs.Finish(why);
}

constexpr int Clear = 256;
constexpr int FirstFree = 257;

// LZW as crunching and squashing make it; put takes each byte decoded.
template <typename Take>
bool Lzw(Packed& in, int max_bits, Take take, std::string& why) {
  const int max_codes = 1 << max_bits;
  std::vector<std::uint16_t> prefix(max_codes);
  std::vector<unsigned char> suffix(max_codes);
  std::vector<unsigned char> stack;
  stack.reserve(max_codes + 1);
  int width = 9;
  int max_code = (1 << width) - 1;
  int free = FirstFree;
  bool regroup = false;
  std::array<unsigned char, 16> group{};
  int group_bits = 0;  // the bits in group that hold whole codes
  int offset = 0;
  bool ended = false;
  auto next = [&](int& code) {
    if (regroup || offset + width > group_bits || free > max_code) {
      if (free > max_code) {
        ++width;
        max_code = width == max_bits ? max_codes : (1 << width) - 1;
      }
      if (regroup) {
        width = 9;
        max_code = (1 << width) - 1;
        regroup = false;
      }
      if (ended) return false;
      int bytes = 0;
      for (; bytes < width; ++bytes) {
        int byte = in.Next();
        if (byte < 0) break;
        group[bytes] = static_cast<unsigned char>(byte);
      }
      if (bytes < width) ended = true;
      offset = 0;
      group_bits = bytes * 8;
      if (width > group_bits) return false;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
      int at = offset + i;
      value |= static_cast<std::uint32_t>((group[at >> 3] >> (at & 7)) & 1) << i;
    }
    offset += width;
    code = static_cast<int>(value);
    return true;
  };
  int old = 0;
  if (!next(old)) return true;
  if (old >= 256) return why = "its packed data starts with a code that is not defined", false;
  unsigned char first = static_cast<unsigned char>(old);
  if (!take(first)) return false;
  int code = 0;
  while (next(code)) {
    if (code == Clear) {
      regroup = true;
      free = FirstFree - 1;
      if (!next(code)) break;
      if (code >= 256) return why = "its packed data uses a code that is not defined", false;
    }
    int incoming = code;
    stack.clear();
    if (code > free || code == Clear)
      return why = "its packed data uses a code that is not defined", false;
    if (code == free) {
      stack.push_back(first);
      code = old;
    }
    while (code >= 256) {
      stack.push_back(suffix[code]);
      code = prefix[code];
      if (stack.size() > static_cast<std::size_t>(max_codes))
        return why = "its packed data loops", false;
    }
    first = static_cast<unsigned char>(code);
    stack.push_back(first);
    for (std::size_t i = stack.size(); i-- > 0;) {
      if (!take(stack[i])) return false;
    }
    if (free < max_codes) {
      prefix[free] = static_cast<std::uint16_t>(old);
      suffix[free] = first;
      ++free;
    }
    old = incoming;
  }
  return true;
}

bool Uncrunch(Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  int bits = in.Next();
  if (bits < 0) return why = Early, false;
  if (bits != 12) return why = "its crunched data has codes of an unknown size", false;
  Bounded out(size, put);
  Runs runs(out);
  if (!Lzw(
          in, 12, [&](unsigned char c) { return runs.Byte(c, why); }, why))
    return false;
  return runs.Finish(why);
}

bool Unsquash(Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  Bounded out(size, put);
  if (!Lzw(
          in, 13, [&](unsigned char c) { return out.Byte(c, why); }, why))
    return false;
  return out.Finish(why);
}

}  // namespace

bool ArcMethodRead(int method) {
  return (method >= 1 && method <= 4) || method == 8 || method == 9;
}

bool UnpackArc(int method, Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  why.clear();
  switch (method) {
    case 1:
    case 2:
      return Stored(in, size, put, why);
    case 3:
      return Unpack(in, size, put, why);
    case 4:
      return Unsqueeze(in, size, put, why);
    case 8:
      return Uncrunch(in, size, put, why);
    case 9:
      return Unsquash(in, size, put, why);
    default:
      why =
          "it is packed by ARC method " + std::to_string(method) + ", which klaricom does not read";
      return false;
  }
}

}  // namespace host::old

// Unreducing (methods 2 to 5): a probabilistic stage, each byte chosen from
// a set of likely followers of the byte before, under a run-length and
// back-reference stage with a window of up to 4 KiB.
#include <vector>

#include "platform/archives/zip/pkzip1.h"

namespace host::zip {

namespace {

// Bits that an index into a follower set of n entries takes.
int IndexBits(int n) {
  int bits = 1;
  while ((1 << bits) < n) ++bits;
  return bits;
}

}  // namespace

bool Unreduce(Packed& in, std::uint64_t size, int factor, const Put& put, std::string& why) {
  why.clear();
  Output out(size, put);
  if (size == 0) return true;
  if (factor < 1 || factor > 4) {
    why = "it names a reduction factor that does not exist";
    return false;
  }
  BitReader bits(in);
  const char* early = "its reduced data ends early";
  // The follower sets, stored from byte 255 down to byte 0.
  std::vector<std::vector<unsigned char>> followers(256);
  for (int j = 255; j >= 0; --j) {
    std::uint32_t n = 0;
    if (!bits.Bits(6, n)) {
      why = early;
      return false;
    }
    if (n > 32) {
      why = "its reduced data holds a follower set that is too large";
      return false;
    }
    followers[j].resize(n);
    for (unsigned char& f : followers[j]) {
      std::uint32_t v = 0;
      if (!bits.Bits(8, v)) {
        why = early;
        return false;
      }
      f = static_cast<unsigned char>(v);
    }
  }
  const unsigned lengthMask = (1u << (8 - factor)) - 1;
  std::vector<unsigned char> window(1 << 12);
  std::size_t at = 0;  // bytes given so far
  auto emit = [&](unsigned char c) {
    window[at++ & (window.size() - 1)] = c;
    return out.Byte(c);
  };
  unsigned char last = 0;
  int state = 0;
  unsigned v = 0, length = 0;
  while (!out.Done()) {
    // The probabilistic stage gives the next byte.
    std::uint32_t c = 0;
    const std::vector<unsigned char>& set = followers[last];
    std::uint32_t literal = 1;
    if (!set.empty() && !bits.Bits(1, literal)) {
      why = early;
      return false;
    }
    if (literal != 0) {
      if (!bits.Bits(8, c)) {
        why = early;
        return false;
      }
    } else {
      std::uint32_t index = 0;
      if (!bits.Bits(IndexBits(static_cast<int>(set.size())), index)) {
        why = early;
        return false;
      }
      if (index >= set.size()) {
        why = "its reduced data points past a follower set";
        return false;
      }
      c = set[index];
    }
    last = static_cast<unsigned char>(c);
    // The run-length and back-reference stage.
    bool given = true;
    switch (state) {
      case 0:
        if (c != 144) {
          given = emit(static_cast<unsigned char>(c));
        } else {
          state = 1;
        }
        break;
      case 1:
        if (c != 0) {
          v = c;
          length = v & lengthMask;
          state = length == lengthMask ? 2 : 3;
        } else {
          given = emit(144);
          state = 0;
        }
        break;
      case 2:
        length += c;
        state = 3;
        break;
      default: {
        std::size_t distance = ((v >> (8 - factor)) << 8) + c + 1;
        for (unsigned k = 0; k < length + 3 && given && !out.Done(); ++k) {
          unsigned char b = distance > at ? 0 : window[(at - distance) & (window.size() - 1)];
          given = emit(b);
        }
        state = 0;
        break;
      }
    }
    if (!given) return false;
  }
  return out.Drain();
}

}  // namespace host::zip

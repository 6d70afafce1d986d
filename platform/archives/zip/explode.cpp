// Exploding (method 6): back-references into a 4 or 8 KiB window and
// literals, coded with two or three Shannon-Fano trees stored in front of
// the data.
#include <algorithm>
#include <vector>

#include "platform/archives/zip/pkzip1.h"

namespace host::zip {

namespace {

// A tree as a decoder walks it: a code's bits are read one at a time, the
// first read being the code's highest bit.
class Tree {
 public:
  // Reads the tree's stored bit lengths for values 0 to count - 1.
  bool Read(Packed& in, int count, std::string& why) {
    int bytes = in.Next();
    if (bytes < 0) return Fail(why, "its imploded data ends early");
    std::vector<int> lengths;
    for (int i = 0; i <= bytes; ++i) {
      int b = in.Next();
      if (b < 0) return Fail(why, "its imploded data ends early");
      int runs = (b >> 4) + 1, length = (b & 15) + 1;
      for (int k = 0; k < runs; ++k) lengths.push_back(length);
    }
    if (static_cast<int>(lengths.size()) != count)
      return Fail(why, "its imploded data holds a tree of the wrong size");
    // Sorted by length, values in order among equal lengths; the codes are
    // counted up from the longest, which gets 0.
    std::vector<int> order(count);
    for (int v = 0; v < count; ++v) order[v] = v;
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return lengths[a] < lengths[b]; });
    nodes_.assign(1, Node{});
    std::uint32_t code = 0, step = 0;
    int lastLength = 0;
    for (int i = count - 1; i >= 0; --i) {
      int value = order[i];
      code += step;
      if (lengths[value] != lastLength) {
        lastLength = lengths[value];
        step = 1u << (16 - lastLength);
      }
      if (code > 0xFFFF) return Fail(why, "its imploded data holds a tree that does not fit");
      if (!Add(code, lengths[value], value))
        return Fail(why, "its imploded data holds a tree whose codes clash");
    }
    return true;
  }

  // The next value, or -1 past the end of the data or at a code of no value.
  int Decode(BitReader& bits) const {
    int at = 0;
    for (int depth = 0; depth < 16; ++depth) {
      std::uint32_t bit = 0;
      if (!bits.Bits(1, bit)) return -1;
      at = nodes_[at].next[bit];
      if (at <= 0) return -1;
      if (nodes_[at].value >= 0) return nodes_[at].value;
    }
    return -1;
  }

 private:
  struct Node {
    int next[2] = {0, 0};
    int value = -1;
  };
  static bool Fail(std::string& why, const char* text) {
    why = text;
    return false;
  }
  bool Add(std::uint32_t code, int length, int value) {
    int at = 0;
    for (int depth = 0; depth < length; ++depth) {
      if (nodes_[at].value >= 0) return false;
      int bit = (code >> (15 - depth)) & 1;
      if (nodes_[at].next[bit] == 0) {
        nodes_[at].next[bit] = static_cast<int>(nodes_.size());
        nodes_.push_back(Node{});
      }
      at = nodes_[at].next[bit];
    }
    if (nodes_[at].value >= 0 || nodes_[at].next[0] != 0 || nodes_[at].next[1] != 0) return false;
    nodes_[at].value = value;
    return true;
  }
  std::vector<Node> nodes_;
};

}  // namespace

bool Explode(Packed& in, std::uint64_t size, std::uint16_t flags, const Put& put,
             std::string& why) {
  why.clear();
  Output out(size, put);
  if (size == 0) return true;
  bool bigWindow = (flags & 2) != 0, literalTree = (flags & 4) != 0;
  Tree literals, lengths, distances;
  if ((literalTree && !literals.Read(in, 256, why)) || !lengths.Read(in, 64, why) ||
      !distances.Read(in, 64, why))
    return false;
  const char* early = "its imploded data ends early";
  BitReader bits(in);
  const int lowBits = bigWindow ? 7 : 6;
  const unsigned minimum = literalTree ? 3 : 2;
  std::vector<unsigned char> window(1 << 13);
  std::size_t at = 0;
  auto emit = [&](unsigned char c) {
    window[at++ & (window.size() - 1)] = c;
    return out.Byte(c);
  };
  while (!out.Done()) {
    std::uint32_t literal = 0;
    if (!bits.Bits(1, literal)) {
      why = early;
      return false;
    }
    if (literal != 0) {
      std::uint32_t c = 0;
      int decoded = literalTree ? literals.Decode(bits) : (bits.Bits(8, c) ? int(c) : -1);
      if (decoded < 0) {
        why = early;
        return false;
      }
      if (!emit(static_cast<unsigned char>(decoded))) return false;
      continue;
    }
    std::uint32_t low = 0;
    if (!bits.Bits(lowBits, low)) {
      why = early;
      return false;
    }
    int high = distances.Decode(bits);
    int length = high < 0 ? -1 : lengths.Decode(bits);
    if (length < 0) {
      why = early;
      return false;
    }
    std::size_t distance = ((static_cast<std::size_t>(high) << lowBits) | low) + 1;
    unsigned count = static_cast<unsigned>(length) + minimum;
    if (length == 63) {
      std::uint32_t more = 0;
      if (!bits.Bits(8, more)) {
        why = early;
        return false;
      }
      count += more;
    }
    for (unsigned k = 0; k < count && !out.Done(); ++k) {
      unsigned char b = distance > at ? 0 : window[(at - distance) & (window.size() - 1)];
      if (!emit(b)) return false;
    }
  }
  return out.Drain();
}

}  // namespace host::zip

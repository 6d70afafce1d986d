// Unshrinking (method 1): LZW with codes of 9 to 13 bits, where the code
// size grows and the table is partly cleared only when the packed stream
// says so (code 256, then 1 or 2).
#include <vector>

#include "platform/archives/zip/pkzip1.h"

namespace host::zip {

namespace {

constexpr int FirstFree = 257;
constexpr int Codes = 1 << 13;

struct Table {
  std::vector<std::int16_t> parent = std::vector<std::int16_t>(Codes, -1);  // -1: a literal
  std::vector<unsigned char> last = std::vector<unsigned char>(Codes);      // its last byte
  std::vector<unsigned char> first = std::vector<unsigned char>(Codes);     // its first byte
  std::vector<bool> used = std::vector<bool>(Codes);
  int free = FirstFree;

  Table() {
    for (int c = 0; c < 256; ++c) {
      used[c] = true;
      last[c] = first[c] = static_cast<unsigned char>(c);
    }
  }
  void NextFree() {
    while (free < Codes && used[free]) ++free;
  }
  // Frees every code that is no other code's prefix.
  void ClearLeaves() {
    std::vector<bool> prefix(Codes);
    for (int c = FirstFree; c < Codes; ++c) {
      if (used[c] && parent[c] >= FirstFree) prefix[parent[c]] = true;
    }
    for (int c = FirstFree; c < Codes; ++c) {
      if (!prefix[c]) used[c] = false;
    }
    free = FirstFree;
    NextFree();
  }
};

}  // namespace

bool Unshrink(Packed& in, std::uint64_t size, const Put& put, std::string& why) {
  why.clear();
  Output out(size, put);
  if (size == 0) return true;
  BitReader bits(in);
  Table table;
  int width = 9;
  int previous = -1;
  std::vector<unsigned char> stack;
  stack.reserve(Codes);
  while (!out.Done()) {
    std::uint32_t code = 0;
    if (!bits.Bits(width, code)) {
      why = "its shrunk data ends early";
      return false;
    }
    if (code == 256) {
      std::uint32_t control = 0;
      if (!bits.Bits(width, control)) {
        why = "its shrunk data ends early";
        return false;
      }
      if (control == 1 && width < 13) {
        ++width;
      } else if (control == 2) {
        table.ClearLeaves();
      } else {
        why = "its shrunk data holds an unknown control code";
        return false;
      }
      continue;
    }
    int c = static_cast<int>(code);
    // A code not yet in the table is the one about to be made: the previous
    // string and its own first byte.
    bool pending = !table.used[c];
    if (pending && (previous < 0 || c != table.free)) {
      why = "its shrunk data uses a code that is not defined";
      return false;
    }
    unsigned char head = pending ? table.first[previous] : table.first[c];
    if (previous >= 0 && table.free < Codes) {
      int made = table.free;
      table.parent[made] = static_cast<std::int16_t>(previous);
      table.last[made] = head;
      table.first[made] = table.first[previous];
      table.used[made] = true;
      table.NextFree();
    }
    stack.clear();
    for (int at = c; at >= 0; at = table.parent[at]) {
      stack.push_back(table.last[at]);
      if (stack.size() > Codes) {
        why = "its shrunk data loops";
        return false;
      }
    }
    for (std::size_t i = stack.size(); i-- > 0 && !out.Done();) {
      if (!out.Byte(stack[i])) return false;
    }
    previous = c;
  }
  return out.Drain();
}

}  // namespace host::zip

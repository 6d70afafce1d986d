#include "platform/archives/zoo/unzoo.h"

#include <vector>

namespace host::zoo {

namespace {

constexpr unsigned Clear = 256;
constexpr unsigned End = 257;
constexpr unsigned FirstFree = 258;
constexpr int MostBits = 13;
constexpr unsigned TableSize = 1u << MostBits;

// One string of the table: the code of the string it extends, and its last byte.
struct Entry {
  std::uint16_t prefix;
  unsigned char last;
};

}  // namespace

bool UnpackLzw(archives::Packed& in, std::uint64_t size, const archives::Put& put,
               std::string& why) {
  archives::BitReader bits(in);
  archives::Output out(size, put);
  std::vector<Entry> table(TableSize);
  std::vector<unsigned char> stack;
  stack.reserve(TableSize);
  unsigned free = FirstFree;
  int width = 9;
  bool fresh = true;  // the next code starts the table anew
  unsigned previous = 0;
  unsigned char first = 0;  // of the previous string
  std::uint64_t given = 0;
  for (;;) {
    std::uint32_t code = 0;
    if (!bits.Bits(width, code)) {
      why = "its packed data ends early";
      return false;
    }
    if (code == End) break;
    if (code == Clear) {
      free = FirstFree;
      width = 9;
      fresh = true;
      continue;
    }
    if (fresh) {
      if (code > 255) {
        why = "its packed data holds a code past the table";
        return false;
      }
      fresh = false;
      previous = code;
      first = static_cast<unsigned char>(code);
      if (given == size) {
        why = "its packed data unpacks to more than its size";
        return false;
      }
      ++given;
      if (!out.Byte(first)) return why.clear(), false;
      continue;
    }
    if (code > free || (code == free && free >= TableSize)) {
      why = "its packed data holds a code past the table";
      return false;
    }
    // The string of the code, last byte first; a code not yet in the
    // table is the previous string and its own first byte.
    stack.clear();
    unsigned walk = code;
    if (code == free) {
      stack.push_back(first);
      walk = previous;
    }
    while (walk > 255) {
      stack.push_back(table[walk].last);
      walk = table[walk].prefix;
    }
    stack.push_back(static_cast<unsigned char>(walk));
    first = static_cast<unsigned char>(walk);
    if (stack.size() > size - given) {
      why = "its packed data unpacks to more than its size";
      return false;
    }
    for (std::size_t i = stack.size(); i-- > 0;)
      if (!out.Byte(stack[i])) return why.clear(), false;
    given += stack.size();
    if (free < TableSize) {
      table[free] = Entry{static_cast<std::uint16_t>(previous), first};
      ++free;
      if (free >= (1u << width) && width < MostBits) ++width;
    }
    previous = code;
  }
  if (!out.Drain()) return why.clear(), false;
  if (given != size) {
    why = "its packed data unpacks to less than its size";
    return false;
  }
  return true;
}

}  // namespace host::zoo

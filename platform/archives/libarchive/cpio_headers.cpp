#include "platform/archives/libarchive/cpio_headers.h"

#include <cstring>
#include <string>

#include "platform/archives/archive_format.h"
#include "platform/base/errors.h"

namespace host::archives {
namespace {

// The longest name or link target taken: far beyond any path a system keeps.
constexpr std::uint64_t LongestName = 64 * 1024;
constexpr std::uint32_t LinkType = 0120000, TypeMask = 0170000;

// The value of a header's field of digits in a base (16 or 8), read as
// libarchive reads it: its digits up to the first character that is none.
std::uint64_t Field(const char* at, int length, int base) {
  std::uint64_t value = 0;
  for (int i = 0; i < length; ++i) {
    char c = at[i];
    int digit = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
    if (digit < 0 || digit >= base) break;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

bool TooLong(const char* what) {
  std::string why = "a header gives ";
  why += what;
  why += " longer than the archive can hold";
  return Damaged(std::move(why));
}

// One header's form: its length, the places of its mode, data length and
// name length, the fields' base, and the boundary its name and data are
// padded to.
struct Form {
  const char* magic;
  std::size_t header;
  int modeAt, modeLength, sizeAt, sizeLength, nameAt, nameLength, base;
  std::uint64_t pad;
};
constexpr Form kNewAscii{"07070", 110, 14, 8, 54, 8, 94, 8, 16, 4};
constexpr Form kPortable{"070707", 76, 18, 6, 65, 11, 59, 6, 8, 1};

// Where the next "07070" lies at or after at, or size where none does:
// libarchive skips bytes that are no header until it finds one.
std::uint64_t NextMagic(Bytes& bytes, std::uint64_t at, std::uint64_t size) {
  char chunk[64 * 1024];
  while (at < size) {
    std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, size - at));
    if (got < 5 || !bytes.ReadAt(at, chunk, got)) return size;
    for (std::size_t i = 0; i + 5 <= got; ++i)
      if (std::memcmp(chunk + i, "07070", 5) == 0) return at + i;
    at += got - 4;
  }
  return size;
}

}  // namespace

bool CpioHeadersWithinBound(Bytes& bytes) {
  std::uint64_t size = bytes.Size();
  char head[110];
  // Every place a header's mark stands is checked, up to the trailer:
  // libarchive passes over what is no header to the next mark, and may so
  // come to any of them.
  for (std::uint64_t at = NextMagic(bytes, 0, size); at < size && size - at >= 76;
       at = NextMagic(bytes, at + 1, size)) {
    std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, size - at));
    if (!bytes.ReadAt(at, head, got)) return true;
    const Form* form = std::memcmp(head, "070707", 6) == 0                             ? &kPortable
                       : (head[5] == '1' || head[5] == '2') && got >= kNewAscii.header ? &kNewAscii
                                                                                       : nullptr;
    if (form == nullptr) continue;
    std::uint64_t mode = Field(head + form->modeAt, form->modeLength, form->base);
    std::uint64_t length = Field(head + form->sizeAt, form->sizeLength, form->base);
    std::uint64_t name = Field(head + form->nameAt, form->nameLength, form->base);
    std::uint64_t left = size - at - form->header;
    if (name > LongestName || name > left) return TooLong("a name");
    if ((mode & TypeMask) == LinkType && (length > LongestName || length > size - at))
      return TooLong("a link's target");
    if (name == 11) {
      char trailer[11];
      if (bytes.ReadAt(at + form->header, trailer, sizeof trailer) &&
          std::memcmp(trailer, "TRAILER!!!", 11) == 0)
        return true;
    }
  }
  return true;
}

}  // namespace host::archives

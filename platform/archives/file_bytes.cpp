// The bytes of an archive's file.
#include "platform/archives/file_bytes.h"

#include <algorithm>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/drive/drive.h"

namespace host::archives {

namespace {

bool EndsEarly() {
  return Damaged("it ends early");
}

}  // namespace

bool FileBytes::ReadAt(std::uint64_t position, void* into, std::size_t count) {
  constexpr std::size_t Window = 1 << 16;
  char* to = static_cast<char*>(into);
  if (count > Window / 4) return ReadFile(position, to, count);
  if (position < windowAt_ || position - windowAt_ + count > window_.size()) {
    if (position > size_ || count > size_ - position) return EndsEarly();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(Window, size_ - position));
    window_.resize(take);
    windowAt_ = position;
    if (!ReadFile(position, window_.data(), take)) {
      window_.clear();
      return false;
    }
  }
  std::memcpy(to, window_.data() + (position - windowAt_), count);
  return true;
}

bool FileBytes::ReadFile(std::uint64_t position, char* to, std::size_t count) {
  int read = ReadExactly(file_, position, to, count);
  return read > 0 || (read == 0 && EndsEarly());
}

}  // namespace host::archives

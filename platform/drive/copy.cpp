// Copies of a drive's files.
#include "platform/drive/copy.h"

#include <algorithm>
#include <vector>

#include "platform/base/errors.h"

namespace host {

bool CopyOut(File& from, std::uint64_t length, const PutBytes& put) {
  std::vector<char> buffer(std::min<std::uint64_t>(length, CopyPiece));
  for (std::uint64_t at = 0; at < length;) {
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, CopyPiece));
    int read = ReadExactly(from, at, buffer.data(), part);
    if (read < 0) return false;
    if (read == 0) {
      SetError(ErrorChanged, "the file grew shorter while it was copied");
      return false;
    }
    if (!put(buffer.data(), part)) return false;
    at += part;
  }
  return true;
}

}  // namespace host

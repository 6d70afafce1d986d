// The walk over the pieces of a disk that its format reads piece by piece.
#include "platform/disks/piecewise.h"

#include <algorithm>

#include "platform/base/errors.h"

namespace host::disks {

template <class Byte, class Move>
bool PiecewiseDisk::EachPiece(std::uint64_t offset, Byte* bytes, std::size_t count, Move move) const {
  while (count > 0) {
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, PieceLength(offset)));
    if (!move(offset, bytes, part)) return false;
    offset += part;
    bytes += part;
    count -= part;
  }
  return true;
}

bool PiecewiseDisk::Read(std::uint64_t offset, void* bytes, std::size_t count) {
  if (offset > size_ || count > size_ - offset) {
    SetError(ErrorDamaged, "the volume is damaged: it runs past the end of its disk");
    return false;
  }
  return EachPiece(offset, static_cast<unsigned char*>(bytes), count,
                   [this](std::uint64_t at, unsigned char* out, std::size_t part) {
                     return ReadPiece(at, out, part);
                   });
}

bool PiecewiseDisk::Owns(std::uint64_t offset, std::uint64_t count, std::string& why) const {
  if (!onlyRead_.empty()) {
    why = onlyRead_;
    return false;
  }
  if (offset > size_ || count > size_ - offset) {
    why = "the bytes lie past the end of the disk";
    return false;
  }
  for (std::uint64_t end = offset + count; offset < end; offset += PieceLength(offset)) {
    if (!OwnsPiece(offset, why)) return false;
  }
  return true;
}

bool PiecewiseDisk::Write(std::uint64_t offset, const void* bytes, std::size_t count) {
  std::string why;
  if (!Owns(offset, count, why)) {
    SetError(ErrorNotAllowed, why);
    return false;
  }
  return EachPiece(offset, static_cast<const unsigned char*>(bytes), count,
                   [this](std::uint64_t at, const unsigned char* in, std::size_t part) {
                     return WritePiece(at, in, part);
                   });
}

}  // namespace host::disks

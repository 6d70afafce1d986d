// The walk over the pieces of a disk that a table of its image maps.
#include "platform/disks/block_map.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/base/errors.h"
#include "platform/disks/image_tables.h"

namespace host::disks {

BlockMapDisk::BlockMapDisk(std::shared_ptr<ImageFile> image, std::uint64_t size)
    : image_(std::move(image)), size_(size) {}

bool BlockMapDisk::Read(std::uint64_t offset, void* bytes, std::size_t count) {
  return Move(offset, static_cast<char*>(bytes), count, false);
}

bool BlockMapDisk::Write(std::uint64_t offset, const void* bytes, std::size_t count) {
  std::string why;
  if (!Owns(offset, count, why)) {
    SetError(ErrorNotAllowed, why);
    return false;
  }
  if (!BeforeWrite()) return false;
  return Move(offset, static_cast<char*>(const_cast<void*>(bytes)), count, true);
}

bool BlockMapDisk::Owns(std::uint64_t offset, std::uint64_t count, std::string& why) const {
  if (offset > size_ || count > size_ - offset) {
    why = "the bytes lie past the end of the disk";
    return false;
  }
  if (const char* refusal = Refusal(); refusal != nullptr) {
    why = refusal;
    return false;
  }
  for (std::uint64_t end = offset + count; offset < end;) {
    Piece piece = PieceAt(offset);
    if (piece.notHeld != nullptr) {
      why = piece.notHeld;
      return false;
    }
    offset += piece.length;
  }
  return true;
}

bool BlockMapDisk::Move(std::uint64_t offset, char* bytes, std::size_t count, bool write) {
  if (offset > size_ || count > size_ - offset) {
    SetError(ErrorNotAllowed, "the bytes lie past the end of the disk");
    return false;
  }
  while (count > 0) {
    Piece piece = PieceAt(offset);
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, piece.length));
    if (piece.unread != nullptr) return Damaged(piece.unread);
    if (piece.notHeld != nullptr) {
      if (write) return false;  // Owns refused it first
      std::memset(bytes, piece.fill, part);
    } else if (!(write ? image_->Write(piece.at, bytes, part) : image_->Read(piece.at, bytes, part))) {
      return false;
    }
    offset += part;
    bytes += part;
    count -= part;
  }
  return true;
}

}  // namespace host::disks

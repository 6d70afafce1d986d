// A disk whose bytes lie in pieces that a table of the image maps (the
// blocks of a VDI or VHDX image, the sectors of an ImageDisk file): each
// piece lies whole in the image file, where the table was checked to put it
// when the disk was opened, or is not held there, reads as one byte
// repeated (or, never read onto the image, not at all) and is never
// written; a piece held may still be refused for a write (a sector whose
// track lacks another). The reads, the writes and Owns walk the pieces here, once for
// every such format; a format says only where each piece lies.
//
// A format derives from BlockMapDisk<Itself> (so that the walk calls it
// directly, with no virtual call for each piece) and gives
//   Piece PieceAt(std::uint64_t offset) const;  // offset below Size()
// and, where it needs them, its own Refusal and BeforeWrite.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/errors.h"
#include "platform/disks/disk.h"
#include "platform/disks/image_tables.h"

namespace host::disks {

template <class Format>
class BlockMapDisk : public Disk {
 public:
  BlockMapDisk(std::shared_ptr<ImageFile> image, std::uint64_t size)
      : image_(std::move(image)), size_(size) {}

  std::uint64_t Size() const final { return size_; }

  bool Read(std::uint64_t offset, void* bytes, std::size_t count) final {
    return Move(offset, static_cast<char*>(bytes), count, false);
  }

  bool Write(std::uint64_t offset, const void* bytes, std::size_t count) final {
    std::string why;
    if (!Owns(offset, count, why)) {
      SetError(ErrorNotAllowed, why);
      return false;
    }
    if (!Self().BeforeWrite()) return false;
    return Move(offset, static_cast<char*>(const_cast<void*>(bytes)), count, true);
  }

  bool Owns(std::uint64_t offset, std::uint64_t count, std::string& why) const final {
    if (offset > size_ || count > size_ - offset) {
      why = "the bytes lie past the end of the disk";
      return false;
    }
    if (const char* refusal = Self().Refusal(); refusal != nullptr) {
      why = refusal;
      return false;
    }
    for (std::uint64_t end = offset + count; offset < end;) {
      Piece piece = Self().PieceAt(offset);
      if (const char* refused = piece.notHeld != nullptr ? piece.notHeld : piece.notWritten) {
        why = refused;
        return false;
      }
      offset += piece.length;
    }
    return true;
  }

  bool Flush() final { return image_->Flush(); }

 protected:
  // Where the bytes from an offset to the end of its piece lie.
  struct Piece {
    std::uint64_t length;           // from the offset to the piece's end
    std::uint64_t at = 0;           // where the file holds the offset's byte, if it holds it
    const char* notHeld = nullptr;  // why the piece is not written, where the file does not hold it
    unsigned char fill = 0;         // what a piece not held reads as
    const char* unread = nullptr;   // where it was never read onto the image: the damage a read is
    const char* notWritten = nullptr;  // why a piece the file holds is still not written
  };

  // Why no byte of the disk is written, if none is; null if any may be.
  const char* Refusal() const { return nullptr; }
  // What a write does first, once Owns has said yes; false, with the error
  // set, stops it before anything of it is written.
  bool BeforeWrite() { return true; }

  ImageFile& Image() const { return *image_; }

 private:
  const Format& Self() const { return static_cast<const Format&>(*this); }
  Format& Self() { return static_cast<Format&>(*this); }

  // The one place that moves bytes of the image.
  bool Move(std::uint64_t offset, char* bytes, std::size_t count, bool write) {
    if (offset > size_ || count > size_ - offset) {
      SetError(ErrorNotAllowed, "the bytes lie past the end of the disk");
      return false;
    }
    while (count > 0) {
      Piece piece = Self().PieceAt(offset);
      std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, piece.length));
      if (piece.unread != nullptr) return Damaged(piece.unread);
      if (piece.notHeld != nullptr) {
        if (write) return false;  // Owns refused it first
        std::memset(bytes, piece.fill, part);
      } else if (!(write ? image_->Write(piece.at, bytes, part)
                         : image_->Read(piece.at, bytes, part))) {
        return false;
      }
      offset += part;
      bytes += part;
      count -= part;
    }
    return true;
  }

  std::shared_ptr<ImageFile> image_;
  std::uint64_t size_;
};

}  // namespace host::disks

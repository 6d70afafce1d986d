// A disk whose bytes lie in pieces that a table of the image maps (the
// blocks of a VDI or VHDX image, the sectors of an ImageDisk file): each
// piece lies whole in the image file, where the table was checked to put it
// when the disk was opened, or is not held there, reads as one byte
// repeated (or, never read onto the image, not at all) and is never
// written. The reads, the writes and Owns walk the pieces here, once for
// every such format; a format says only where each piece lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/disks/disk.h"

namespace host::disks {

class BlockMapDisk : public Disk {
 public:
  BlockMapDisk(std::shared_ptr<ImageFile> image, std::uint64_t size);

  std::uint64_t Size() const final { return size_; }
  bool Read(std::uint64_t offset, void* bytes, std::size_t count) final;
  bool Write(std::uint64_t offset, const void* bytes, std::size_t count) final;
  bool Owns(std::uint64_t offset, std::uint64_t count, std::string& why) const final;
  bool Flush() final { return image_->Flush(); }

 protected:
  // Where the bytes from an offset to the end of its piece lie.
  struct Piece {
    std::uint64_t length;       // from the offset to the piece's end
    std::uint64_t at = 0;       // where the file holds the offset's byte, if it holds it
    const char* notHeld = nullptr;  // why the piece is not written, where the file does not hold it
    unsigned char fill = 0;         // what a piece not held reads as
    const char* unread = nullptr;   // where it was never read onto the image: the damage a read is
  };
  // The piece that holds the byte at offset (below Size()).
  virtual Piece PieceAt(std::uint64_t offset) const = 0;
  // Why no byte of the disk is written, if none is; null if any may be.
  virtual const char* Refusal() const { return nullptr; }
  // What a write does first, once Owns has said yes; false, with the error
  // set, stops it before anything of it is written.
  virtual bool BeforeWrite() { return true; }

  ImageFile& Image() const { return *image_; }

 private:
  // The one place that moves bytes of the image.
  bool Move(std::uint64_t offset, char* bytes, std::size_t count, bool write);

  std::shared_ptr<ImageFile> image_;
  std::uint64_t size_;
};

}  // namespace host::disks

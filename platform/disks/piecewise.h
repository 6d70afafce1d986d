// A disk whose every piece (a cluster of a qcow2 image, a grain or an
// extent of a VMDK) its format reads, writes and judges on its own, through
// tables it reads as it goes and over the parent image beneath it. The
// walk over the pieces, the end of the disk, and the refusal of a whole
// image that is only read are here, once for every such format. A disk
// that is never written at all (ReadOnlyDisk, at the end) walks its pieces
// by the same loop.
//
// A format derives from PiecewiseDisk<Itself> (so that the walk calls it
// directly, with no virtual call for each piece) and gives, for offsets
// below Size():
//   // At most count bytes from offset, up to the end of the piece that
//   // holds it: how many were moved; 0, with the error set, on a failure.
//   // A write comes only where OwnsPiece said yes.
//   std::size_t ReadPiece(std::uint64_t offset, unsigned char* bytes, std::size_t count);
//   std::size_t WritePiece(std::uint64_t offset, const unsigned char* bytes, std::size_t count);
//   // Whether the piece that holds offset may be written in place; if not,
//   // why. length: the bytes from offset to the piece's end.
//   bool OwnsPiece(std::uint64_t offset, std::uint64_t& length, std::string& why) const;
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/base/errors.h"
#include "platform/disks/disk.h"

namespace host::disks {

// Moves the bytes of [offset, offset + count) piece by piece, each by
// move(offset, bytes, count), which moves what lies in one piece and says
// how many; false at the first that moves none.
template <class Byte, class Move>
bool EachPiece(std::uint64_t offset, Byte* bytes, std::size_t count, Move move) {
  while (count > 0) {
    std::size_t part = move(offset, bytes, count);
    if (part == 0) return false;
    offset += part;
    bytes += part;
    count -= part;
  }
  return true;
}

template <class Format>
class PiecewiseDisk : public Disk {
 public:
  std::uint64_t Size() const final { return size_; }

  bool Read(std::uint64_t offset, void* bytes, std::size_t count) final {
    if (offset > size_ || count > size_ - offset) {
      SetError(ErrorDamaged, "the volume is damaged: it runs past the end of its disk");
      return false;
    }
    return EachPiece(offset, static_cast<unsigned char*>(bytes), count,
                     [this](std::uint64_t at, unsigned char* out, std::size_t most) {
                       return Self().ReadPiece(at, out, most);
                     });
  }

  bool Write(std::uint64_t offset, const void* bytes, std::size_t count) final {
    std::string why;
    if (!Owns(offset, count, why)) {
      SetError(ErrorNotAllowed, why);
      return false;
    }
    if (!Self().BeforeWrite()) return false;
    return EachPiece(offset, static_cast<const unsigned char*>(bytes), count,
                     [this](std::uint64_t at, const unsigned char* in, std::size_t most) {
                       return Self().WritePiece(at, in, most);
                     });
  }

  bool Owns(std::uint64_t offset, std::uint64_t count, std::string& why) const final {
    if (!onlyRead_.empty()) {
      why = onlyRead_;
      return false;
    }
    if (offset > size_ || count > size_ - offset) {
      why = "the bytes lie past the end of the disk";
      return false;
    }
    for (std::uint64_t end = offset + count, length = 0; offset < end; offset += length) {
      if (!Self().OwnsPiece(offset, length, why)) return false;
    }
    return true;
  }

 protected:
  std::uint64_t size_ = 0;
  std::string onlyRead_;  // why no write goes in at all, or empty

  // What a write does first, once Owns has said yes; false, with the error
  // set, stops it before anything of it is written.
  bool BeforeWrite() { return true; }

 private:
  const Format& Self() const { return static_cast<const Format&>(*this); }
  Format& Self() { return static_cast<Format&>(*this); }
};

// A disk that is only read, its pieces stored packed or decoded whole into
// memory: every write is refused, Owns saying why. A format derives from
// ReadOnlyDisk<Itself> and gives ReadPiece as a PiecewiseDisk does.
template <class Format>
class ReadOnlyDisk : public Disk {
 public:
  ReadOnlyDisk(std::uint64_t size, std::string why) : size_(size), why_(std::move(why)) {}

  std::uint64_t Size() const final { return size_; }

  bool Read(std::uint64_t offset, void* bytes, std::size_t count) final {
    if (offset > size_ || count > size_ - offset) {
      SetError(ErrorNotAllowed, "the bytes lie past the end of the disk");
      return false;
    }
    return EachPiece(offset, static_cast<unsigned char*>(bytes), count,
                     [this](std::uint64_t at, unsigned char* out, std::size_t most) {
                       return static_cast<Format&>(*this).ReadPiece(at, out, most);
                     });
  }

  bool Write(std::uint64_t, const void*, std::size_t) final {
    SetError(ErrorNotAllowed, why_);
    return false;
  }
  bool Owns(std::uint64_t, std::uint64_t, std::string& why) const override {
    why = why_;
    return false;
  }
  bool Flush() final { return true; }

 private:
  std::uint64_t size_;
  std::string why_;
};

}  // namespace host::disks

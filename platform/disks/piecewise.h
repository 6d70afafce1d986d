// A disk whose every piece (a cluster of a qcow2 image, a grain or an
// extent of a VMDK) its format reads, writes and judges on its own, through
// tables it reads as it goes and over the parent image beneath it. The
// walk over the pieces, the end of the disk, and the refusal of a whole
// image that is only read are here, once for every such format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/disks/disk.h"

namespace host::disks {

class PiecewiseDisk : public Disk {
 public:
  std::uint64_t Size() const final { return size_; }
  bool Read(std::uint64_t offset, void* bytes, std::size_t count) final;
  bool Write(std::uint64_t offset, const void* bytes, std::size_t count) final;
  bool Owns(std::uint64_t offset, std::uint64_t count, std::string& why) const final;

 protected:
  // The bytes from offset (below Size()) to the end of the piece that
  // holds it.
  virtual std::uint64_t PieceLength(std::uint64_t offset) const = 0;
  // count bytes from offset, all in one piece; false, with the error set,
  // on a failure.
  virtual bool ReadPiece(std::uint64_t offset, unsigned char* bytes, std::size_t count) = 0;
  // Only where OwnsPiece said yes.
  virtual bool WritePiece(std::uint64_t offset, const unsigned char* bytes, std::size_t count) = 0;
  // Whether the piece that holds offset may be written in place; if not, why.
  virtual bool OwnsPiece(std::uint64_t offset, std::string& why) const = 0;

  std::uint64_t size_ = 0;
  std::string onlyRead_;  // why no write goes in at all, or empty

 private:
  // Moves the bytes of [offset, offset + count) piece by piece, each by
  // move(offset, bytes, part); false at the first that fails.
  template <class Byte, class Move>
  bool EachPiece(std::uint64_t offset, Byte* bytes, std::size_t count, Move move) const;
};

}  // namespace host::disks

// A CopyQM file: a header of 133 bytes whose bytes sum to 0 (the floppy's
// geometry, much as its boot sector gives it, and the length of a comment),
// the comment, then the floppy's sectors in order, run-length encoded: a
// signed 16-bit count, then that many bytes as they are, or for a negative
// count one byte repeated as often. What the runs leave out of the floppy
// (cylinders past those the copy used) reads as zeros.
#include "platform/disks/cqm.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/little_endian.h"
#include "platform/disks/image_tables.h"

namespace host::disks {
namespace {

constexpr std::size_t kHeaderSize = 133;
constexpr const char* kCut = "the CopyQM file is cut short";

bool Recognise(ImageFile& image) {
  unsigned char magic[3];
  return image.Size() >= kHeaderSize && image.Read(0, magic, 3) &&
         std::memcmp(magic, "CQ\x14", 3) == 0;
}

std::unique_ptr<Disk> Open(std::shared_ptr<ImageFile> image, const OpenBeside&) {
  unsigned char header[kHeaderSize];
  if (!ReadInFile(*image, 0, header, sizeof header, kCut)) return nullptr;
  unsigned sum = 0;
  for (unsigned char byte : header) sum += byte;
  if (sum % 256 != 0) return Damaged("the CopyQM header fails its checksum");
  std::uint64_t sectorSize = Get16(header + 3), perTrack = Get16(header + 0x10);
  std::uint64_t heads = Get16(header + 0x12), cylinders = header[0x5B];
  std::uint64_t size = sectorSize * perTrack * heads * cylinders;
  if (sectorSize < 128 || sectorSize > 8192 || (sectorSize & (sectorSize - 1)) != 0 || size == 0 ||
      size > kMostFloppy)
    return Damaged("the CopyQM header gives an impossible geometry");
  std::uint64_t start = kHeaderSize + Get16(header + 0x6F);
  if (start > image->Size()) return Damaged(kCut);
  // Each run costs at least three bytes of the file and yields at least one
  // byte of the floppy, or it is damage; the file is read in one piece.
  std::uint64_t bodySize = image->Size() - start;
  if (bodySize > 3 * size + 2) return Damaged("the CopyQM file holds more than its floppy");
  std::vector<unsigned char> body;
  if (!ReadInFile(*image, start, static_cast<std::size_t>(bodySize), body, kCut)) return nullptr;
  std::vector<unsigned char> disk;
  disk.reserve(static_cast<std::size_t>(size));
  for (std::size_t at = 0; at < body.size();) {
    if (body.size() - at < 2) return Damaged(kCut);
    auto count = static_cast<std::int16_t>(Get16(body.data() + at));
    at += 2;
    std::size_t length =
        count < 0 ? static_cast<std::size_t>(-count) : static_cast<std::size_t>(count);
    if (length > size - disk.size()) return Damaged("the CopyQM file holds more than its floppy");
    if (count < 0) {
      if (at >= body.size()) return Damaged(kCut);
      disk.insert(disk.end(), length, body[at]);
      at += 1;
    } else {
      if (length > body.size() - at) return Damaged(kCut);
      disk.insert(disk.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                  body.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
  }
  disk.resize(static_cast<std::size_t>(size), 0);
  return DecodedDisk(std::move(disk),
                     "its sectors are stored encoded in the CopyQM image, which is only read");
}

}  // namespace

const Layout& CqmLayout() {
  static const Layout layout{"CopyQM", "CQM", Recognise, Open};
  return layout;
}

}  // namespace host::disks

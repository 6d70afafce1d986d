// A VDI image: a header of fixed fields, a block map of one 32-bit entry
// per block of the disk, and the blocks in the order they were allocated.
// A fixed VDI maps every block; a dynamic one marks a block never written
// (or known to be zeros) with an entry past every block, and it reads as
// zeros.
#include "platform/disks/vdi.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/little_endian.h"
#include "platform/disks/block_map.h"
#include "platform/disks/image_tables.h"

namespace host::disks {
namespace {

constexpr std::uint32_t kSignature = 0xBEDA107F;
constexpr std::uint64_t kSignatureAt = 0x40;
constexpr std::size_t kHeaderEnd = 0x1C8;  // the fields of a version 1.1 header
constexpr std::uint32_t kTypeDynamic = 1, kTypeFixed = 2, kTypeDifferencing = 4;
// The first entry that maps no block: 0xFFFFFFFF never written, 0xFFFFFFFE
// known to be zeros.
constexpr std::uint32_t kNoBlock = 0xFFFFFFFE;

class VdiDisk final : public BlockMapDisk<VdiDisk> {
 public:
  VdiDisk(std::shared_ptr<ImageFile> image, std::uint64_t size, std::uint64_t dataStart,
          std::uint32_t blockSize, std::vector<std::uint32_t> blocks)
      : BlockMapDisk(std::move(image), size),
        dataStart_(dataStart),
        blockSize_(blockSize),
        blocks_(std::move(blocks)) {}

 private:
  friend BlockMapDisk;

  // Each block's bytes where the map puts them (checked against the file
  // when it was opened).
  Piece PieceAt(std::uint64_t offset) const {
    std::uint32_t entry = blocks_[offset / blockSize_];
    std::uint64_t within = offset % blockSize_;
    if (entry >= kNoBlock)
      return {blockSize_ - within, 0,
              "its sectors lie in a block that the VDI image has not allocated"};
    return {blockSize_ - within,
            dataStart_ + static_cast<std::uint64_t>(entry) * blockSize_ + within};
  }

  std::uint64_t dataStart_;
  std::uint32_t blockSize_;
  std::vector<std::uint32_t> blocks_;
};

bool Recognise(ImageFile& image) {
  unsigned char signature[4];
  return image.Size() >= kHeaderEnd && image.Read(kSignatureAt, signature, sizeof signature) &&
         Get32(signature) == kSignature;
}

std::unique_ptr<Disk> Open(std::shared_ptr<ImageFile> image, const OpenBeside&) {
  unsigned char header[kHeaderEnd];
  std::uint64_t fileSize = image->Size();
  if (!ReadInFile(*image, 0, header, sizeof header, "the VDI header is cut short")) return nullptr;
  if (Get32(header + 0x40) != kSignature) {
    Damaged("the VDI header has no signature");
    return nullptr;
  }
  std::uint32_t version = Get32(header + 0x44);
  std::uint32_t type = Get32(header + 0x4C);
  if (version >> 16 != 1 || Get32(header + 0x48) < kHeaderEnd - 0x48) {
    SetError(ErrorNotAllowed, "it is a VDI image of a version that is not read here");
    return nullptr;
  }
  if (type == kTypeDifferencing) {
    // Its parent is named only in VirtualBox's own settings, not in the image.
    SetError(ErrorNotAllowed, "it is a differencing VDI image, which is not read here");
    return nullptr;
  }
  if (type != kTypeDynamic && type != kTypeFixed) {
    SetError(ErrorNotAllowed, "it is a VDI image of a kind that is not read here");
    return nullptr;
  }
  std::uint64_t mapStart = Get32(header + 0x154);
  std::uint64_t dataStart = Get32(header + 0x158);
  std::uint64_t size = Get64(header + 0x170);
  std::uint32_t blockSize = Get32(header + 0x178);
  // Room beside each block for the program's own data: none is ever made.
  std::uint32_t blockExtra = Get32(header + 0x17C);
  std::uint64_t blockCount = Get32(header + 0x180);
  std::uint64_t headerEnd = 0x48 + static_cast<std::uint64_t>(Get32(header + 0x48));
  if (blockSize < 512 || (blockSize & (blockSize - 1)) != 0 || blockSize > (1u << 30) ||
      blockExtra != 0) {
    Damaged("the VDI header gives an impossible block size");
    return nullptr;
  }
  if (size > blockCount * blockSize) {
    Damaged("the VDI disk is larger than its blocks");
    return nullptr;
  }
  std::uint64_t mapEnd = mapStart + blockCount * 4;
  if (mapStart < headerEnd || mapEnd > fileSize || dataStart < mapEnd || dataStart > fileSize) {
    Damaged("the VDI block map lies off the file or over its header");
    return nullptr;
  }
  std::vector<unsigned char> map;
  if (!ReadInFile(*image, mapStart, static_cast<std::size_t>(blockCount * 4), map,
                  "the VDI block map lies off the file or over its header"))
    return nullptr;
  // Every block that the map points at lies whole in the file, and no two
  // entries share one: a write to one disk block never reaches another.
  std::uint64_t held = (fileSize - dataStart) / blockSize;
  std::vector<std::uint32_t> blocks(static_cast<std::size_t>(blockCount));
  std::vector<bool> taken(static_cast<std::size_t>(std::min(held, blockCount)));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::uint32_t entry = Get32(map.data() + 4 * i);
    blocks[i] = entry;
    if (entry >= kNoBlock) continue;
    if (entry >= taken.size()) {
      Damaged("the VDI block map points off the file");
      return nullptr;
    }
    if (taken[entry]) {
      Damaged("the VDI block map gives one block to two places of the disk");
      return nullptr;
    }
    taken[entry] = true;
  }
  return std::make_unique<VdiDisk>(std::move(image), size, dataStart, blockSize, std::move(blocks));
}

}  // namespace

const Layout& VdiLayout() {
  static const Layout layout{
      .name = "VDI", .extensions = "VDI", .Recognise = Recognise, .Open = Open, .madeOver = true};
  return layout;
}

}  // namespace host::disks

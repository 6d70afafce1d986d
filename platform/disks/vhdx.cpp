// A VHDX image: a file identifier, two headers (the current one the valid
// one of the higher sequence number), two copies of a region table that
// place the block allocation table (BAT) and the metadata, and a log that
// must be empty before the rest may be trusted to be written. The BAT gives
// each payload block of the disk its place in the file; after every chunk
// of payload entries comes the entry of that chunk's sector bitmap, which
// only a differencing image uses. Every header and table passes its CRC-32C
// before anything is read through it.
#include "platform/disks/vhdx.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/little_endian.h"
#include "platform/disks/block_map.h"
#include "platform/disks/image_tables.h"

namespace host::disks {
namespace {

constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
constexpr std::uint64_t kHeaderAt[2] = {64 * kKiB, 128 * kKiB};
constexpr std::size_t kHeaderSize = 4 * kKiB;
constexpr std::uint64_t kRegionTableAt[2] = {192 * kKiB, 256 * kKiB};
constexpr std::size_t kRegionTableSize = 64 * kKiB;
constexpr std::size_t kMetadataTableSize = 64 * kKiB;
constexpr std::size_t kMostEntries = 2047;
// The states of a BAT entry (its low three bits).
constexpr unsigned kNotPresent = 0, kUndefined = 1, kZero = 2, kUnmapped = 3, kFullyPresent = 6,
                   kPartiallyPresent = 7;

// A block of the disk that the image does not hold (it reads as zeros).
constexpr std::uint64_t kNotHeld = ~std::uint64_t{0};

using Guid = std::array<unsigned char, 16>;

// A GUID as the file stores it, from its usual text: the first three
// groups little-endian, the last two as they stand.
Guid GuidOf(const char* text) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  unsigned char bytes[16];
  int n = 0;
  for (const char* p = text; *p != '\0' && n < 16; ++p) {
    if (*p == '-') continue;
    bytes[n++] = static_cast<unsigned char>(nibble(p[0]) * 16 + nibble(p[1]));
    ++p;
  }
  return {bytes[3], bytes[2], bytes[1],  bytes[0],  bytes[5],  bytes[4],  bytes[7],  bytes[6],
          bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]};
}

const Guid kBatRegion = GuidOf("2DC27766-F623-4200-9D64-115E9BFD4A08");
const Guid kMetadataRegion = GuidOf("8B7CA206-4790-4B9A-B8FE-575F050F886E");
const Guid kFileParameters = GuidOf("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
const Guid kVirtualDiskSize = GuidOf("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
const Guid kLogicalSectorSize = GuidOf("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
const Guid kPhysicalSectorSize = GuidOf("CDA348C7-445D-4471-9CC9-E9885251C556");
const Guid kVirtualDiskId = GuidOf("BECA12AB-B2E6-4523-93EF-C309E000C746");
const Guid kParentLocator = GuidOf("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");

bool SameGuid(const unsigned char* bytes, const Guid& guid) {
  return std::memcmp(bytes, guid.data(), guid.size()) == 0;
}

// CRC-32C (Castagnoli), as every VHDX header and table is summed.
std::uint32_t Crc32c(const unsigned char* bytes, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Whether a header or table sums to the checksum it holds at byte 4.
bool ChecksumHolds(std::vector<unsigned char> bytes) {
  std::uint32_t stored = Get32(bytes.data() + 4);
  Set32(bytes.data() + 4, 0);
  return Crc32c(bytes.data(), bytes.size()) == stored;
}

// A run of the file's bytes that one part of the image holds.
struct Extent {
  std::uint64_t start, end;
};

class VhdxDisk final : public BlockMapDisk<VhdxDisk> {
 public:
  VhdxDisk(std::shared_ptr<ImageFile> image, std::uint64_t size, std::uint64_t blockSize,
           std::vector<std::uint64_t> blocks, std::vector<unsigned char> header, int current,
           bool logPending)
      : BlockMapDisk(std::move(image), size),
        blockSize_(blockSize),
        blocks_(std::move(blocks)),
        header_(std::move(header)),
        current_(current),
        logPending_(logPending) {}

 private:
  friend BlockMapDisk;

  // Each block's bytes where the BAT puts them (checked against the file
  // and the image's own metadata when it was opened); a block not held
  // reads as zeros.
  Piece PieceAt(std::uint64_t offset) const {
    std::uint64_t at = blocks_[offset / blockSize_];
    std::uint64_t within = offset % blockSize_;
    if (at == kNotHeld)
      return {blockSize_ - within, 0,
              "its sectors lie in a block that the VHDX image does not hold"};
    return {blockSize_ - within, at + within};
  }

  const char* Refusal() const {
    return logPending_ ? "the VHDX image holds a log not yet replayed, which the program that "
                         "wrote it replays when it opens it again"
                       : nullptr;
  }

  bool BeforeWrite() { return headerRenewed_ || RenewHeader(); }

  // Before the disk's data first changes, the header says so: the other
  // header's place gets this one with the next sequence number and new
  // write GUIDs (so that an image made from this one sees it changed), and
  // is flushed before any data is written.
  bool RenewHeader() {
    std::random_device random;
    for (std::size_t i = 16; i < 48; ++i) header_[i] = static_cast<unsigned char>(random());
    Set64(header_.data() + 8, Get64(header_.data() + 8) + 1);
    Set32(header_.data() + 4, 0);
    Set32(header_.data() + 4, Crc32c(header_.data(), header_.size()));
    int other = 1 - current_;
    if (!Image().Write(kHeaderAt[other], header_.data(), header_.size()) || !Image().Flush())
      return false;
    current_ = other;
    headerRenewed_ = true;
    return true;
  }

  std::uint64_t blockSize_;
  std::vector<std::uint64_t> blocks_;  // each block's place in the file, or kNotHeld
  std::vector<unsigned char> header_;  // the current header
  int current_;
  bool logPending_;
  bool headerRenewed_ = false;
};

bool Recognise(ImageFile& image) {
  char magic[8];
  return image.Size() >= 8 && image.Read(0, magic, 8) && std::memcmp(magic, "vhdxfile", 8) == 0;
}

constexpr const char* kTableOffFile = "a table of the VHDX image lies off the file";

// Whether a region of the file (offset and length in whole MiB past the
// first) lies in the file.
bool RegionFits(std::uint64_t at, std::uint64_t length, std::uint64_t fileSize) {
  return at >= kMiB && at % kMiB == 0 && length % kMiB == 0 && at <= fileSize &&
         length <= fileSize - at;
}

std::unique_ptr<Disk> Open(std::shared_ptr<ImageFile> image, const OpenBeside&) {
  std::uint64_t fileSize = image->Size();
  std::vector<unsigned char> bytes;
  // The current header: of those that pass their checks, the later one.
  std::vector<unsigned char> header;
  int current = -1;
  for (int i = 0; i < 2; ++i) {
    if (!ReadInFile(*image, kHeaderAt[i], kHeaderSize, bytes, kTableOffFile)) return nullptr;
    if (std::memcmp(bytes.data(), "head", 4) != 0 || !ChecksumHolds(bytes)) continue;
    if (current < 0 || Get64(bytes.data() + 8) > Get64(header.data() + 8)) {
      header = bytes;
      current = i;
    }
  }
  if (current < 0) {
    Damaged("neither header of the VHDX image passes its checksum");
    return nullptr;
  }
  if (Get16(header.data() + 66) != 1 || Get16(header.data() + 64) != 0) {
    SetError(ErrorNotAllowed, "it is a VHDX image of a version that is not read here");
    return nullptr;
  }
  bool logPending =
      std::any_of(header.begin() + 48, header.begin() + 64, [](unsigned char b) { return b != 0; });
  std::vector<Extent> taken{{0, kMiB}};
  std::uint64_t logAt = Get64(header.data() + 72), logLength = Get32(header.data() + 68);
  if (logLength != 0 || logPending) {
    if (!RegionFits(logAt, logLength, fileSize)) {
      Damaged("the VHDX log lies off the file");
      return nullptr;
    }
    taken.push_back({logAt, logAt + logLength});
  }

  // The region table: the first copy, or the second if the first fails.
  std::vector<unsigned char> regions;
  for (int i = 0; i < 2 && regions.empty(); ++i) {
    if (!ReadInFile(*image, kRegionTableAt[i], kRegionTableSize, bytes, kTableOffFile))
      return nullptr;
    if (std::memcmp(bytes.data(), "regi", 4) == 0 && ChecksumHolds(bytes) &&
        Get32(bytes.data() + 8) <= kMostEntries)
      regions = bytes;
  }
  if (regions.empty()) {
    Damaged("neither region table of the VHDX image passes its checksum");
    return nullptr;
  }
  Extent bat{0, 0}, metadata{0, 0};
  for (std::uint32_t i = 0; i < Get32(regions.data() + 8); ++i) {
    const unsigned char* entry = regions.data() + 16 + 32 * i;
    std::uint64_t at = Get64(entry + 16), length = Get32(entry + 24);
    bool known = SameGuid(entry, kBatRegion) || SameGuid(entry, kMetadataRegion);
    if (!known && (Get32(entry + 28) & 1) != 0) {
      SetError(ErrorNotAllowed, "the VHDX image needs a region that is not read here");
      return nullptr;
    }
    if (!known) continue;
    if (!RegionFits(at, length, fileSize) || length == 0) {
      Damaged("a region of the VHDX image lies off the file");
      return nullptr;
    }
    (SameGuid(entry, kBatRegion) ? bat : metadata) = {at, at + length};
    taken.push_back({at, at + length});
  }
  if (bat.end == 0 || metadata.end == 0 || metadata.end - metadata.start < kMetadataTableSize) {
    Damaged("the VHDX image lacks its block table or its metadata");
    return nullptr;
  }

  // The metadata: the block size, the disk's size and its sector size.
  std::vector<unsigned char> table;
  if (!ReadInFile(*image, metadata.start, kMetadataTableSize, table, kTableOffFile)) return nullptr;
  if (std::memcmp(table.data(), "metadata", 8) != 0 || Get16(table.data() + 10) > kMostEntries) {
    Damaged("the VHDX metadata table has no signature");
    return nullptr;
  }
  std::uint64_t found[3] = {0, 0, 0};  // block size and flags, disk size, sector size
  bool have[3] = {false, false, false};
  for (std::uint32_t i = 0; i < Get16(table.data() + 10); ++i) {
    const unsigned char* entry = table.data() + 32 + 32 * i;
    std::uint64_t at = Get32(entry + 16), length = Get32(entry + 20);
    int which = SameGuid(entry, kFileParameters)      ? 0
                : SameGuid(entry, kVirtualDiskSize)   ? 1
                : SameGuid(entry, kLogicalSectorSize) ? 2
                                                      : -1;
    if (SameGuid(entry, kParentLocator)) {
      SetError(ErrorNotAllowed, "it is a differencing VHDX image, which is not read here");
      return nullptr;
    }
    bool other = SameGuid(entry, kPhysicalSectorSize) || SameGuid(entry, kVirtualDiskId);
    if (which < 0 && !other && (Get32(entry + 24) & 4) != 0) {
      SetError(ErrorNotAllowed, "the VHDX image needs metadata that is not read here");
      return nullptr;
    }
    if (which < 0) continue;
    std::size_t need = which == 1 ? 8 : which == 0 ? 8 : 4;
    if (length < need || at < kMetadataTableSize || at > metadata.end - metadata.start ||
        length > metadata.end - metadata.start - at) {
      Damaged("an item of the VHDX metadata lies off its region");
      return nullptr;
    }
    unsigned char value[8];
    if (!ReadInFile(*image, metadata.start + at, value, need, kTableOffFile)) return nullptr;
    found[which] = need == 8 ? Get64(value) : Get32(value);
    have[which] = true;
  }
  if (!have[0] || !have[1] || !have[2]) {
    Damaged("the VHDX metadata lacks the block size, the disk size or the sector size");
    return nullptr;
  }
  std::uint64_t blockSize = found[0] & 0xFFFFFFFF, sectorSize = found[2], size = found[1];
  if ((found[0] >> 32 & 2) != 0) {
    SetError(ErrorNotAllowed, "it is a differencing VHDX image, which is not read here");
    return nullptr;
  }
  if (blockSize < kMiB || blockSize > 256 * kMiB || (blockSize & (blockSize - 1)) != 0 ||
      (sectorSize != 512 && sectorSize != 4096) || size % sectorSize != 0 ||
      size > 64 * kMiB * kMiB) {
    Damaged("the VHDX metadata gives an impossible size");
    return nullptr;
  }

  // The BAT: each payload block's entry, a sector bitmap's after each chunk.
  std::uint64_t chunk = (std::uint64_t{1} << 23) * sectorSize / blockSize;
  std::uint64_t blockCount = (size + blockSize - 1) / blockSize;
  std::uint64_t entries = blockCount == 0 ? 0 : blockCount + (blockCount - 1) / chunk;
  if (entries * 8 > bat.end - bat.start) {
    Damaged("the VHDX block table is smaller than its disk");
    return nullptr;
  }
  std::vector<unsigned char> batBytes;
  if (!ReadInFile(*image, bat.start, static_cast<std::size_t>(entries * 8), batBytes,
                  kTableOffFile))
    return nullptr;
  std::vector<std::uint64_t> blocks(static_cast<std::size_t>(blockCount), kNotHeld);
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::uint64_t entry = Get64(batBytes.data() + 8 * i);
    unsigned state = entry & 7;
    std::uint64_t at = (entry >> 20) * kMiB;
    bool bitmap = (i + 1) % (chunk + 1) == 0;
    if (bitmap) {
      if (state == kNotPresent) continue;
      if (state != kFullyPresent || !InFile(at, kMiB, fileSize)) {
        Damaged("a sector bitmap of the VHDX image lies off the file");
        return nullptr;
      }
      taken.push_back({at, at + kMiB});
      continue;
    }
    if (state == kNotPresent || state == kUndefined || state == kZero || state == kUnmapped)
      continue;
    if (state != kFullyPresent) {
      Damaged(state == kPartiallyPresent ? "a block of the VHDX image lies partly in a parent it "
                                           "does not have"
                                         : "the VHDX block table holds an entry of no known state");
      return nullptr;
    }
    if (!InFile(at, blockSize, fileSize)) {
      Damaged("the VHDX block table points off the file");
      return nullptr;
    }
    blocks[static_cast<std::size_t>(i - i / (chunk + 1))] = at;
    taken.push_back({at, at + blockSize});
  }
  // No block lies over the image's own metadata or over another block: a
  // write to one place of the disk never reaches anything else.
  std::sort(taken.begin(), taken.end(),
            [](const Extent& a, const Extent& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < taken.size(); ++i) {
    if (taken[i].start < taken[i - 1].end) {
      Damaged(
          "the VHDX block table points over the image's own tables or gives one place to "
          "two blocks");
      return nullptr;
    }
  }
  return std::make_unique<VhdxDisk>(std::move(image), size, blockSize, std::move(blocks),
                                    std::move(header), current, logPending);
}

}  // namespace

const Layout& VhdxLayout() {
  static const Layout layout{
      .name = "VHDX", .extensions = "VHDX", .Recognise = Recognise, .Open = Open, .madeOver = true};
  return layout;
}

}  // namespace host::disks

// An ImageDisk file: a line of text ended by 0x1A, then each track as it
// was read: its mode, cylinder, head, count of sectors and size code, the
// number of each sector (and, if flagged, the cylinder and head each sector
// claims, and each sector's own size), then one record per sector: stored
// whole, stored as one byte repeated, or not read at all.
#include "platform/disks/imd.h"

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

constexpr unsigned char kCommentEnd = 0x1A;
constexpr unsigned kHasCylinderMap = 0x80, kHasHeadMap = 0x40;
constexpr unsigned kSizeTable = 0xFF;
// The largest header is read through at once: the comment is looked for in
// the first part of the file only.
constexpr std::size_t kCommentMost = 64 * 1024;

// One sector of the floppy: how its record holds it.
struct Sector {
  enum Kind { kMissing, kWhole, kRepeated } kind = kMissing;
  bool trackWhole = false;       // no sector of its track is missing
  bool trackOdd = false;         // its track holds sectors of another size or number
  std::uint64_t fileOffset = 0;  // the bytes stored whole
  unsigned char fill = 0;        // the byte repeated
};

class ImdDisk final : public BlockMapDisk<ImdDisk> {
 public:
  ImdDisk(std::shared_ptr<ImageFile> image, std::vector<Sector> sectors, std::uint32_t sectorSize,
          std::string odd)
      : BlockMapDisk(std::move(image), static_cast<std::uint64_t>(sectors.size()) * sectorSize),
        sectors_(std::move(sectors)),
        sectorSize_(sectorSize),
        odd_(std::move(odd)) {}

 private:
  friend BlockMapDisk;

  // A whole sector's bytes where its record holds them (checked against the
  // file when it was opened), a repeated one as its byte.
  Piece PieceAt(std::uint64_t offset) const {
    const Sector& sector = sectors_[offset / sectorSize_];
    std::uint64_t length = sectorSize_ - offset % sectorSize_;
    if (sector.kind == Sector::kRepeated)
      return {length, 0, "the sector is stored compressed in the ImageDisk file", sector.fill};
    if (sector.kind == Sector::kMissing)
      return {
          length, 0, "the sector is missing from the ImageDisk file", 0,
          sector.trackOdd ? odd_.c_str() : "a sector of it was never read onto the ImageDisk file"};
    Piece piece{length, sector.fileOffset + offset % sectorSize_};
    if (sector.trackOdd) {
      piece.notWritten = "its track holds sectors of another size or number than the floppy's";
    } else if (!sector.trackWhole) {
      piece.notWritten = "a sector of its track is missing from the ImageDisk file";
    }
    return piece;
  }

  std::vector<Sector> sectors_;  // in the order of the disk
  std::uint32_t sectorSize_;
  std::string odd_;  // what a read of a place missing on an odd track says
};

bool Recognise(ImageFile& image) {
  char magic[4];
  return image.Size() >= 4 && image.Read(0, magic, 4) && std::memcmp(magic, "IMD ", 4) == 0;
}

// Reads the file's records in turn, each within the file.
class Records {
 public:
  Records(ImageFile& image, std::uint64_t at) : image_(image), at_(at) {}
  bool AtEnd() const { return at_ >= image_.Size(); }
  std::uint64_t At() const { return at_; }
  bool Take(void* bytes, std::uint64_t count) {
    constexpr const char* kCut = "the ImageDisk file is cut short";
    if (bytes == nullptr && !InFile(at_, count, image_.Size())) return Damaged(kCut);
    if (bytes != nullptr && !ReadInFile(image_, at_, bytes, static_cast<std::size_t>(count), kCut))
      return false;
    at_ += count;
    return true;
  }

 private:
  ImageFile& image_;
  std::uint64_t at_;
};

std::unique_ptr<Disk> Open(std::shared_ptr<ImageFile> image, const OpenBeside&) {
  std::vector<char> start(
      static_cast<std::size_t>(std::min<std::uint64_t>(image->Size(), kCommentMost)));
  if (!image->Read(0, start.data(), start.size())) return nullptr;
  auto end = std::find(start.begin(), start.end(), static_cast<char>(kCommentEnd));
  if (start.size() < 4 || std::memcmp(start.data(), "IMD ", 4) != 0 || end == start.end()) {
    Damaged("the ImageDisk file's header has no end");
    return nullptr;
  }
  Records records(*image, static_cast<std::uint64_t>(end - start.begin()) + 1);
  // Every sector's place on its track and its record, in the file's order.
  std::vector<FloppySector> places;
  std::vector<Sector> stored;
  std::vector<std::pair<unsigned, unsigned>> tracks;  // (cylinder, head), in the file's order
  while (!records.AtEnd()) {
    unsigned char fields[5];
    if (!records.Take(fields, sizeof fields)) return nullptr;
    unsigned mode = fields[0], cylinder = fields[1], head = fields[2] & 0x3F;
    unsigned count = fields[3], sizeCode = fields[4];
    if (mode > 5 || head > 1 || (sizeCode > 6 && sizeCode != kSizeTable)) {
      Damaged("a track of the ImageDisk file has fields out of range");
      return nullptr;
    }
    if (std::find(tracks.begin(), tracks.end(), std::make_pair(cylinder, head)) != tracks.end()) {
      Damaged("the ImageDisk file holds one track twice");
      return nullptr;
    }
    tracks.emplace_back(cylinder, head);
    unsigned char numbers[256], sizes[512];
    if (!records.Take(numbers, count) ||
        ((fields[2] & kHasCylinderMap) != 0 && !records.Take(nullptr, count)) ||
        ((fields[2] & kHasHeadMap) != 0 && !records.Take(nullptr, count)) ||
        (sizeCode == kSizeTable && !records.Take(sizes, 2 * count)))
      return nullptr;
    for (unsigned i = 0; i < count; ++i) {
      std::uint32_t size = sizeCode == kSizeTable ? Get16(sizes + 2 * i) : 128u << sizeCode;
      unsigned char type = 0;
      if (size == 0 || !records.Take(&type, 1)) {
        if (size == 0) Damaged("a sector of the ImageDisk file has no size");
        return nullptr;
      }
      if (std::find(numbers, numbers + i, numbers[i]) != numbers + i) {
        Damaged("a track of the ImageDisk file holds one sector twice");
        return nullptr;
      }
      Sector sector;
      if (type > 8) {
        Damaged("a sector of the ImageDisk file has a record of an unknown kind");
        return nullptr;
      }
      if (type != 0 && type % 2 == 1) {
        sector.kind = Sector::kWhole;
        sector.fileOffset = records.At();
        if (!records.Take(nullptr, size)) return nullptr;
      } else if (type != 0) {
        sector.kind = Sector::kRepeated;
        if (!records.Take(&sector.fill, 1)) return nullptr;
      }
      places.push_back({cylinder, head, numbers[i], size});
      stored.push_back(sector);
    }
  }
  FloppyShape shape;
  if (!shape.Take(places, "ImageDisk")) return nullptr;
  // Each sector in its place; a place no record fills stays missing.
  std::vector<Sector> sectors(
      static_cast<std::size_t>(shape.Size() / std::max(shape.SectorSize(), 1u)));
  std::vector<bool> odd(static_cast<std::size_t>(
      sectors.size() / std::max<std::uint64_t>(shape.SectorsPerTrack(), 1)));
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (shape.Fits(places[i])) {
      sectors[shape.IndexOf(places[i])] = stored[i];
    } else {
      odd[shape.TrackOf(places[i])] = true;
    }
  }
  // A track is written only where every sector of it is stored, and it
  // holds none that has no place on the disk.
  for (std::size_t track = 0; track < odd.size(); ++track) {
    auto from = sectors.begin() + static_cast<std::ptrdiff_t>(track * shape.SectorsPerTrack());
    auto to = from + static_cast<std::ptrdiff_t>(shape.SectorsPerTrack());
    bool whole = std::none_of(from, to, [](const Sector& s) { return s.kind == Sector::kMissing; });
    for (auto at = from; at != to; ++at) {
      at->trackWhole = whole;
      at->trackOdd = odd[track];
    }
  }
  return std::make_unique<ImdDisk>(
      std::move(image), std::move(sectors), shape.SectorSize(),
      "a track of it holds sectors of another size or number, and " + shape.WhatIsRead());
}

}  // namespace

const Layout& ImdLayout() {
  static const Layout layout{"ImageDisk", "IMD", Recognise, Open};
  return layout;
}

}  // namespace host::disks

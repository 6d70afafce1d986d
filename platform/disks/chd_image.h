// What the CHD layout's two readers share: the image's header and
// metadata, the tracks of a CD as its metadata lists them, and the whole of
// its hunks as one disk.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disks/disk.h"
#include "platform/disks/image_tables.h"

namespace host::disks::chd {

inline constexpr const char* kOnlyRead =
    "its sectors are stored compressed in the CHD image, which is only read";

struct Header {
  std::array<std::uint32_t, 4> codecs{};
  std::uint64_t logical = 0, mapAt = 0, metadataAt = 0;
  std::uint32_t hunkBytes = 0, unitBytes = 0;
  std::uint64_t hunkCount = 0;
  bool hasParent = false;
  std::array<unsigned char, 20> rawSha1{};  // of the disk's bytes; all zero where none is kept
};

// A track of a CD, as the image's metadata lists it.
struct Track {
  unsigned number = 0;
  std::string type;                // "MODE1", "MODE1_RAW", "AUDIO", ...
  std::uint64_t frames = 0;        // in the image, its stored pregap included
  std::uint64_t storedPregap = 0;  // frames before its first sector
  std::uint64_t pregap = 0;        // frames on the disc before its first sector, stored or not
  std::uint64_t postgap = 0;       // frames on the disc after its last, never stored
};

// The track a CD's metadata text ("TRACK:1 TYPE:MODE1 ...") describes;
// false where it does not say its type and length.
bool ReadTrack(const std::string& text, Track& track);

// What an image's header and metadata say it holds.
struct Contents {
  Header header;
  Metadata tables;
  std::vector<Track> tracks;
  std::string notDisk;  // what it holds that is read neither as a disk nor as a CD
  bool cd = false;
};

bool Recognise(ImageFile& image);
// The header and the metadata, checked; false, with the error set.
bool ReadContents(ImageFile& image, Contents& contents);
// The whole of the image's hunks, every one checked to lie in the file, as
// one disk that is only read; null, with the error set.
std::unique_ptr<Disk> OpenHunks(std::shared_ptr<ImageFile> image, Contents& contents);

}  // namespace host::disks::chd

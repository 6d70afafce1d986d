// CHD images (compressed hunks of data, version 5) of hard disks and CDs:
// the disk's hunks as the image's codecs stored them, read only.
#pragma once

#include <vector>

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& ChdLayout();

// Whether the image is a CHD image of a CD, by its header and metadata.
bool HoldsChdCd(ImageFile& image);

// A data track of a CD in a CHD image: its number, where its sectors lie
// in the image's frames, and the disc's sector of its first.
struct ChdCdTrack {
  unsigned number = 0;
  std::uint64_t firstFrame = 0, sectors = 0;
  std::uint32_t dataAt = 0;  // where the user data start in each frame
  std::uint64_t discStart = 0;
};

inline constexpr const char* kNoDataTrack =
    "its CHD image of a CD holds no data track that is read here";

// The data tracks of a CD in a CHD image, in order; false, with the error
// set, where its header or metadata fail their checks.
bool ChdCdDataTracks(ImageFile& image, std::vector<ChdCdTrack>& tracks);

// The user data of one of them, as its 2,048-byte sectors one after
// another, read only; null, with the error set, where the image's tables
// fail their checks.
std::unique_ptr<Disk> OpenChdCdTrack(std::shared_ptr<ImageFile> image, const ChdCdTrack& track);

// The user data of the first data track of a CD in a CHD image, as its
// 2,048-byte sectors one after another, read only; null, with the error
// set, where the image's tables fail their checks or it holds no such track.
std::unique_ptr<Disk> OpenChdCd(std::shared_ptr<ImageFile> image);

}  // namespace host::disks

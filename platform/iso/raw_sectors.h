// CD images kept as the disc's raw sectors (BIN, CloneCD's IMG, MDF, and
// Nero's NRG): 2352 bytes a sector (2448 with the subchannel's data after
// each), of which 2048 are the data that an ISO image holds.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/drive/drive.h"

namespace host {

// Where an image's data track lies: the offset of its first sector, the
// length of a sector, where the 2048 bytes of user data start in each, and
// how many sectors it holds (0: all to the file's end).
struct DataTrack {
  std::uint64_t start = 0;
  std::uint32_t sector = 2048;
  std::uint32_t data = 0;
  std::uint64_t sectors = 0;
};

// Whether file holds an ISO 9660 volume in a data track of one of the forms
// CD images take: 2048-byte sectors (an ISO file, or Nero's after its
// pregap), or raw 2352-byte (or 2448-byte) sectors in mode 1 or mode 2 form 1, found by the
// sync pattern and header of the sector of the first volume descriptor.
bool FindDataTrack(File& file, DataTrack& track);

// The user data of each sector of the track, as one read-only file of
// 2048-byte sectors.
std::unique_ptr<File> TrackData(std::unique_ptr<File> file, const DataTrack& track);

}  // namespace host

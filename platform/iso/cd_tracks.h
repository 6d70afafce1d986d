// A CD of several data tracks (a cue sheet's, a CHD image's), each an ISO
// 9660 volume of its own: shown as a directory TRACK01, TRACK02... for each,
// or as the one volume itself where it has one data track.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/drive/drive.h"

namespace host {

struct CdTrack {
  unsigned number = 0;
  // The track's user data as 2048-byte sectors, opened each time the track
  // is entered; null, with the error set, where it cannot be.
  std::function<std::unique_ptr<File>()> open;
  std::uint64_t discStart = 0;  // the disc's sector of its first
};

// The root of the CD's data tracks; null, with the error set, where the
// one track cannot be entered. none: the line where there is no data track.
std::unique_ptr<Directory> EnterCdTracks(std::vector<CdTrack> tracks, const std::string& none);

}  // namespace host

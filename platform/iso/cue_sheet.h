// Cue sheets (.CUE): the text that says which files hold a CD's tracks, of
// what mode each is, and where each begins in its file, in minutes, seconds
// and frames of 75 a second. The sheet is read here; the files it names are
// opened by whoever holds its directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drive/drive.h"
#include "platform/iso/raw_sectors.h"

namespace host {

// A track as the sheet lists it.
struct CueTrack {
  unsigned number = 0;
  std::size_t file = 0;      // of the sheet's files
  std::string mode;          // "MODE1/2352", "AUDIO", ...
  std::uint32_t sector = 0;  // bytes a sector, as its file keeps them
  std::uint32_t data = 0;    // where the 2048 bytes of user data start in each
  bool holdsData = false;    // a data track whose user data are read here
  std::uint64_t first = 0;   // its first index in the file, in frames
  std::uint64_t start = 0;   // its INDEX 01 in the file, in frames
  std::uint64_t pregap = 0;  // the frames of a PREGAP, which no file holds
};

struct CueSheet {
  std::vector<std::string> files;  // as named, in order
  std::vector<CueTrack> tracks;    // in order
};

// The sheet that text holds; false, with why (words for a line), where it
// is none or breaks the rules of one.
bool ReadCueSheet(std::string_view text, CueSheet& sheet, std::string& why);

// Whether file holds a cue sheet: short text whose commands are a sheet's,
// naming a file and a track.
bool HoldsCueSheet(File& file);

// The text of a cue sheet file, read whole; false, with the error set.
bool ReadCueText(File& file, std::string& text);

// A data track of a sheet, placed in its file and on the disc.
struct PlacedTrack {
  unsigned number = 0;
  std::size_t file = 0;
  DataTrack track;              // where its sectors lie in its file
  std::uint64_t discStart = 0;  // the disc's sector of its INDEX 01
};

// Where each data track's sectors lie, given the length of each of the
// sheet's files (0 for one that could not be opened).
std::vector<PlacedTrack> PlaceTracks(const CueSheet& sheet,
                                     const std::vector<std::uint64_t>& fileLengths);

}  // namespace host

// Archives split into volumes that lie together in one directory: a set is
// one archive whose bytes are its volumes' bytes one after the other, shown
// once under the name of its first volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/archives/archive_drive.h"
#include "platform/drive/drive.h"

namespace host {

// One set found in a listing.
struct VolumeSet {
  std::string archiveName;           // the name the joined bytes go by ("G.7z" of "G.7z.001")
  std::vector<std::size_t> volumes;  // the listing's entries, in the set's order
  // What of the set is missing, as a line says it; empty if the set is
  // whole as far as its names tell.
  std::string missing;
  // Whether each volume bears its format's marks, so that its contents
  // tell whether it is one (ARJ's, a split ZIP's first); a byte split's
  // later volumes bear none.
  bool volumesMarked = false;
};

// The sets among listing's files: byte splits NAME.EXT.001, NAME.EXT.002…
// whose NAME.EXT archiveName tells may be an archive, and split ZIP
// archives NAME.Z01, NAME.Z02…, NAME.ZIP (Info-ZIP's zip -s).
std::vector<VolumeSet> FindVolumeSets(const std::vector<Entry>& listing,
                                      const std::function<bool(const std::string&)>& archiveName);

// What is out of place in a byte split whose volumes, looked at, are
// volumes, as a line says it; empty if nothing is.
std::string OutOfPlace(const std::vector<Entry>& volumes);

// The volumes, open for reading, read as one file; writes are refused, as
// no volume is written through it. Null, with the error set, if a volume's
// length cannot be had.
std::unique_ptr<File> JoinVolumes(std::vector<std::unique_ptr<File>> volumes);

// The volumes, entries of dir (listed: as a listing gave them), opened for
// reading and joined, with where each starts in starts; null, with the
// error set, if one cannot be opened.
std::unique_ptr<File> OpenVolumes(Directory& dir, const std::vector<Entry>& volumes, bool listed,
                                  std::vector<std::uint64_t>* starts = nullptr);

}  // namespace host

// The images made over a base image (its overlays, and theirs) that a walk
// finds on the drive, and the base's disk kept from any write that would
// change one of them otherwise than the base: a child that holds its own
// copy of a sector of the base's directories or FATs would then see a
// volume that no longer holds together. What the run writes into such a
// base is kept as it was, so that its overlays are examined as they were
// when the run began, before or after the base.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/disks/disk.h"

namespace host {
class Directory;
struct Entry;
}  // namespace host

namespace host::disks {

// Where a base image lies: the entry named name (the drive's own name) of
// places.front(), and the directories where its overlays are looked for,
// that one and then each one above it on its drive (from which an image
// names its parent by a path that leads down to it).
struct BasePlace {
  std::vector<std::shared_ptr<Directory>> places;
  std::string name;
};

// The disk of the base image held in file, opened by layout, which writes
// only where every overlay found from place (looked for once, before the
// first write) reads the bytes from it; where one holds any of them itself,
// or names the base but cannot be read, Owns says no and names it.
std::unique_ptr<Disk> OpenKept(const Layout& layout, std::shared_ptr<ImageFile> file,
                               const OpenBeside& beside, std::shared_ptr<const BasePlace> place);

// The file of a parent that an image names, the entry of its directory in:
// where this run wrote that file as a base with overlays, as it was before.
std::shared_ptr<ImageFile> AsAtStart(const Directory& in, const Entry& entry,
                                     std::shared_ptr<ImageFile> file);

// Ends the run: what it kept of the bases it wrote goes.
void ForgetWrittenBases();

}  // namespace host::disks

// The images made over a base image (its overlays, and theirs) that a walk
// finds on the drive, and the base's disk kept from any write that would
// change one of them otherwise than the base: a child that holds its own
// copy of a sector of the base's directories or FATs would then see a
// volume that no longer holds together.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/disks/disk.h"

namespace host {
class Directory;
}  // namespace host

namespace host::disks {

// An image made over the base, found where a walk sees it.
struct Overlay {
  std::string name;            // as a line names it: "CHILD.QCOW2", "..\CHILD.QCOW2"
  std::unique_ptr<Disk> disk;  // null where it names the base but cannot be read
};

// The overlays of the image that the file base holds, each read through it.
using FindOverlays = std::function<std::vector<Overlay>(std::shared_ptr<ImageFile> base)>;

// The overlays of the entry named name (the drive's own name) of the first
// of places, found among the images of places: that directory, then each
// one above it on its drive, the directories from which an image names its
// parent by a path that leads down to it.
FindOverlays OverlaysIn(std::vector<std::shared_ptr<Directory>> places, std::string name);

// The disk of the base image held in file, which writes only where every
// overlay that find gives (asked once, before the first write) reads the
// bytes from it; where one holds any of them itself, or cannot be read,
// Owns says no and names it.
std::unique_ptr<Disk> KeptForOverlays(std::unique_ptr<Disk> base, std::shared_ptr<ImageFile> file,
                                      FindOverlays find);

}  // namespace host::disks

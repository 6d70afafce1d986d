// Opening an image file or block device of the host so that nothing else
// writes it while this run may: the image's owner may write it, no other
// program holds a lock on it, and no mount or loop device serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/disks/disk.h"

namespace host::disks {

struct OpenedHostImage {
  std::shared_ptr<ImageFile> file;
  bool device = false;         // a block device, not an image file
  bool writable = false;       // opened for writing
  std::string readOnly;        // else why not, for the line of a remedy that fails
  std::uint64_t deviceId = 0;  // which file this is: its device and inode
  std::uint64_t inode = 0;
  int logicalSector = 0;  // a block device's own sector size, or 0
};

// Opens path for writing only when nothing else may hold it; else for
// reading, and image.readOnly says why. With reportOnly it is opened for
// reading alone, locked only against writers, and a block device is not
// claimed exclusively. False, with the error set, if it cannot be opened or
// another program holds it.
bool OpenHostImage(const std::string& path, bool reportOnly, OpenedHostImage& image);

}  // namespace host::disks

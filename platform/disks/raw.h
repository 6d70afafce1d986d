// A raw image: the disk is the file itself, byte for byte. It takes any
// file, so it stands last in the table of layouts.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& RawLayout();

// The disk that image is as it lies (also a fixed VHD's disk, which is its
// file but the footer): its first size bytes.
std::unique_ptr<Disk> RawDisk(std::shared_ptr<ImageFile> image, std::uint64_t size);

}  // namespace host::disks

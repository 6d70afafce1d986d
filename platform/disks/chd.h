// CHD images (compressed hunks of data, version 5) of hard disks and CDs:
// the disk's hunks as the image's codecs stored them, read only.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& ChdLayout();

// Whether the image is a CHD image of a CD, by its header and metadata.
bool HoldsChdCd(ImageFile& image);

// The user data of the first data track of a CD in a CHD image, as its
// 2,048-byte sectors one after another, read only; null, with the error
// set, where the image's tables fail their checks or it holds no such track.
std::unique_ptr<Disk> OpenChdCd(std::shared_ptr<ImageFile> image);

}  // namespace host::disks

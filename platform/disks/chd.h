// CHD images (compressed hunks of data, version 5) of hard disks: the disk's
// hunks as the image's codecs stored them, read only.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& ChdLayout();

}  // namespace host::disks

// VHD images: fixed (the disk, then a footer) and dynamic (a block
// allocation table, each block a sector bitmap and its sectors), read and
// checked when the image is opened.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& VhdLayout();

}  // namespace host::disks

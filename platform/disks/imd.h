// ImageDisk (.IMD) floppy images: the floppy's sectors in their logical
// order, by track and then by sector number.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& ImdLayout();

}  // namespace host::disks

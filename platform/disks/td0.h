// TeleDisk (.TD0) floppy images: the floppy's sectors in their logical
// order, by track and then by sector number, read only.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& Td0Layout();

}  // namespace host::disks

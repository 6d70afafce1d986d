// Hyper-V's VHDX images, fixed and dynamic: the disk through the block
// allocation table, found by the headers and region table that pass their
// checksums.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& VhdxLayout();

}  // namespace host::disks

// VirtualBox's VDI images, fixed and dynamic: the disk through the image's
// block map.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& VdiLayout();

}  // namespace host::disks

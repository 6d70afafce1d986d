// VMware's VMDK images: a monolithic sparse file (grain directory and grain
// tables), a streamOptimized one (compressed grains, only read), or a
// descriptor that names flat or sparse extents beside it; a parent image
// beneath, its CID checked. Writes go only into the grains the image holds.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& VmdkLayout();

}  // namespace host::disks

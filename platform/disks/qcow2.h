// QEMU's qcow2 images, versions 2 and 3: the disk through the L1 and L2
// tables, a backing image beneath, compressed clusters read, and writes
// only into the clusters the image owns alone.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& Qcow2Layout();

}  // namespace host::disks

// CopyQM (.CQM) floppy images: the floppy's sectors in order, read only.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& CqmLayout();

}  // namespace host::disks

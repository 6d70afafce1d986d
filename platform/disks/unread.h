// Image formats that are known by their marks but not read here (QED,
// Parallels, HFE, SuperCard Pro): an image of one is named with its
// format, never taken for a raw disk or passed over as a plain file.
#pragma once

#include "platform/disks/disk.h"

namespace host::disks {

const Layout& QedLayout();
const Layout& ParallelsLayout();
const Layout& HfeLayout();
const Layout& ScpLayout();

}  // namespace host::disks

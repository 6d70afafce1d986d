// The LZH format of LHarc and LHA: header levels 0 to 3, the methods that
// liblhasa decodes (-lh0- to -lh7- but -lh2- and -lh3-, -lzs-, -lz4-, -lz5-,
// and -lhx-, -pm0- to -pm2-), directories as -lhd- members, and archives
// behind a self-extractor's program. A member is written anew stored, as
// -lh0-, in a header of its own level. Part of the platform's insides, for
// the archive kind.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives {

const Format& LzhFormat();

}  // namespace host::archives

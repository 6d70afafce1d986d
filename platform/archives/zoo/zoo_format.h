// The ZOO format: the archive's header and its chain of directory entries
// (deleted ones passed over, long names and directories where an entry
// holds them), its members unpacked (methods 0 stored, 1 LZW and 2 lh5) and
// checked by their CRC-16s, and the archive written anew with one member
// stored (method 0) or renamed: every other entry and its data byte for
// byte, the places in the chain that lie past the changed data moved by as
// much as it grew or shrank. Part of the platform's insides, one line of the
// table of archive formats.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives {

const Format& ZooFormat();

}  // namespace host::archives

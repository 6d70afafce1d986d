// The volumes of a RAR set joined, checked by their headers before
// libarchive reads them as one stream. Part of the libarchive formats'
// insides.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives {

// Whether the volumes that bytes join (or bytes alone, one volume) follow
// each other as their headers say: a RAR 5 volume's number is its place in
// the set, a RAR 4 set's first volume alone is flagged first, and the last
// volume's end header says that none follows it. False, with ErrorDamaged
// and why, if not; headers it cannot walk are left to libarchive to judge.
bool RarVolumesInOrder(Bytes& bytes);

}  // namespace host::archives

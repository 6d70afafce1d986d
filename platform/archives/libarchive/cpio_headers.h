// The lengths a cpio archive's headers give, read before libarchive sees the
// archive: libarchive sets aside room for a member's name, and a symbolic
// link's target, as long as its header says, before it reads them.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives {

// Whether every header of the cpio archive (new ASCII, with or without its
// checksum, and portable ASCII) gives a name, and a symbolic link a target,
// that the archive can hold and that is no longer than a name can be. Bytes
// that are no header are passed over to the next header's mark, as libarchive
// passes over them; the walk stops at the trailer or at the end. False, with
// the error set, where a length is more.
bool CpioHeadersWithinBound(Bytes& bytes);

}  // namespace host::archives

// The lengths a cpio archive's headers give, read before libarchive sees the
// archive: libarchive sets aside room for a member's name, and a symbolic
// link's target, as long as its header says, before it reads them.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives {

// Whether every header of the cpio archive (new ASCII, with or without its
// checksum, and portable ASCII) gives a name, and a symbolic link a target,
// that the archive can hold and that is no longer than a name can be. The
// walk stops at the trailer, at the end, or at the first header it does not
// read, which libarchive then reports as it finds it. False, with the error
// set, where a length is more.
bool CpioHeadersWithinBound(Bytes& bytes);

}  // namespace host::archives

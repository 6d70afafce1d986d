// The lengths a cpio archive's headers give, read before libarchive sees the
// archive: libarchive sets aside room for a member's name, and a symbolic
// link's target, as long as its header says, before it reads them.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives {

// Whether every header of the cpio archive (new ASCII, with or without its
// checksum, and portable ASCII) gives a name, and a symbolic link a target,
// that the archive can hold and that is no longer than a name can be. Every
// header's mark up to the trailer is checked, since libarchive passes over
// bytes that are no header to the next mark and may so come to any of them. False, with
// the error set, where a length is more.
bool CpioHeadersWithinBound(Bytes& bytes);

}  // namespace host::archives

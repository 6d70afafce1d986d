// The ARC format, and PAK's, which extends it: an archive's headers read and
// checked, its members unpacked (methods 1 to 4, 8 and 9), and the archive
// written anew with one member stored (method 2) or renamed. Part of the
// platform's insides, one line of the table of archive formats.
//
// Whatever follows the archive's end mark (PAK's comments) is kept byte for
// byte by a rewrite, as is every other member.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives {

const Format& ArcFormat();

}  // namespace host::archives

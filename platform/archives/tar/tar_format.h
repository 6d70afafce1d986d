// The TAR format, plain (ustar, GNU and pax): its headers read and checked
// here, and an archive written anew with one member healed or renamed, every
// other member's headers and data byte for byte. Part of the platform's
// insides.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives {

const Format& TarFormat();

}  // namespace host::archives

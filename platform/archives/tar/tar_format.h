// The TAR format, plain (ustar, GNU and pax): its headers read and checked
// here, and an archive written anew with one member healed or renamed, every
// other member's headers and data byte for byte. Part of the platform's
// insides.
#pragma once

#include <cstdint>

#include "platform/archives/archive_format.h"

namespace host::archives {

const Format& TarFormat();

// The DOS date and time that a member changed at seconds after 1970 (UTC)
// shows, in local time as DOS kept it; the nearest DOS can hold outside
// 1980 to 2107.
void DosStampOf(std::int64_t seconds, std::uint16_t& date, std::uint16_t& time);

}  // namespace host::archives

// The LHA methods that liblhasa decodes, for every format that packs its
// members by them (LZH; ZOO's method 2 is -lh5-).
#pragma once

#include <cstdint>

#include "platform/archives/archive_format.h"

namespace host::archives {

// Whether liblhasa decodes method ("-lh5-", the five letters of a header).
bool LhaDecodes(const char* method);

// A member's packed bytes, packed bytes long at data, unpacked by liblhasa's
// decoder of method ("-lh5-") and given to put: false if there is no such
// decoder or put refused, and with failed set (the error too) if the bytes
// could not be read.
bool DecodeLha(const char* method, Bytes& bytes, std::uint64_t data, std::uint64_t packed,
               std::uint64_t size, const Put& put, bool& failed);

}  // namespace host::archives

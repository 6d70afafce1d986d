// ZOO's LZW method (1), read back as its published description gives it.
// Part of the platform's insides, for the archive kind, over the decoders'
// shared interface (packed.h).
//
// Codes are 9 to 13 bits wide, the lowest bit first; 256 clears the table
// and 257 ends the data; new strings take the codes from 258 on, and a code
// grows a bit wide once the table's next free code reaches its width's
// limit. The decoder reads the packed bytes in order and gives exactly size
// bytes to put; its memory is its table, whatever the size. It returns false
// with why set if the packed bytes cannot be what the method makes, or with
// why empty if put refused.
#pragma once

#include <cstdint>
#include <string>

#include "platform/archives/packed.h"

namespace host::zoo {

bool UnpackLzw(archives::Packed& in, std::uint64_t size, const archives::Put& put,
               std::string& why);

}  // namespace host::zoo

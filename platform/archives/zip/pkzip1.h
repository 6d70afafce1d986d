// The compression methods of PKZIP 1.x, read back: shrinking (method 1),
// reducing (methods 2 to 5) and imploding (method 6), as PKWARE's format
// description gives them. Part of the platform's insides, used by the ZIP
// format; each method is a file of its own, over the decoders' shared
// interface (packed.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/archives/packed.h"

namespace host::zip {

using archives::BitReader;
using archives::Output;
using archives::Packed;
using archives::Put;

bool Unshrink(Packed& in, std::uint64_t size, const Put& put, std::string& why);
// factor is 1 to 4: the method less 1.
bool Unreduce(Packed& in, std::uint64_t size, int factor, const Put& put, std::string& why);
// flags: the member's general purpose flags (bit 1: an 8K window; bit 2: a
// literal tree).
bool Explode(Packed& in, std::uint64_t size, std::uint16_t flags, const Put& put, std::string& why);

}  // namespace host::zip

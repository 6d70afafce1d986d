// The compression methods of ARJ, read back, as its published format
// description gives them. Part of the platform's insides, for the archive
// kind, over the decoders' shared interface (packed.h).
//
// The decoder reads the packed bytes in order, never past their end, and
// gives exactly size bytes to put, a piece at a time; the memory it holds is
// its own tables and window, whatever the size, and its time is bounded by
// the packed bytes and size. It returns false with why set if the packed
// bytes cannot be what the method makes (a code past the table, a Huffman
// tree that does not resolve, more or fewer bytes than size), or with why
// empty if put refused.
#pragma once

#include <cstdint>
#include <string>

#include "platform/archives/packed.h"

namespace host::old {

using archives::Packed;
using archives::Put;

// ARJ's methods: 0 stored, 1 to 3 its LZ77 and Huffman coder (one decoder:
// the methods differ only in how hard the packer looks), 4 "fastest" (LZ77
// with fixed codes of its own).
bool UnpackArj(int method, Packed& in, std::uint64_t size, const Put& put, std::string& why);

}  // namespace host::old

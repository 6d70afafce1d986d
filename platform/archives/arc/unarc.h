// The compression methods of ARC (and PAK), read back, as its published
// format description gives them. Part of the platform's insides, for the
// archive kind, over the decoders' shared interface (packed.h).
//
// The decoder reads the packed bytes in order, never past their end, and
// gives exactly size bytes to put, a piece at a time; the memory it holds is
// its own tables, whatever the size, and its time is bounded by the packed
// bytes and size. It returns false with why set if the packed bytes cannot
// be what the method makes (a code past the table, a Huffman tree that does
// not resolve, more or fewer bytes than size), or with why empty if put
// refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/archives/packed.h"

namespace host::old {

using archives::Packed;
using archives::Put;

// ARC's methods: 1 and 2 stored, 3 packed (runs after 0x90), 4 squeezed
// (runs, then Huffman codes from the stored tree), 8 crunched (runs, then LZW
// of 9 to 12 bits with reset), 9 squashed (LZW of 9 to 13 bits). Methods 5
// to 7, the crunching of ARC 4 and early 5.x, are refused as not read.
bool UnpackArc(int method, Packed& in, std::uint64_t size, const Put& put, std::string& why);
// True for the methods UnpackArc reads.
bool ArcMethodRead(int method);

}  // namespace host::old

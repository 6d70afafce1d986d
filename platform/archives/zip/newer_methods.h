// The ZIP methods that later archivers write (7-Zip above all): Deflate64
// (method 9), LZMA (14), Zstandard (93) and XZ (95). Part of the ZIP format.
//
// Each decoder takes the member's packed bytes in order, gives at most size
// unpacked bytes to put, and holds a bounded amount of memory whatever the
// stream declares. It returns false with why set ("its ...") if the packed
// bytes cannot be what the method makes, with the error set and why empty
// if the stream needs more than klaricom allows, or with both empty if put
// refused or the packed bytes could not be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/archives/zip/pkzip1.h"

namespace host::zip {

// The next piece of the packed bytes; false once they end (or fail).
using NextPiece = std::function<bool(const char*& bytes, std::size_t& count)>;

// The most memory a decoder's window or dictionary may take.
constexpr std::uint64_t LargestWindow = 64u << 20;

bool Inflate64(Packed& in, std::uint64_t size, const Put& put, std::string& why);
bool UnpackLzma(const NextPiece& next, std::uint64_t size, const Put& put, std::string& why);
bool UnpackXz(const NextPiece& next, std::uint64_t size, const Put& put, std::string& why);
bool UnpackZstd(const NextPiece& next, std::uint64_t size, const Put& put, std::string& why);

}  // namespace host::zip

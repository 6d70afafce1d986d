// The memory a 7z archive's coders ask for, read before libarchive sees the
// archive: libarchive allocates the LZMA dictionary and the PPMd model that
// the headers declare, with no bound of its own. Part of the libarchive
// formats' insides.
#pragma once

#include <cstdint>

#include "platform/archives/archive_format.h"

namespace host::archives {

// The most one coder may ask for, as the ZIP reader bounds its LZMA window.
constexpr std::uint64_t LargestCoderMemory = std::uint64_t{64} << 20;

// Whether every coder of the 7z archive asks for at most LargestCoderMemory:
// the start header, and the header it points to, read as far as their
// coders (a header packed by LZMA is unpacked here first, its own dictionary
// bounded alike). False, with the error set, where one asks for more or the
// headers do not read.
bool SevenZipCodersWithinBound(Bytes& bytes);

}  // namespace host::archives

// The marks by which the formats read through libarchive are told, each
// with the check its header carries. The one copy of them: the containers
// that tell what a file holds ask them too, at a file's start or behind a
// self-extractor's program. Part of the libarchive formats' insides.
#pragma once

#include <cstdint>

#include "platform/archives/archive_format.h"

namespace host::archives::marks {

// What a mark shows at a place of the bytes.
enum class Mark { None, Whole, Volume };  // Volume: one volume of a multi-volume set

// A 7z signature header whose CRC holds, at at.
Mark SevenZip(Bytes& bytes, std::uint64_t at = 0);
// A RAR 1.5-4 or RAR 5 mark and main header whose CRC holds, at at; its
// volume flag says whether it is one volume of a set.
Mark Rar(Bytes& bytes, std::uint64_t at = 0);
// A cabinet header, at at; one that continues one before it or in one after
// it is a volume.
Mark Cab(Bytes& bytes, std::uint64_t at = 0);
// Where an archive that mark tells whole begins behind the program that
// bytes start with (a self-extractor), within 4 KiB of where the program's
// headers say its image ends; 0 if there is none. first is the mark's
// first byte, which every place is compared with before the mark is asked.
std::uint64_t BehindProgram(Bytes& bytes, unsigned char first, Mark (*mark)(Bytes&, std::uint64_t));

// A cpio header, old binary, portable (odc) or new (newc), its numbers digits.
bool Cpio(Bytes& bytes);
bool Gzip(Bytes& bytes);
bool Bzip2(Bytes& bytes);
bool Xz(Bytes& bytes);
// The streams of compress (.Z), Zstandard and lzip.
bool Compress(Bytes& bytes);
bool Zstd(Bytes& bytes);
bool Lzip(Bytes& bytes);

}  // namespace host::archives::marks

// The marks by which the formats read through libarchive are told, each
// with the check its header carries. Part of the libarchive formats' insides.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives::marks {

// A 7z signature header whose CRC holds.
bool SevenZip(Bytes& bytes);
// A RAR 1.5-4 or RAR 5 mark and main header whose CRC holds, not a volume
// of a set.
bool Rar(Bytes& bytes);
// A cabinet header that neither continues one before it nor one after it.
bool Cab(Bytes& bytes);
// A cpio header, old binary, portable (odc) or new (newc), its numbers digits.
bool Cpio(Bytes& bytes);
bool Gzip(Bytes& bytes);
bool Bzip2(Bytes& bytes);
bool Xz(Bytes& bytes);

}  // namespace host::archives::marks

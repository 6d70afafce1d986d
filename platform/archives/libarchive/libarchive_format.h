// The archive formats read through libarchive and never written here: 7z,
// RAR (1.5 to 5), CAB, cpio, and a TAR inside gzip, bzip2 or xz. Their
// members are listed and unpacked; a remedy of one is refused with the
// reason, and the archive is left as it was. Part of the platform's insides.
//
// libarchive is the first reader of these outside bytes, and not immune to
// them: every pass over an archive is bounded from the callbacks that feed
// it (the bytes it reads, the bytes it unpacks, the time it takes), so that
// no archive can hold the walk.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives {

const Format& SevenZipFormat();
const Format& RarFormat();
const Format& CabFormat();
// The same archives behind a self-extractor's program (an ".EXE"), found
// where the program's headers say its image ends, and read from there.
const Format& SevenZipSfxFormat();
const Format& RarSfxFormat();
const Format& CabSfxFormat();
const Format& CpioFormat();
const Format& GzipTarFormat();
const Format& Bzip2TarFormat();
const Format& XzTarFormat();
const Format& CompressTarFormat();
const Format& ZstdTarFormat();
const Format& LzipTarFormat();

}  // namespace host::archives

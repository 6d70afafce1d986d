// The containers that klaricom recognises by their contents but does not
// open: other archivers' archives, compressed files, volumes of multi-volume
// sets, and programs with such an archive behind them (self-extractors).
// Part of the platform's insides.
//
// Such a file is shown as a directory whose entering fails with a line that
// names what it is, so that the files in it are never passed over unsaid.
// A format that klaricom reads tells what of it its reader does not open
// (a volume of a set, alone) through its own row of the archive formats'
// table; a format that it does not read is one row of the table in
// container_formats.cpp, which a reader of that format replaces.
#pragma once

#include <string>
#include <string_view>

#include "platform/drive/drive.h"

namespace host {

// Whether a name whose extension is extension (upper-case, without the dot,
// one to three characters) may be such a container; asked of every file of
// every listing, so it only compares.
bool MayBeUnopened(std::string_view extension);

// What file, whose name has that extension, holds among those containers
// ("an ARJ archive", "one volume of a multi-volume RAR archive", "a
// self-extracting LZH archive" for an ".EXE"), or empty if none: its
// contents decide, by each format's magic bytes and header checks.
std::string UnopenedContainer(File& file, std::string_view extension);

}  // namespace host

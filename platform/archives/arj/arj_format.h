// The ARJ format: an archive's main header and file headers read and checked
// by their CRC-32s, its members unpacked (methods 0 to 4), and the archive
// written anew with one member stored (method 0) or renamed. Part of the
// platform's insides, one line of the table of archive formats.
//
// An archive at a file's start is found by its main header's id and
// fields, so that one whose main header fails its CRC is told as damaged;
// one behind a program (a self-extractor) by its main header's id and CRC; the program, the
// archive's comments, every other header and whatever follows the end of the archive are kept byte
// for byte by a rewrite. One volume of a multi-volume set is not taken for an archive that can be
// opened.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives {

const Format& ArjFormat();

}  // namespace host::archives

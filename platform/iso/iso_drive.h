// The CD image kind: an ISO 9660 volume, entered from its file's entry in a
// directory of any kind (containers.h), as a read-only directory tree.
// Part of the platform's insides.
//
// Names are the primary volume descriptor's, without their ";1" version
// suffix; entries come in the order they lie. Every extent is checked to lie
// inside the image (an entry whose extent does not fails alone), and a
// directory that leads back to one above it is not entered. A file that Rock
// Ridge marks as compressed by zisofs is unpacked as it is read. Nothing is
// ever written: a remedy fails with "the drive is read-only".
#pragma once

#include <cstdint>
#include <memory>

#include "platform/drive/drive.h"

namespace host {

// Whether file holds an ISO 9660 volume (its primary volume descriptor where
// the format puts it), or is a cue sheet that says which files hold a CD.
bool HoldsCdImage(File& file);

// The root of the volume that file (opened for reading) holds. Null, with
// the error set, if the volume fails its checks. discStart: the disc's
// sector where the track that file holds begins, for a volume whose
// addresses count from the disc's start.
std::unique_ptr<Directory> EnterCdImage(std::unique_ptr<File> file, std::uint64_t discStart = 0);

}  // namespace host

// The FAT kind: a FAT12, FAT16 or FAT32 volume in a disk image or on a block
// device as a drive, read and repaired in place through the volume (fat.h).
// Part of the platform's insides.
//
// Entries are the volume's own 8.3 entries in the order they lie; an entry's
// identity is the entry itself, where it lies. A file is written only through
// a chain that fits its size and is its own alone, and never grows.
#pragma once

#include <memory>
#include <string>

#include "platform/disks/disk.h"
#include "platform/disks/overlays.h"
#include "platform/drive/drive.h"

namespace host {

// The volume in image (0: the whole image or its first FAT partition, else
// its partition numbered so, as Linux numbers them) as drive letter, or null
// with the error set.
std::unique_ptr<Drive> OpenFatDrive(char letter, const std::string& image, unsigned partition,
                                    bool reportOnly);

// Whether file's first sector is a FAT boot sector or a partition table.
bool HoldsDiskImage(File& file);

// A disk image found in a walk, as a directory: file is the image. A host
// file (ReopenPath) is opened again by its path, with the locks and checks of
// an image drive; any other (an archive's member) is read and written through
// file itself, for writing where it was opened so (writable; else readOnly
// says why). A volume of its own is that volume's root; a partitioned disk
// shows one directory PARTn for each of its FAT partitions, numbered as
// --drive PATH@N numbers them, and where its tables are cut, one more that
// cannot be entered and says why. With reportOnly it is only read. Null, with
// the error set, if it cannot be walked.
// The parent of a layered image is opened through beside, on the drive
// where the image was found; where base says where the image lies, a
// write goes only where every image found there made over it reads the
// bytes from it.
std::unique_ptr<Directory> EnterDiskImage(std::unique_ptr<File> file, bool writable,
                                          const std::string& readOnly, bool reportOnly,
                                          const disks::OpenBeside& beside = {},
                                          std::shared_ptr<const disks::BasePlace> base = nullptr);

}  // namespace host

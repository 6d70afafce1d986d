// What the FAT kind gives the directories of disk images found in a walk.
// Part of the platform's insides.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/drive/drive.h"
#include "platform/fat/fat.h"

namespace host {

// The root directory of a volume of an image found in a walk; the volume
// lives as long as its directories and files.
std::unique_ptr<Directory> HeldVolumeRoot(std::shared_ptr<FatVolume> volume);

// The letter of the drive that this image (its device and inode) is in this
// run, or 0.
char MappedAs(std::uint64_t device, std::uint64_t inode);

}  // namespace host

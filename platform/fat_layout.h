// What fat_volume.cpp, partitions.cpp and vhd.cpp share: the bytes of the
// image file and of the disk it holds, and where on that disk a volume
// lies. Part of the platform's insides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fat.h"

namespace host {

inline std::uint32_t Get16(const unsigned char* p) {
  return p[0] | (p[1] << 8);
}
inline std::uint32_t Get32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t Get64(const unsigned char* p) {
  return Get32(p) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

// Moves bytes of the image file itself, at file offset.
bool FileIo(const FatVolume& volume, std::uint64_t at, char* bytes, std::size_t count, bool write);

// Moves bytes of the disk the image holds, at disk offset.
bool DiskIo(const FatVolume& volume, std::uint64_t offset, char* bytes, std::size_t count,
            bool write);

// Whether the file is a VHD, and if so the disk it holds: 0 for no VHD, 1
// for one read (volume.imageSize its disk's size), -1 for a damaged one.
int ReadVhd(FatVolume& volume, std::uint64_t fileSize);

// Reads bytes of the disk before the volume's extent is known.
bool ReadRaw(const FatVolume& volume, std::uint64_t offset, void* bytes, std::size_t count);

// Reads the boot sector at base, for a volume that may reach up to limit;
// false, with problem, if it is no FAT boot sector or its volume does not
// fit the image.
bool ReadBootSector(FatVolume& volume, std::uint64_t base, std::uint64_t limit,
                    std::string& problem);

// Finds the volume in an image whose size is known: the image's own, or its
// partition as the partition tables say.
bool FindVolume(FatVolume& volume, unsigned partition, int logicalSector);

}  // namespace host

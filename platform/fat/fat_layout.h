// What the files of the FAT volume share: the one checked place through
// which its bytes move, and the FAT's values. Part of the platform's insides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/little_endian.h"
#include "platform/fat/fat.h"

namespace host {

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

// Sets the error "the volume is damaged: what"; false.
bool Damaged(const std::string& what);
inline constexpr const char* VolumeDamaged = "the volume is damaged";

// Whether count bytes at offset lie inside the volume's extent.
bool InExtent(const FatVolume& volume, std::uint64_t offset, std::size_t count);

// The one place through which every byte of the volume is read or written:
// nothing outside the extent, whatever the caller computed.
bool ReadAt(const FatVolume& volume, std::uint64_t offset, void* bytes, std::size_t count);
bool WriteAt(const FatVolume& volume, std::uint64_t offset, const void* bytes, std::size_t count);

// What was written reaches the image's disk, or the file that holds it.
bool Sync(const FatVolume& volume);

// Whether the disk owns these bytes of the volume in place, so that a remedy
// may write them; if not, the error says why, and false.
bool DiskOwns(const FatVolume& volume, std::uint64_t offset, std::uint64_t count);

// The FAT's values: the smallest that ends a chain, and the link out of a
// cluster as the first FAT holds it in memory.
std::uint32_t EndOfChain(const FatVolume& volume);
std::uint32_t FatNext(const FatVolume& volume, std::uint32_t cluster);

// Whether a cluster number names one of the volume's clusters.
bool InRange(const FatVolume& volume, std::uint32_t cluster);

}  // namespace host

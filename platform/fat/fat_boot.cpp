// A FAT volume's boot sector, and FAT32's free-cluster note: what the
// volume is and where its parts lie, checked against the extent it has.
#include <algorithm>
#include <string>

#include "platform/base/errors.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_layout.h"

namespace host {

namespace {

// FAT32's free-cluster note is used only where it is one: its three
// signatures right, in the reserved sectors, and not the backup boot sector.
void FindFsInfo(FatVolume& volume, std::uint64_t base, const unsigned char* boot,
                std::uint32_t reserved) {
  volume.fsInfoOffset = 0;
  std::uint32_t sector = Get16(boot + 48);
  std::uint32_t backup = Get16(boot + 50);
  if (sector == 0 || sector >= reserved || sector == backup) return;
  std::uint64_t offset = base + static_cast<std::uint64_t>(sector) * volume.bytesPerSector;
  unsigned char info[512];
  if (!InExtent(volume, offset, sizeof info) || !ReadRaw(volume, offset, info, sizeof info)) return;
  if (Get32(info) == 0x41615252 && Get32(info + 484) == 0x61417272 &&
      Get32(info + 508) == 0xAA550000)
    volume.fsInfoOffset = offset;
}

}  // namespace

// Reads the boot sector at base, for a volume that may reach up to limit;
// false, with problem, if it is no FAT boot sector or its volume does not
// fit the image.
bool ReadBootSector(FatVolume& volume, std::uint64_t base, std::uint64_t limit,
                    std::string& problem) {
  volume.extentStart = base;
  volume.extentEnd = std::min(limit, volume.imageSize);
  unsigned char boot[512];
  if (!InExtent(volume, base, sizeof boot) || !ReadRaw(volume, base, boot, sizeof boot)) {
    problem = "the image is too short for a boot sector";
    return false;
  }
  std::uint32_t bytesPerSector = Get16(boot + 11);
  std::uint32_t sectorsPerCluster = boot[13];
  std::uint32_t reserved = Get16(boot + 14);
  std::uint32_t fats = boot[16];
  std::uint32_t rootEntries = Get16(boot + 17);
  std::uint32_t total = Get16(boot + 19) != 0 ? Get16(boot + 19) : Get32(boot + 32);
  std::uint32_t fatSectors = Get16(boot + 22) != 0 ? Get16(boot + 22) : Get32(boot + 36);
  bool powerOfTwo = sectorsPerCluster != 0 && (sectorsPerCluster & (sectorsPerCluster - 1)) == 0;
  if ((bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 &&
       bytesPerSector != 4096) ||
      !powerOfTwo || reserved == 0 || fats == 0 || fats > 4 || total == 0 || fatSectors == 0 ||
      (boot[510] != 0x55 && boot[0] != 0xEB && boot[0] != 0xE9)) {
    problem = "its boot sector holds impossible values";
    return false;
  }
  // As Linux reads it: a volume whose 16-bit FAT size is zero and whose root
  // is no fixed area is FAT32, however few its clusters.
  bool fat32 = Get16(boot + 22) == 0 && rootEntries == 0;
  std::uint64_t rootSectors = (rootEntries * 32ull + bytesPerSector - 1) / bytesPerSector;
  std::uint64_t dataSector = reserved + static_cast<std::uint64_t>(fats) * fatSectors + rootSectors;
  if (dataSector >= total) {
    problem = "its boot sector leaves no room for data";
    return false;
  }
  std::uint64_t clusters = (total - dataSector) / sectorsPerCluster;
  volume.type = fat32 ? 32 : clusters < 4085 ? 12 : 16;
  unsigned bits = volume.type;
  if (clusters == 0 || clusters > 0x0FFFFFF5 ||
      (!fat32 && (clusters >= 65525 || rootEntries == 0)) ||
      static_cast<std::uint64_t>(fatSectors) * bytesPerSector * 8 / bits < clusters + 2) {
    problem = "its boot sector holds impossible values";
    return false;
  }
  volume.bytesPerSector = bytesPerSector;
  volume.clusterSize = bytesPerSector * sectorsPerCluster;
  volume.fatCount = fats;
  volume.rootEntries = rootEntries;
  volume.clusters = static_cast<std::uint32_t>(clusters);
  volume.fatOffset = base + static_cast<std::uint64_t>(reserved) * bytesPerSector;
  volume.fatBytes = static_cast<std::uint64_t>(fatSectors) * bytesPerSector;
  volume.rootOffset = volume.fatOffset + fats * volume.fatBytes;
  volume.dataOffset = base + dataSector * bytesPerSector;
  volume.rootCluster = 0;
  // The FATs and the fixed root must lie whole inside the volume's extent;
  // data clusters past its end are damaged where a chain meets them.
  if (volume.rootOffset > volume.extentEnd) {
    problem = "its FATs run past the end of the " +
              std::string(limit < volume.imageSize ? "partition" : "image");
    return false;
  }
  if (volume.dataOffset > volume.extentEnd) {
    problem = "its root directory runs past the end of the " +
              std::string(limit < volume.imageSize ? "partition" : "image");
    return false;
  }
  std::uint64_t whole = (volume.extentEnd - volume.dataOffset) / volume.clusterSize;
  volume.lastWhole = static_cast<std::uint32_t>(std::min<std::uint64_t>(clusters, whole) + 1);
  if (volume.type == 32) {
    volume.rootCluster = Get32(boot + 44);
    if (!InRange(volume, volume.rootCluster)) {
      problem = "its root directory lies off the volume";
      return false;
    }
    FindFsInfo(volume, base, boot, reserved);
  }
  std::uint64_t fatUsed =
      volume.type == 12 ? (clusters + 2) * 3 / 2 + 1 : (clusters + 2) * bits / 8;
  volume.fat.assign(std::min<std::uint64_t>(volume.fatBytes, std::max<std::uint64_t>(fatUsed, 2)),
                    0);
  if (!ReadAt(volume, volume.fatOffset, volume.fat.data(), volume.fat.size())) {
    problem = DosErrorText();
    return false;
  }
  volume.fat.resize(std::max<std::uint64_t>(fatUsed, 2));
  return true;
}

}  // namespace host

// Partition tables: the MBR's, the logical drives of its extended
// partitions, and a GPT's, numbered as Linux numbers them; and where in an
// image its FAT volume or volumes lie.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/drive.h"
#include "platform/fat.h"
#include "platform/fat_layout.h"
#include "platform/host.h"

namespace host {

namespace {

bool IsFatPartition(unsigned type) {
  switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0x11:
    case 0x14:
    case 0x16:
    case 0x1B:
    case 0x1C:
    case 0x1E:
      return true;
    default:
      return false;
  }
}

// A partition table: the MBR's signature and four entries that are each
// empty or plausible, at least one of them in use.
bool IsPartitionTable(const unsigned char* mbr) {
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
  bool used = false;
  for (int slot = 0; slot < 4; ++slot) {
    const unsigned char* entry = mbr + 446 + 16 * slot;
    if (entry[0] != 0x00 && entry[0] != 0x80) return false;
    if (entry[4] != 0) used = used || Get32(entry + 12) != 0;
  }
  return used;
}

// One partition of a disk, in the disk's logical sectors.
struct Partition {
  unsigned number = 0;
  bool fat = false;  // of a type that may hold a FAT volume
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

bool IsExtended(unsigned type) {
  return type == 0x05 || type == 0x0F || type == 0x85;
}

// The partitions of a GPT whose header lies at LBA 1: numbered from 1 in
// the order of its entries. Basic data and EFI system partitions may hold FAT.
void ListGpt(const FatVolume& volume, std::uint64_t sector, std::vector<Partition>& out) {
  unsigned char header[92];
  if (!ReadRaw(volume, sector, header, sizeof header) || std::memcmp(header, "EFI PART", 8) != 0)
    return;
  std::uint64_t entries = Get64(header + 72);
  std::uint32_t count = std::min<std::uint32_t>(Get32(header + 80), 256);
  std::uint32_t size = Get32(header + 84);
  if (size < 128 || size > 1024 || size % 8 != 0 || entries > volume.imageSize / sector) return;
  static const unsigned char basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                              0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  static const unsigned char efiSystem[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                              0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  std::vector<unsigned char> entry(size);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!ReadRaw(volume, entries * sector + static_cast<std::uint64_t>(i) * size, entry.data(),
                 size))
      return;
    std::uint64_t first = Get64(entry.data() + 32);
    std::uint64_t last = Get64(entry.data() + 40);
    bool used = std::any_of(entry.begin(), entry.begin() + 16, [](unsigned char b) { return b; });
    if (!used || last < first) continue;
    Partition part;
    part.number = i + 1;
    part.fat = std::memcmp(entry.data(), basicData, 16) == 0 ||
               std::memcmp(entry.data(), efiSystem, 16) == 0;
    part.start = first;
    part.length = last - first + 1;
    out.push_back(part);
  }
}

// The partitions a disk's tables name, for one sector size: the MBR's four
// (1 to 4), the logical drives of its extended partition (5 on, along the
// chain of extended boot records), or a GPT's behind a protective MBR.
void ListPartitions(const FatVolume& volume, const unsigned char* mbr, std::uint64_t sector,
                    std::vector<Partition>& out) {
  out.clear();
  for (unsigned number = 1; number <= 4; ++number) {
    const unsigned char* slot = mbr + 446 + 16 * (number - 1);
    if (slot[4] == 0xEE) {
      out.clear();
      ListGpt(volume, sector, out);
      return;
    }
  }
  for (unsigned number = 1; number <= 4; ++number) {
    const unsigned char* slot = mbr + 446 + 16 * (number - 1);
    if (slot[4] == 0) continue;
    out.push_back({number, IsFatPartition(slot[4]), Get32(slot + 8), Get32(slot + 12)});
  }
  unsigned logical = 5;
  for (unsigned number = 1; number <= 4; ++number) {
    const unsigned char* slot = mbr + 446 + 16 * (number - 1);
    if (!IsExtended(slot[4])) continue;
    std::uint64_t extended = Get32(slot + 8);
    std::unordered_set<std::uint64_t> seen;
    // Each record names one logical drive, relative to itself, and the next
    // record, relative to the extended partition; a chain that loops ends.
    for (std::uint64_t record = extended; logical < 5 + 128 && seen.insert(record).second;) {
      unsigned char ebr[512];
      if (!ReadRaw(volume, record * sector, ebr, sizeof ebr) || ebr[510] != 0x55 ||
          ebr[511] != 0xAA)
        break;
      const unsigned char* drive = ebr + 446;
      const unsigned char* next = ebr + 462;
      if (drive[4] != 0 && Get32(drive + 12) != 0)
        out.push_back(
            {logical++, IsFatPartition(drive[4]), record + Get32(drive + 8), Get32(drive + 12)});
      if (!IsExtended(next[4]) || Get32(next + 8) == 0) break;
      record = extended + Get32(next + 8);
    }
    break;
  }
}

}  // namespace

// Finds the volume in an image whose size is known: the image's own, or its
// partition as the partition tables say.
bool FindVolume(FatVolume& volume, unsigned partition, int logicalSector) {
  std::string problem;
  if (partition == 0 && ReadBootSector(volume, 0, volume.imageSize, problem)) return true;
  // Else a partitioned disk: its MBR names up to four partitions.
  unsigned char mbr[512];
  if (volume.imageSize < sizeof mbr || !ReadRaw(volume, 0, mbr, sizeof mbr) ||
      !IsPartitionTable(mbr)) {
    SetError(ErrorNotAllowed,
             "it holds no FAT volume: " + (problem.empty() ? "no boot sector" : problem));
    return false;
  }
  // Starts and lengths are in the disk's logical sectors: a device says how
  // long they are; for an image, the size that finds a boot sector.
  std::vector<std::uint64_t> sectors = {512, 4096};
  if (logicalSector > 0) sectors = {static_cast<std::uint64_t>(logicalSector)};
  problem.clear();
  unsigned failed = 0;
  bool named = false;
  for (std::uint64_t sector : sectors) {
    std::vector<Partition> partitions;
    ListPartitions(volume, mbr, sector, partitions);
    for (const Partition& part : partitions) {
      if ((partition != 0 && part.number != partition) || !part.fat) continue;
      named = true;
      std::string tried;
      if (ReadBootSector(volume, part.start * sector, (part.start + part.length) * sector, tried))
        return true;
      if (problem.empty()) {
        problem = tried;
        failed = part.number;
      }
      if (partition != 0) break;
    }
  }
  if (named && failed != 0) {
    SetError(ErrorNotAllowed,
             "partition " + std::to_string(failed) + " holds no FAT volume: " + problem);
    return false;
  }
  if (partition != 0) {
    SetError(ErrorNotAllowed, "it has no FAT partition " + std::to_string(partition));
  } else {
    SetError(ErrorNotAllowed, "it holds no FAT volume or FAT partition");
  }
  return false;
}

bool ImageLayout(File& file, bool& bare, std::vector<unsigned>& partitions) {
  FatVolume probe;
  probe.source = &file;
  std::int64_t length = file.Length();
  if (length < 0) return false;
  probe.imageSize = static_cast<std::uint64_t>(length);
  if (ReadVhd(probe, probe.imageSize) < 0) return false;
  partitions.clear();
  std::string problem;
  bare = ReadBootSector(probe, 0, probe.imageSize, problem);
  if (bare) return true;
  unsigned char mbr[512];
  if (probe.imageSize < sizeof mbr || !ReadRaw(probe, 0, mbr, sizeof mbr) ||
      !IsPartitionTable(mbr)) {
    SetError(ErrorDamaged,
             "the disk image is damaged: it holds no FAT volume and no partition "
             "table (" +
                 problem + ")");
    return false;
  }
  std::string wrong;
  for (std::uint64_t sector : {512u, 4096u}) {
    std::vector<Partition> listed, fat;
    ListPartitions(probe, mbr, sector, listed);
    for (const Partition& part : listed) {
      if (part.fat) fat.push_back(part);
    }
    std::sort(fat.begin(), fat.end(),
              [](const Partition& a, const Partition& b) { return a.start < b.start; });
    std::string here;
    for (std::size_t i = 0; i < fat.size() && here.empty(); ++i) {
      if ((fat[i].start + fat[i].length) * sector > probe.imageSize) {
        here = "partition " + std::to_string(fat[i].number) + " runs off the disk";
      } else if (i > 0 && fat[i].start < fat[i - 1].start + fat[i - 1].length) {
        here = "partitions " + std::to_string(fat[i - 1].number) + " and " +
               std::to_string(fat[i].number) + " overlap";
      }
    }
    std::vector<unsigned> found;
    for (const Partition& part : fat) {
      std::string tried;
      if (ReadBootSector(probe, part.start * sector, (part.start + part.length) * sector, tried))
        found.push_back(part.number);
    }
    if (found.empty()) {
      if (wrong.empty()) wrong = here;
      continue;
    }
    if (!here.empty()) {
      SetError(ErrorDamaged, "the disk image is damaged: " + here);
      return false;
    }
    std::sort(found.begin(), found.end());
    partitions = found;
    return true;
  }
  SetError(ErrorDamaged,
           "the disk image is damaged: " +
               (wrong.empty() ? std::string("none of its partitions holds a FAT volume") : wrong));
  return false;
}

}  // namespace host

// Partition tables: the MBR's, the logical drives of its extended
// partitions, and a GPT's, numbered as Linux numbers them.
#include "platform/disks/partitions.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/base/little_endian.h"

namespace host::disks {

namespace {

// Bytes of the disk, none past its end.
bool ReadBytes(Disk& disk, std::uint64_t offset, void* bytes, std::size_t count) {
  return offset <= disk.Size() && count <= disk.Size() - offset && disk.Read(offset, bytes, count);
}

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

// Linux reads at most 4 MiB of GPT entries.
constexpr std::uint64_t GptEntryBytes = 4u << 20;
// Records of one chain of extended boot records read at most: more than
// Linux ever numbers drives from, so that a chain this long is hostile.
constexpr std::size_t RecordLimit = 65536;

bool IsExtended(unsigned type) {
  return type == 0x05 || type == 0x0F || type == 0x85;
}

void Cut(PartitionTable& table, unsigned number, const std::string& why) {
  if (!table.cut.empty()) return;
  table.cut = why;
  table.cutAt = number;
}

// A partition the tables name: listed where Linux numbers it, and where it
// may hold FAT and Linux does not number it, the listing is cut there.
void Add(PartitionTable& table, const Partition& part, bool inside) {
  Region region;
  region.start = part.start;
  region.length = part.length;
  region.number = part.number;
  region.inside = inside;
  table.regions.push_back(region);
  if (part.number <= LastNumbered) {
    table.partitions.push_back(part);
  } else if (part.fat) {
    Cut(table, part.number, "Linux numbers no partition past " + std::to_string(LastNumbered));
  }
}

void AddTable(PartitionTable& table, std::uint64_t start, std::uint64_t length,
              const std::string& what, bool inside) {
  Region region;
  region.start = start;
  region.length = length;
  region.table = what;
  region.inside = inside;
  table.regions.push_back(region);
}

std::uint32_t Crc32(const unsigned char* bytes, std::size_t count) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  return static_cast<std::uint32_t>(::crc32(crc, bytes, static_cast<uInt>(count)));
}

// One copy of a GPT, its header at lba, checked as Linux checks it: the
// header's size and CRC, its own LBA, usable sectors on the disk, entries
// of 128 bytes and no more of them than Linux reads, on the disk, and their
// CRC. False, with why, if it fails.
bool ReadGpt(Disk& disk, std::uint64_t sector, std::uint64_t lba,
             std::vector<unsigned char>& header, std::vector<unsigned char>& entries,
             std::string& why) {
  std::uint64_t sectors = disk.Size() / sector;
  header.assign(static_cast<std::size_t>(sector), 0);
  if (lba >= sectors || !ReadBytes(disk, lba * sector, header.data(), header.size()) ||
      std::memcmp(header.data(), "EFI PART", 8) != 0) {
    why = "no header";
    return false;
  }
  const unsigned char* h = header.data();
  std::uint32_t size = Get32(h + 12);
  if (size < 92 || size > sector) {
    why = "a header of a size Linux does not read";
    return false;
  }
  std::vector<unsigned char> summed(h, h + size);
  std::memset(summed.data() + 16, 0, 4);
  if (Crc32(summed.data(), summed.size()) != Get32(h + 16)) {
    why = "a header that fails its CRC";
    return false;
  }
  std::uint64_t first = Get64(h + 40);
  std::uint64_t last = Get64(h + 48);
  if (Get64(h + 24) != lba || first >= sectors || last >= sectors || last < first) {
    why = "a header whose sectors are not the disk's";
    return false;
  }
  std::uint64_t bytes = static_cast<std::uint64_t>(Get32(h + 80)) * Get32(h + 84);
  if (Get32(h + 84) != 128 || bytes > GptEntryBytes) {
    why = "entries that Linux does not read";
    return false;
  }
  std::uint64_t at = Get64(h + 72);
  if (at >= sectors || (sectors - at) * sector < bytes) {
    why = "entries off the disk";
    return false;
  }
  entries.assign(static_cast<std::size_t>(bytes), 0);
  if (!ReadBytes(disk, at * sector, entries.data(), entries.size()) ||
      Crc32(entries.data(), entries.size()) != Get32(h + 88)) {
    why = "entries that fail their CRC";
    return false;
  }
  return true;
}

// The partitions of a GPT behind a protective MBR, numbered from 1 in the
// order of its entries; basic data and EFI system partitions may hold FAT.
// The GPT at LBA 1 if it holds, else, as Linux reads a disk when it is told
// to (its gpt option), the backup at the disk's last sector.
void ListGpt(Disk& disk, const unsigned char* mbr, std::uint64_t sector, PartitionTable& table) {
  bool protective = false;
  for (int slot = 0; slot < 4; ++slot) {
    const unsigned char* entry = mbr + 446 + 16 * slot;
    protective = protective || (entry[4] == 0xEE && Get32(entry + 8) == 1);
  }
  if (!protective) {
    table.damage = "its protective MBR does not lead to a GPT";
    return;
  }
  std::uint64_t sectors = disk.Size() / sector;
  std::vector<unsigned char> header, entries, backupHeader, backupEntries;
  std::string why, backupWhy;
  bool primary = ReadGpt(disk, sector, 1, header, entries, why);
  std::uint64_t backupAt = primary ? Get64(header.data() + 32) : sectors - 1;
  bool backup = backupAt != 1 && sectors > 1 &&
                ReadGpt(disk, sector, backupAt, backupHeader, backupEntries, backupWhy);
  if (!primary && !backup) {
    table.damage = "its GPT has " + why + ", and its backup has " +
                   (backupWhy.empty() ? std::string("no header") : backupWhy);
    return;
  }
  auto tables = [&](const std::vector<unsigned char>& h, const std::string& what) {
    AddTable(table, Get64(h.data() + 24), 1, what, false);
    std::uint64_t bytes = static_cast<std::uint64_t>(Get32(h.data() + 80)) * 128;
    AddTable(table, Get64(h.data() + 72), (bytes + sector - 1) / sector, what, false);
  };
  if (primary) tables(header, "its GPT");
  if (backup) tables(backupHeader, "its backup GPT");
  if (!primary) {
    header.swap(backupHeader);
    entries.swap(backupEntries);
  }
  static const unsigned char basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                              0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  static const unsigned char efiSystem[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                              0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  std::uint32_t count = Get32(header.data() + 80);
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* entry = entries.data() + static_cast<std::size_t>(i) * 128;
    if (std::all_of(entry, entry + 16, [](unsigned char b) { return b == 0; })) continue;
    std::uint64_t first = Get64(entry + 32);
    std::uint64_t last = Get64(entry + 40);
    if (last < first) {
      table.damage = "partition " + std::to_string(i + 1) + " ends before it starts";
      return;
    }
    Partition part;
    part.number = i + 1;
    part.fat = std::memcmp(entry, basicData, 16) == 0 || std::memcmp(entry, efiSystem, 16) == 0;
    part.start = first;
    part.length = last - first + 1;
    Add(table, part, false);
  }
}

// The logical drives of the extended partition at first, of size sectors,
// numbered from next on, as Linux reads them: each record of the chain
// names drives relative to itself (in any of its four slots, the third and
// fourth only where they lie inside), and the next record relative to the
// extended partition. The chain ends where Linux ends it; a loop, a record
// off the disk or with no signature cuts it.
void ListLogical(Disk& disk, std::uint64_t sector, std::uint64_t first, std::uint64_t size,
                 unsigned& next, PartitionTable& table) {
  std::uint64_t sectors = disk.Size() / sector;
  std::unordered_set<std::uint64_t> seen;
  std::uint64_t record = first;
  std::uint64_t recordSize = size;
  for (;;) {
    if (seen.size() == RecordLimit) {
      table.damage = "its chain of extended boot records is longer than " +
                     std::to_string(RecordLimit) + " records";
      return;
    }
    if (!seen.insert(record).second) {
      Cut(table, next, "its chain of extended boot records loops");
      return;
    }
    unsigned char ebr[512];
    if (record >= sectors || !ReadBytes(disk, record * sector, ebr, sizeof ebr)) {
      Cut(table, next, "its chain of extended boot records leads off the disk");
      return;
    }
    if (ebr[510] != 0x55 || ebr[511] != 0xAA) {
      Cut(table, next, "its chain of extended boot records leads to a record with no signature");
      return;
    }
    AddTable(table, record, 1, "an extended boot record", true);
    for (int slot = 0; slot < 4; ++slot) {
      const unsigned char* entry = ebr + 446 + 16 * slot;
      std::uint64_t offset = Get32(entry + 8);
      std::uint64_t length = Get32(entry + 12);
      if (length == 0 || IsExtended(entry[4])) continue;
      std::uint64_t start = record + offset;
      if (slot >= 2 &&
          (offset + length > recordSize || start < first || start + length > first + size))
        continue;
      Add(table, {next++, IsFatPartition(entry[4]), start, length}, true);
    }
    const unsigned char* link = nullptr;
    for (int slot = 0; slot < 4 && link == nullptr; ++slot) {
      const unsigned char* entry = ebr + 446 + 16 * slot;
      if (Get32(entry + 12) != 0 && IsExtended(entry[4])) link = entry;
    }
    if (link == nullptr) return;
    record = first + Get32(link + 8);
    recordSize = Get32(link + 12);
  }
}

// The MBR's own partitions (1 to 4; an extended one holds the logical
// drives, 5 on, of the chain of records it begins), as Linux numbers them.
void ListMbr(Disk& disk, const unsigned char* mbr, std::uint64_t sector, PartitionTable& table) {
  for (unsigned number = 1; number <= 4; ++number) {
    const unsigned char* slot = mbr + 446 + 16 * (number - 1);
    if (Get32(slot + 12) == 0) continue;
    Add(table, {number, IsFatPartition(slot[4]), Get32(slot + 8), Get32(slot + 12)}, false);
    table.regions.back().holder = IsExtended(slot[4]);
  }
  // Past a chain that is cut, no number is certain: the listing ends there.
  unsigned next = 5;
  for (unsigned number = 1; number <= 4 && table.damage.empty() && table.cutAt < next; ++number) {
    const unsigned char* slot = mbr + 446 + 16 * (number - 1);
    if (Get32(slot + 12) == 0 || !IsExtended(slot[4])) continue;
    ListLogical(disk, sector, Get32(slot + 8), Get32(slot + 12), next, table);
  }
}

std::string Named(const Region& region) {
  return region.number != 0 ? "partition " + std::to_string(region.number) : region.table;
}

// Two regions that share a sector, said the way the line says it; empty if
// they do not, or if both are tables (which no heal writes).
std::string Clash(const Region& a, const Region& b) {
  if (a.length == 0 || b.length == 0 || a.start >= b.start + b.length ||
      b.start >= a.start + a.length || (a.number == 0 && b.number == 0))
    return std::string();
  if (a.number != 0 && b.number != 0) {
    return "partitions " + std::to_string(std::min(a.number, b.number)) + " and " +
           std::to_string(std::max(a.number, b.number)) + " overlap";
  }
  const Region& part = a.number != 0 ? a : b;
  return Named(part) + " and " + Named(a.number != 0 ? b : a) + " overlap";
}

// The first sector two regions share, found in one pass over them in order
// of their starts; an extended partition is compared only with what lies
// outside extended partitions.
std::string Overlap(const std::vector<Region>& regions) {
  std::vector<const Region*> order;
  for (const Region& region : regions) {
    if (!region.holder && region.length != 0) order.push_back(&region);
  }
  std::sort(order.begin(), order.end(),
            [](const Region* a, const Region* b) { return a->start < b->start; });
  const Region* reach = nullptr;  // of those so far, the one that ends last
  for (const Region* region : order) {
    if (reach != nullptr) {
      std::string clash = Clash(*reach, *region);
      if (!clash.empty()) return clash;
    }
    if (reach == nullptr || region->start + region->length > reach->start + reach->length)
      reach = region;
  }
  for (const Region& holder : regions) {
    if (!holder.holder) continue;
    for (const Region& other : regions) {
      if (&other == &holder || other.inside) continue;
      std::string clash = Clash(holder, other);
      if (!clash.empty()) return clash;
    }
  }
  return std::string();
}

}  // namespace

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

// The tables of a disk, read in one sector size, and checked: no partition
// runs off the disk, and no two partitions, nor a partition and a table,
// share a sector.
void ReadTables(Disk& disk, const unsigned char* mbr, std::uint64_t sector, PartitionTable& table) {
  bool gpt = false;
  for (int slot = 0; slot < 4; ++slot) gpt = gpt || mbr[446 + 16 * slot + 4] == 0xEE;
  if (gpt) {
    ListGpt(disk, mbr, sector, table);
  } else {
    ListMbr(disk, mbr, sector, table);
  }
  if (!table.damage.empty()) return;
  std::uint64_t sectors = disk.Size() / sector;
  for (const Region& region : table.regions) {
    if (region.number != 0 && (region.start > sectors || region.length > sectors - region.start)) {
      table.damage = "partition " + std::to_string(region.number) + " runs off the disk";
      return;
    }
  }
  table.damage = Overlap(table.regions);
}

}  // namespace host::disks

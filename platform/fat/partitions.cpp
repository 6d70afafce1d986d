// Partition tables: the MBR's, the logical drives of its extended
// partitions, and a GPT's, numbered as Linux numbers them; and where in an
// image its FAT volume or volumes lie.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/drive/drive.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_layout.h"
#include "platform/base/errors.h"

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

// Linux numbers the partitions of a disk from 1 to 255, and reads at most
// 4 MiB of GPT entries.
constexpr unsigned LastNumbered = 255;
constexpr std::uint64_t GptEntryBytes = 4u << 20;
// Records of one chain of extended boot records read at most: more than
// Linux ever numbers drives from, so that a chain this long is hostile.
constexpr std::size_t RecordLimit = 65536;

bool IsExtended(unsigned type) {
  return type == 0x05 || type == 0x0F || type == 0x85;
}

// One partition of a disk, in the disk's logical sectors.
struct Partition {
  unsigned number = 0;
  bool fat = false;  // of a type that may hold a FAT volume
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// A stretch of the disk that its tables name: a partition (numbered by
// Linux or not), an extended partition that holds logical drives and their
// records, or a table itself. A heal may write anywhere in a FAT partition,
// so no two of them may share a sector.
struct Region {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  unsigned number = 0;  // of a partition; 0 for a table
  std::string table;    // what table it is
  bool holder = false;  // an extended partition: what lies inside is its own
  bool inside = false;  // a logical drive or a record: inside an extended partition
};

// What a disk's tables say, read in one sector size.
struct Table {
  std::vector<Partition> partitions;  // those Linux numbers, in the order of their numbers
  std::vector<Region> regions;        // every partition and table, numbered or not
  std::string damage;                 // why the tables cannot be trusted, or empty
  std::string cut;                    // why the listing ends before the tables do, or empty
  unsigned cutAt = 0;                 // the number of the first partition not listed
};

void Cut(Table& table, unsigned number, const std::string& why) {
  if (!table.cut.empty()) return;
  table.cut = why;
  table.cutAt = number;
}

// A partition the tables name: listed where Linux numbers it, and where it
// may hold FAT and Linux does not number it, the listing is cut there.
void Add(Table& table, const Partition& part, bool inside) {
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

void AddTable(Table& table, std::uint64_t start, std::uint64_t length, const std::string& what,
              bool inside) {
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
bool ReadGpt(const FatVolume& volume, std::uint64_t sector, std::uint64_t lba,
             std::vector<unsigned char>& header, std::vector<unsigned char>& entries,
             std::string& why) {
  std::uint64_t sectors = volume.imageSize / sector;
  header.assign(static_cast<std::size_t>(sector), 0);
  if (lba >= sectors || !ReadRaw(volume, lba * sector, header.data(), header.size()) ||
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
  if (!ReadRaw(volume, at * sector, entries.data(), entries.size()) ||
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
void ListGpt(const FatVolume& volume, const unsigned char* mbr, std::uint64_t sector,
             Table& table) {
  bool protective = false;
  for (int slot = 0; slot < 4; ++slot) {
    const unsigned char* entry = mbr + 446 + 16 * slot;
    protective = protective || (entry[4] == 0xEE && Get32(entry + 8) == 1);
  }
  if (!protective) {
    table.damage = "its protective MBR does not lead to a GPT";
    return;
  }
  std::uint64_t sectors = volume.imageSize / sector;
  std::vector<unsigned char> header, entries, backupHeader, backupEntries;
  std::string why, backupWhy;
  bool primary = ReadGpt(volume, sector, 1, header, entries, why);
  std::uint64_t backupAt = primary ? Get64(header.data() + 32) : sectors - 1;
  bool backup = backupAt != 1 && sectors > 1 &&
                ReadGpt(volume, sector, backupAt, backupHeader, backupEntries, backupWhy);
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
void ListLogical(const FatVolume& volume, std::uint64_t sector, std::uint64_t first,
                 std::uint64_t size, unsigned& next, Table& table) {
  std::uint64_t sectors = volume.imageSize / sector;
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
    if (record >= sectors || !ReadRaw(volume, record * sector, ebr, sizeof ebr)) {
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
void ListMbr(const FatVolume& volume, const unsigned char* mbr, std::uint64_t sector,
             Table& table) {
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
    ListLogical(volume, sector, Get32(slot + 8), Get32(slot + 12), next, table);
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

// The tables of a disk, read in one sector size, and checked: no partition
// runs off the disk, and no two partitions, nor a partition and a table,
// share a sector.
void ReadTables(const FatVolume& volume, const unsigned char* mbr, std::uint64_t sector,
                Table& table) {
  bool gpt = false;
  for (int slot = 0; slot < 4; ++slot) gpt = gpt || mbr[446 + 16 * slot + 4] == 0xEE;
  if (gpt) {
    ListGpt(volume, mbr, sector, table);
  } else {
    ListMbr(volume, mbr, sector, table);
  }
  if (!table.damage.empty()) return;
  std::uint64_t sectors = volume.imageSize / sector;
  for (const Region& region : table.regions) {
    if (region.number != 0 && (region.start > sectors || region.length > sectors - region.start)) {
      table.damage = "partition " + std::to_string(region.number) + " runs off the disk";
      return;
    }
  }
  table.damage = Overlap(table.regions);
}

// Where a partitioned disk's FAT volumes lie: its tables as read in the
// sector size they are in (a device's own, or for an image the first of 512
// and 4096 bytes in which a FAT partition holds a volume), and the FAT
// partitions that hold one (only the first, or the one numbered wanted).
struct Layout {
  std::uint64_t sector = 0;       // 0 if no FAT partition holds a volume in any size
  Table table;                    // in that size, or in the first size
  std::vector<unsigned> volumes;  // numbered, in table order
  unsigned failed = 0;            // the first FAT partition whose boot sector fails
  std::string problem;            // and why
  std::string damage;             // the first damage met, in any size
};

Layout ReadLayout(FatVolume& volume, const unsigned char* mbr, int logicalSector, unsigned wanted,
                  bool all) {
  std::vector<std::uint64_t> sizes = {512, 4096};
  if (logicalSector > 0) sizes = {static_cast<std::uint64_t>(logicalSector)};
  Layout layout;
  bool sound = false;  // the tables hold in some size
  for (std::uint64_t sector : sizes) {
    Table table;
    ReadTables(volume, mbr, sector, table);
    if (layout.damage.empty() && !sound) layout.damage = table.damage;
    std::vector<unsigned> volumes;
    std::uint64_t sectors = volume.imageSize / sector;
    for (const Partition& part : table.partitions) {
      if (!part.fat || (wanted != 0 && part.number != wanted) || part.start >= sectors) continue;
      // What of it lies on the disk (a partition that runs off it is refused
      // once its sector size is known).
      std::uint64_t end = part.start + std::min(part.length, sectors - part.start);
      std::string tried;
      if (ReadBootSector(volume, part.start * sector, end * sector, tried)) {
        volumes.push_back(part.number);
        if (!all) break;
      } else if (layout.failed == 0) {
        layout.failed = part.number;
        layout.problem = tried;
      }
    }
    // With no FAT volume in any size, the tables are the first that hold.
    if (sector == sizes.front() || (!sound && table.damage.empty())) layout.table = table;
    if (table.damage.empty() && !sound) {
      sound = true;
      layout.damage.clear();
    }
    if (volumes.empty()) continue;
    layout.sector = sector;
    layout.volumes = volumes;
    layout.damage = table.damage;
    layout.table = std::move(table);
    break;
  }
  return layout;
}

std::string CutLine(const Table& table) {
  return "the partition table is cut at partition " + std::to_string(table.cutAt) + ": " +
         table.cut;
}

}  // namespace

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
  Layout layout = ReadLayout(volume, mbr, logicalSector, partition, false);
  if (layout.sector != 0 && layout.damage.empty()) {
    const Partition* chosen = nullptr;
    for (const Partition& part : layout.table.partitions) {
      if (part.number == layout.volumes.front()) chosen = &part;
    }
    std::uint64_t sector = layout.sector;
    if (chosen != nullptr && ReadBootSector(volume, chosen->start * sector,
                                            (chosen->start + chosen->length) * sector, problem))
      return true;
  }
  if (layout.sector == 0 && layout.failed != 0) {
    SetError(ErrorNotAllowed, "partition " + std::to_string(layout.failed) +
                                  " holds no FAT volume: " + layout.problem);
  } else if (!layout.damage.empty()) {
    SetError(ErrorDamaged, "the disk image is damaged: " + layout.damage);
  } else if (layout.sector != 0) {
    SetError(ErrorDamaged, "the disk image is damaged: " + problem);
  } else {
    std::string none = partition != 0 ? "it has no FAT partition " + std::to_string(partition)
                                      : std::string("it holds no FAT volume or FAT partition");
    if (partition > LastNumbered) {
      none += " (Linux numbers partitions 1 to " + std::to_string(LastNumbered) + ")";
    } else if (!layout.table.cut.empty() && (partition == 0 || partition >= layout.table.cutAt)) {
      none += ": " + CutLine(layout.table);
    }
    SetError(ErrorNotAllowed, none);
  }
  return false;
}

bool ImageLayout(File& file, bool& bare, std::vector<unsigned>& partitions, std::string& cut,
                 unsigned& cutAt) {
  FatVolume probe;
  probe.source = &file;
  std::int64_t length = file.Length();
  if (length < 0) return false;
  probe.imageSize = static_cast<std::uint64_t>(length);
  if (ReadVhd(probe, probe.imageSize) < 0) return false;
  partitions.clear();
  cut.clear();
  cutAt = 0;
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
  Layout layout = ReadLayout(probe, mbr, 0, 0, true);
  if (!layout.damage.empty()) {
    SetError(ErrorDamaged, "the disk image is damaged: " + layout.damage);
    return false;
  }
  if (!layout.table.cut.empty()) {
    cut = "the partition table is cut here: " + layout.table.cut;
    cutAt = layout.table.cutAt;
  }
  if (layout.sector == 0 && cut.empty()) {
    SetError(ErrorDamaged, "the disk image is damaged: none of its partitions holds a FAT volume");
    return false;
  }
  partitions = layout.volumes;
  std::sort(partitions.begin(), partitions.end());
  return true;
}

}  // namespace host

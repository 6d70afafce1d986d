// Partition tables: the MBR's, the logical drives of its extended
// partitions, and a GPT's, numbered as Linux numbers them, read from a disk
// and checked before anything in them is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/disks/disk.h"

namespace host::disks {

// Linux numbers the partitions of a disk from 1 to 255.
constexpr unsigned LastNumbered = 255;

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
struct PartitionTable {
  std::vector<Partition> partitions;  // those Linux numbers, in the order of their numbers
  std::vector<Region> regions;        // every partition and table, numbered or not
  std::string damage;                 // why the tables cannot be trusted, or empty
  std::string cut;                    // why the listing ends before the tables do, or empty
  unsigned cutAt = 0;                 // the number of the first partition not listed
};

// A partition table: the MBR's signature and four entries that are each
// empty or plausible, at least one of them in use.
bool IsPartitionTable(const unsigned char* mbr);

// The tables of a disk whose first sector is mbr, read in one sector size,
// and checked: no partition runs off the disk, and no two partitions, nor a
// partition and a table, share a sector (else table.damage says which).
void ReadTables(Disk& disk, const unsigned char* mbr, std::uint64_t sector, PartitionTable& table);

}  // namespace host::disks

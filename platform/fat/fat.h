// FAT12, FAT16 and FAT32 volumes in disk images and on block devices, read
// and repaired in place. Part of the platform's insides.
//
// A volume has an extent: the bytes of the image or device that are its own
// (the whole image, or its partition as the partition table gives it, cut to
// what the image holds). No byte outside it is ever read or written, whatever
// the boot sector and the FATs claim: every transfer goes through one checked
// place that refuses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disks/disk.h"
#include "platform/disks/overlays.h"

namespace host {

class File;

// One short-name entry of a directory, where it lies in the image.
struct FatEntry {
  std::uint64_t offset = 0;              // of its 32 bytes
  std::vector<std::uint64_t> longNames;  // its long-name entries
  unsigned char name[11] = {};
  std::uint8_t attribute = 0;
  std::uint32_t cluster = 0;
  std::uint32_t size = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

struct FatVolume {
  FatVolume() = default;
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;

  // The disk the image holds, through its layout; every byte of the volume
  // is moved through it.
  std::unique_ptr<disks::Disk> disk;
  // The image's format where images are made over it ("qcow2"), else null.
  const char* madeOver = nullptr;
  const char* format = nullptr;  // the image's format, as lines name it ("raw")
  std::uint64_t device = 0;      // which image this is: its device and inode
  std::uint64_t inode = 0;
  bool writable = false;
  std::string readOnly;              // why not, for the line of a remedy that fails
  mutable std::uint64_t writes = 0;  // counts this run's writes, so that a stale look shows
  std::uint64_t imageSize = 0;       // the size of the disk
  std::uint64_t extentStart = 0;     // the volume's own bytes: [extentStart, extentEnd)
  std::uint64_t extentEnd = 0;
  unsigned type = 0;  // 12, 16 or 32
  std::uint32_t bytesPerSector = 0;
  std::uint32_t clusterSize = 0;
  std::uint32_t fatCount = 0;
  std::uint32_t rootEntries = 0;
  std::uint32_t rootCluster = 0;  // FAT32; FAT12 and FAT16 roots are cluster 0 here
  std::uint32_t clusters = 0;     // cluster numbers run from 2 to clusters + 1
  // The last cluster whose bytes lie inside the extent; the ones after it,
  // up to clusters + 1, are past the end of a cut-short image.
  std::uint32_t lastWhole = 0;
  std::uint64_t fatOffset = 0;     // of the first FAT, from the start of the image
  std::uint64_t fatBytes = 0;      // of one FAT
  std::uint64_t rootOffset = 0;    // of the fixed root directory (FAT12, FAT16)
  std::uint64_t dataOffset = 0;    // of cluster 2
  std::uint64_t fsInfoOffset = 0;  // FAT32's free-cluster note, when it is sound, or 0
  std::vector<unsigned char> fat;  // the first FAT, as on the volume
  // Who uses each cluster, learnt from the whole volume before the first
  // write and kept up to date: how many FAT entries lead into it, and how
  // many directory entries start at it (both counted up to 255).
  bool usersKnown = false;
  std::string unknowable;  // why the users cannot be known, once that was tried
  std::vector<unsigned char> leadsInto;
  std::vector<unsigned char> startsAt;
};

// Opens an image or block device and reads its volume: the whole of it, or
// its partition numbered as Linux numbers them (0: the first FAT partition). It is opened for
// writing only when nothing else may hold it: the image's owner may write it,
// no other program has it locked, and no loop device or mount serves it.
// With reportOnly it is opened for reading alone, locked only against
// writers, and a block device is not claimed exclusively.
// A layered image's parent is opened through beside (none if empty); where
// base says where the image lies, the volume's writes go only where every
// image found there made over it reads the bytes from it (disks/overlays.h).
bool OpenVolume(const std::string& path, unsigned partition, bool reportOnly, FatVolume& volume,
                const disks::OpenBeside& beside = {},
                std::shared_ptr<const disks::BasePlace> base = nullptr);
// The same for an image that is a file of another drive, read and written
// through file, which this run alone holds and which outlives the volume;
// writable says whether it was opened for writing, and if not, readOnly why.
bool OpenVolumeOn(File& file, unsigned partition, bool writable, const std::string& readOnly,
                  FatVolume& volume, const disks::OpenBeside& beside = {},
                  std::shared_ptr<const disks::BasePlace> base = nullptr);
// The same for a disk already open (volume.writable and volume.readOnly
// set by the caller), whose sectors are logicalSector bytes if not 0.
bool OpenVolumeOnDisk(std::unique_ptr<disks::Disk> disk, unsigned partition, int logicalSector,
                      FatVolume& volume);

// What an image file holds, read through a file of its drive, without a
// lock: a volume of its own (bare), or else the numbers of its partitions
// that hold a FAT volume, as OpenVolume numbers them, and where the listing
// stops before the tables end (a chain of extended boot records that loops,
// a FAT partition Linux does not number), cut says why and cutAt is the
// number of the first partition not listed. False, with the error set, if
// it holds neither, or if its tables fail their checks: a partition that
// runs off the disk, two partitions of any type, or a partition and a
// table, that share a sector, a GPT whose copies both fail their CRCs. The
// same check keeps OpenVolume from such a disk.
bool ImageLayout(File& file, bool& bare, std::vector<unsigned>& partitions, std::string& cut,
                 unsigned& cutAt, const disks::OpenBeside& beside = {});

// The first clusters of a chain, checked: no loop, none off the volume or
// past the end of the image, at most limit of them. more says whether the
// chain goes on past limit.
bool FatChain(const FatVolume& volume, std::uint32_t first, std::size_t limit,
              std::vector<std::uint32_t>& chain, bool& more);

// The clusters a file of this size needs.
std::size_t ClustersFor(const FatVolume& volume, std::uint64_t size);

// The short-name entries of a directory in the order they lie, "." and ".."
// and the volume label included. Cluster 0 is the fixed root.
bool ReadDirectory(const FatVolume& volume, std::uint32_t cluster, std::vector<FatEntry>& entries);

// What the entry's long-name entries spell, in UTF-8 (empty if none).
bool LongName(const FatVolume& volume, const FatEntry& entry, std::string& name);

// Reads the short-name entry at offset as it lies now.
bool ReadEntryAt(const FatVolume& volume, std::uint64_t offset, FatEntry& entry);

// "GAME.COM" from "GAME    COM", and back; false if the name has no 8.3 form.
std::string ShortName(const unsigned char name[11]);
bool PackShortName(const std::string& name, unsigned char packed[11]);

// Bytes of a file through its chain.
bool ReadData(const FatVolume& volume, const std::vector<std::uint32_t>& chain,
              std::uint64_t position, void* bytes, std::size_t count);
bool WriteData(const FatVolume& volume, const std::vector<std::uint32_t>& chain,
               std::uint64_t position, const void* bytes, std::size_t count);

// Whether the file may be written through its chain: the chain fits its size
// exactly, no other chain, directory or entry of the volume uses its
// clusters, the FAT copies agree, and the disk owns in place every byte a
// remedy writes (its clusters, its entries, its sectors of each FAT and the
// FSInfo sector); if not, the disk's reason is the error.
bool CheckWritable(FatVolume& volume, const FatEntry& entry,
                   const std::vector<std::uint32_t>& chain);

// Shortens a file, whose entry and chain become the new ones. Where it keeps
// all its clusters, its entry takes the new size in one write. Else the bytes
// it keeps are written into free clusters and linked in every FAT, the entry
// takes the new chain and size in one write, and the old chain is freed: a
// crash leaves the file as it was or as it is meant to be, at worst with lost
// clusters. A volume without room for the copy says so, and nothing changes.
bool ShortenFile(FatVolume& volume, FatEntry& entry, std::vector<std::uint32_t>& chain,
                 std::uint32_t size);

// Whether ShortenFile(volume, entry, chain, size) would find what it needs
// as the volume stands: where the file loses clusters, enough free clusters
// for the copy that the disk owns in place. False, with the error set, if
// not; asked before the first write of a change that ends in the shortening.
bool CanShorten(FatVolume& volume, const std::vector<std::uint32_t>& chain, std::uint32_t size);

// What was written reaches the image's disk (or the file that holds it).
bool SyncVolume(const FatVolume& volume);

// Gives a file new contents, of length bytes read from contents: they are
// written into free clusters of the volume and linked in every FAT, then the
// entry takes the new chain and size in one write, then the old chain is
// freed, each step flushed before the next. A crash at any moment leaves the
// old file or the new one, and at worst lost clusters. chain is the file's
// own, checked by CheckWritable.
bool ReplaceContents(FatVolume& volume, const FatEntry& entry,
                     const std::vector<std::uint32_t>& chain, File& contents, std::uint32_t length);

// Finishes what a crash may have left between two copies of the FAT, on a
// volume opened for writing: copies that differ only in clusters that no
// file or directory reaches are made to agree (such a cluster that one copy
// holds free is freed in all). Copies that differ anywhere else are left, and
// no file on the volume is then changed.
void MendFatCopies(FatVolume& volume);

// Gives the entry a new short name; its long-name entries go first.
bool RenameEntry(const FatVolume& volume, const FatEntry& entry, const unsigned char name[11]);

}  // namespace host

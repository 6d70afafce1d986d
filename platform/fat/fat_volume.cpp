// FAT volumes: the boot sector, the FAT, cluster chains and directories.
//
// Everything read from the volume is checked before it is used: a value out
// of range, a chain that loops or runs off the volume, or a cluster that two
// users share, is an error where it is met, and nothing is written through it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "platform/drive/drive.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_layout.h"
#include "platform/base/errors.h"

namespace host {

// Sets the error and returns false, so a caller can report damage and fail in one statement:
// return Damaged(...). The text completes the sentence "the volume is damaged: ".
bool Damaged(const std::string& what) {
  SetError(ErrorDamaged, "the volume is damaged: " + what);
  return false;
}

// The one place through which every byte of the volume is read or written:
// nothing outside the extent, whatever the caller computed.
bool InExtent(const FatVolume& volume, std::uint64_t offset, std::size_t count) {
  // The count is compared with the room left, not added to the offset, because offset + count
  // could wrap around 64 bits and pass. The test of offset against extentEnd must come first, or
  // the subtraction itself would wrap.
  return offset >= volume.extentStart && offset <= volume.extentEnd &&
         count <= volume.extentEnd - offset;
}






// The checked way to read: offsets count from the start of the image, not of the volume, and
// extentStart and extentEnd must be set before the first call.
bool ReadAt(const FatVolume& volume, std::uint64_t offset, void* bytes, std::size_t count) {
  if (!InExtent(volume, offset, count)) return Damaged("its data lies past the end of the volume");
  return DiskIo(volume, offset, static_cast<char*>(bytes), count, false);
}

// Refusals come in a fixed order: a volume that is not writable first, then a range outside the
// extent, then an injected error, and only after these does DiskIo see the bytes.
bool WriteAt(const FatVolume& volume, std::uint64_t offset, const void* bytes, std::size_t count) {
  // Counted before any check, so refused and failed writes count too.
  ++volume.writes;
  if (!volume.writable) {
    SetError(ErrorAccessDenied, volume.readOnly);
    return false;
  }
  if (!InExtent(volume, offset, count)) return Damaged("a write would fall outside the volume");
  // A nonzero result stands in for a failed system call: it becomes the error, and the disk is not
  // touched.
  if (int error = Fault("pwrite"); error != 0) {
    SetSystemError(error);
    return false;
  }
  // DiskIo takes one pointer type for both directions, hence the const_cast; the last argument,
  // true, selects writing.
  return DiskIo(volume, offset, static_cast<char*>(const_cast<void*>(bytes)), count, true);
}

// A volume lies either on a File (source) or on its own descriptor (fd), and each is flushed its
// own way.
bool Sync(const FatVolume& volume) {
  if (volume.source != nullptr) {
    if (volume.source->Flush()) return true;
    // What the volume holds in memory may no longer be what its image holds.
    auto& changed = const_cast<FatVolume&>(volume);
    // From here on WriteAt refuses every write with the text below, so nothing more is built on a
    // state that the image may lack.
    changed.writable = false;
    changed.readOnly = "an earlier write to the image failed";
    return false;
  }
  if (::fdatasync(volume.fd.Get()) == 0) return true;
  SetSystemError(errno);
  return false;
}

// The lowest FAT value that ends a chain. Any value from here up is an end too, so callers compare
// with >= and not with ==.
std::uint32_t EndOfChain(const FatVolume& volume) {
  return volume.type == 12 ? 0xFF8 : volume.type == 16 ? 0xFFF8 : 0x0FFFFFF8;
}

// Looks the cluster up in the copy of the FAT in memory, without a bounds check: the caller must
// have passed the cluster through InRange first. The result is raw and may be 0, an end mark or a
// number off the volume.
std::uint32_t FatNext(const FatVolume& volume, std::uint32_t cluster) {
  const unsigned char* fat = volume.fat.data();
  if (volume.type == 12) {
    // Two 12-bit entries share three bytes. Cluster 2 reads the bytes at 3 and 4 and keeps the low
    // 12 bits; cluster 3 reads those at 4 and 5 and keeps the high 12.
    std::uint32_t pair = Get16(fat + cluster + cluster / 2);
    return (cluster & 1) ? pair >> 4 : pair & 0xFFF;
  }
  if (volume.type == 16) return Get16(fat + cluster * 2);
  return Get32(fat + cluster * 4) & 0x0FFFFFFF;
}

// Data clusters are numbered from 2, so a volume of 2847 clusters uses 2 to 2848. Being in range
// does not mean that the image holds the cluster; lastWhole tells that.
bool InRange(const FatVolume& volume, std::uint32_t cluster) {
  return cluster >= 2 && cluster <= volume.clusters + 1;
}

namespace {

// DOS holds at most 65,536 entries of 32 bytes in a directory.
std::size_t DirectoryLimit(const FatVolume& volume) {
  // The limit in clusters, rounded up: 2,097,152 bytes make 512 clusters of 4096 bytes.
  return (65536u * 32u + volume.clusterSize - 1) / volume.clusterSize;
}

// FAT32's free-cluster note is used only where it is one: its three
// signatures right, in the reserved sectors, and not the backup boot sector.
void FindFsInfo(FatVolume& volume, std::uint64_t base, const unsigned char* boot,
                std::uint32_t reserved) {
  // Zero means that there is no usable note, and it stays so on every early return below; a
  // missing note is no error.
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
  // The extent must be set before anything is read, since InExtent judges by it. A partition that
  // claims more than the image holds is cut to the image.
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
  // The 16-bit fields for the total and the FAT size hold zero when the value is kept in the
  // 32-bit field instead.
  std::uint32_t total = Get16(boot + 19) != 0 ? Get16(boot + 19) : Get32(boot + 32);
  std::uint32_t fatSectors = Get16(boot + 22) != 0 ? Get16(boot + 22) : Get32(boot + 36);
  // A power of two has a single bit set, so subtracting one and masking leaves zero: 8 & 7 is 0,
  // but 6 & 5 is 4. Zero is excluded first because it would pass the mask and is later a divisor.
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
  // Rounded up to whole sectors: 224 entries of 32 bytes are 7168 bytes, or 14 sectors of 512. For
  // FAT32 this is 0.
  std::uint64_t rootSectors = (rootEntries * 32ull + bytesPerSector - 1) / bytesPerSector;
  std::uint64_t dataSector = reserved + static_cast<std::uint64_t>(fats) * fatSectors + rootSectors;
  // Must precede the subtraction below, which is unsigned and would wrap to a huge cluster count.
  if (dataSector >= total) {
    problem = "its boot sector leaves no room for data";
    return false;
  }
  // For example, 2880 sectors with 1 reserved, two FATs of 9 and 14 root sectors put the data at
  // sector 33. At one sector per cluster that leaves 2847 clusters, which is below 4085 and so
  // FAT12.
  std::uint64_t clusters = (total - dataSector) / sectorsPerCluster;
  volume.type = fat32 ? 32 : clusters < 4085 ? 12 : 16;
  unsigned bits = volume.type;
  // The last test asks that the FAT have an entry for each cluster plus the two reserved ones. In
  // the example above, 9 * 512 * 8 / 12 gives 3072 entries, enough for 2849. FatNext relies on
  // this.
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
  // Zero stands for the fixed root area, and ReadDirectory takes it in that sense; FAT32 replaces
  // it below with a real cluster.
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
  // Counts the clusters that the extent holds in full. If a cut image holds only 100 of them,
  // lastWhole becomes 101, as numbering starts at 2, and FatChain refuses anything beyond.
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
  // Only the part of the first FAT that describes real clusters is loaded, and never more than the
  // FAT's own size on disk.
  volume.fat.assign(std::min<std::uint64_t>(volume.fatBytes, std::max<std::uint64_t>(fatUsed, 2)),
                    0);
  if (!ReadAt(volume, volume.fatOffset, volume.fat.data(), volume.fat.size())) {
    problem = DosErrorText();
    return false;
  }
  // For FAT12 fatUsed rounds up and may pass the end of the FAT on disk; the extra byte is filled
  // with zero so that the two-byte read for the last cluster stays inside the vector.
  volume.fat.resize(std::max<std::uint64_t>(fatUsed, 2));
  return true;
}

namespace {


// The mounts of this system (source, type, mount point).
struct Mount {
  std::string source, type, point;
};

// Returns an empty list if the table can't be opened; callers can't tell that from a system
// without mounts.
std::vector<Mount> Mounts() {
  std::vector<Mount> mounts;
  std::FILE* file = std::fopen("/proc/self/mountinfo", "re");
  if (file == nullptr) return mounts;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, file) > 0) {
    std::string text = line;
    std::size_t dash = text.find(" - ");
    std::size_t pointStart = 0;
    // The mount point is the fifth field, so this stops at the fourth space. In "36 35 98:0 / /mnt
    // rw - ext4 /dev/sda1 rw" that is the space before /mnt. The type and source are found from "
    // - " instead, since the number of optional fields before it varies.
    for (int field = 0; field < 4 && pointStart != std::string::npos; ++field)
      pointStart = text.find(' ', pointStart + 1);
    if (dash == std::string::npos || pointStart == std::string::npos) continue;
    Mount mount;
    mount.point = text.substr(pointStart + 1, text.find(' ', pointStart + 1) - pointStart - 1);
    std::size_t typeEnd = text.find(' ', dash + 3);
    mount.type = text.substr(dash + 3, typeEnd - dash - 3);
    std::size_t sourceEnd = text.find(' ', typeEnd + 1);
    mount.source = text.substr(typeEnd + 1, sourceEnd - typeEnd - 1);
    mounts.push_back(std::move(mount));
  }
  // getline grows and reuses one buffer for all lines, so it is freed once, after the loop.
  std::free(line);
  std::fclose(file);
  return mounts;
}

// Gives the first line without its newline, or an empty string if the file can't be opened or
// read.
std::string FirstLine(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::string();
  char buffer[4096] = {};
  bool read = std::fgets(buffer, sizeof buffer, file) != nullptr;
  std::fclose(file);
  std::string line = read ? buffer : "";
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Another way into the image than this run: a mount of the image itself (a
// FUSE file system) or a loop device over it that is mounted or held.
// Returns why, or empty.
std::string ServedElsewhere(const std::string& path) {
  // Mount sources and backing files are compared as text, so the path is first made absolute and
  // free of symbolic links.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::string();
  std::vector<Mount> mounts = Mounts();
  for (const Mount& mount : mounts) {
    if (mount.source == real.get()) return "it is mounted (" + mount.type + ")";
  }
  DIR* block = ::opendir("/sys/block");
  if (block == nullptr) return std::string();
  std::string why;
  while (const dirent* d = ::readdir(block)) {
    std::string name = d->d_name;
    if (name.compare(0, 4, "loop") != 0) continue;
    // A loop device with nothing attached has no such file; FirstLine then returns an empty
    // string, which no absolute path equals.
    if (FirstLine("/sys/block/" + name + "/loop/backing_file") != real.get()) continue;
    std::string device = "/dev/" + name;
    for (const Mount& mount : mounts) {
      if (mount.source == device) why = "its loop device " + device + " is mounted";
    }
    if (!why.empty()) break;
    // The kernel refuses O_EXCL while the device is mounted or held so.
    Fd probe(::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    // A loop device that opens exclusively is idle and gives no reason. Any failure does give one,
    // even for lack of permission, because then it can't be shown that the device is idle.
    if (!probe.Valid()) {
      why = errno == EBUSY ? "its loop device " + device + " is in use"
                           : "a loop device (" + device + ") is set up on it";
      break;
    }
  }
  ::closedir(block);
  return why;
}

}  // namespace


bool OpenVolume(const std::string& path, unsigned partition, bool reportOnly, FatVolume& volume) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    SetSystemError(errno);
    return false;
  }
  bool device = S_ISBLK(st.st_mode);
  // O_EXCL on a block device: the kernel refuses it while it is mounted.
  int exclusive = device && !reportOnly ? O_EXCL : 0;
  // As for a host file, an image that its owner may not write is not
  // written, even by root.
  bool mayWrite = !reportOnly && (device || (st.st_mode & S_IWUSR) != 0);
  // Set before opening, so that WriteAt has a reason to give however the open turns out.
  volume.readOnly = reportOnly ? "the run only reports"
                    : mayWrite ? "the image is open for reading only"
                               : "the image is read-only";
  if (mayWrite) volume.fd.Reset(::open(path.c_str(), O_RDWR | exclusive | O_CLOEXEC));
  volume.writable = volume.fd.Valid();
  // Falls back to reading only where writing was not wanted or not permitted. Other errors, such
  // as EBUSY, are kept for the report below. With mayWrite false no open has been tried yet, so
  // errno is not looked at.
  if (!volume.fd.Valid() && (!mayWrite || errno == EACCES || errno == EROFS || errno == EPERM)) {
    volume.fd.Reset(::open(path.c_str(), O_RDONLY | exclusive | O_CLOEXEC));
  }
  if (!volume.fd.Valid()) {
    if (errno == EBUSY) {
      SetError(ErrorAccessDenied, "it is in use (mounted?)");
    } else {
      SetSystemError(errno);
    }
    return false;
  }
  if (!device) {
    // Both kinds of lock: flock, and an OFD lock, which POSIX locks (lockf,
    // fcntl, as emulators take them) conflict with.
    struct flock lock {};
    // The zeroed start and length cover the whole file, however long. A writer needs an exclusive
    // lock, while readers can share.
    lock.l_type = volume.writable ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    // LOCK_NB and F_OFD_SETLK fail at once instead of waiting. EINVAL from fcntl is let pass, as a
    // kernel without OFD locks answers so; the flock then stands alone.
    bool held = ::flock(volume.fd.Get(), (volume.writable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 ||
                (::fcntl(volume.fd.Get(), F_OFD_SETLK, &lock) != 0 && errno != EINVAL);
    if (held) {
      SetError(ErrorAccessDenied, "another program holds it");
      return false;
    }
    // Only a writer has to look for mounts and loop devices. Finding one does not fail the open
    // but turns it into reading only, although the descriptor itself was opened for writing.
    if (volume.writable) {
      std::string why = ServedElsewhere(path);
      if (!why.empty()) {
        volume.writable = false;
        volume.readOnly = "the image is read only here: " + why;
      }
    }
  }
  // For a block device stat gives no useful size, so the ioctl below replaces it.
  volume.imageSize = static_cast<std::uint64_t>(st.st_size);
  if (!device && ReadVhd(volume, volume.imageSize) < 0) return false;
  volume.device = st.st_dev;
  volume.inode = st.st_ino;
  int logicalSector = 0;
  if (device) {
    std::uint64_t bytes = 0;
    if (::ioctl(volume.fd.Get(), BLKGETSIZE64, &bytes) == 0) volume.imageSize = bytes;
    // Zero tells FindVolume that the logical sector size is not known; OpenVolumeOn passes the
    // same.
    if (::ioctl(volume.fd.Get(), BLKSSZGET, &logicalSector) != 0) logicalSector = 0;
  }
  return FindVolume(volume, partition, logicalSector);
}

// Opens a volume inside an already open File. No locks are taken and no mounts are searched here,
// and the caller decides whether writing is allowed and what reason a refused write gives.
bool OpenVolumeOn(File& file, unsigned partition, bool writable, const std::string& readOnly,
                  FatVolume& volume) {
  // Only the address is kept, so the File must outlive the volume's use.
  volume.source = &file;
  volume.writable = writable;
  volume.readOnly = readOnly;
  std::int64_t length = file.Length();
  if (length < 0) return false;
  volume.imageSize = static_cast<std::uint64_t>(length);
  if (ReadVhd(volume, volume.imageSize) < 0) return false;
  return FindVolume(volume, partition, 0);
}


// Rounds up: with clusters of 4096 bytes, size 0 needs none, 4096 needs one and 4097 needs two.
std::size_t ClustersFor(const FatVolume& volume, std::uint64_t size) {
  return static_cast<std::size_t>((size + volume.clusterSize - 1) / volume.clusterSize);
}

// Collects at most limit clusters from first on; more tells whether the chain goes on after them.
// A first cluster of 0 is an empty chain and succeeds. On failure chain keeps the clusters
// gathered so far, so it is of use only after true.
bool FatChain(const FatVolume& volume, std::uint32_t first, std::size_t limit,
              std::vector<std::uint32_t>& chain, bool& more) {
  chain.clear();
  more = false;
  if (first == 0) return true;
  // The cost stays with the clusters asked for, never the volume's size.
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t cluster = first;;) {
    if (!InRange(volume, cluster)) return Damaged("a cluster chain runs off the volume");
    // Tested once a further cluster is known to exist, so a chain of exactly limit clusters ends
    // below with more still false.
    if (chain.size() == limit) {
      more = true;
      return true;
    }
    if (cluster > volume.lastWhole) return Damaged("a cluster lies past the end of the image");
    bool again = false;
    // Short chains are searched directly, which spares them the set. At the 17th cluster the first
    // 16 are copied into it, and from then on a failed insert means a repeat.
    if (chain.size() < 16) {
      again = std::find(chain.begin(), chain.end(), cluster) != chain.end();
    } else {
      if (seen.empty()) seen.insert(chain.begin(), chain.end());
      again = !seen.insert(cluster).second;
    }
    if (again) return Damaged("a cluster chain loops");
    chain.push_back(cluster);
    std::uint32_t next = FatNext(volume, cluster);
    // A next value of 0 (a free cluster) or the bad-cluster mark, 0xFF7 on FAT12, is no end: it
    // goes round the loop and fails InRange.
    if (next >= EndOfChain(volume)) return true;
    cluster = next;
  }
}

// Turns the padded 11 bytes into a name with a dot: "README  TXT" becomes "README.TXT". Bytes
// above 0x7F are passed on as they are, in the volume's own code page.
std::string ShortName(const unsigned char name[11]) {
  std::string base(reinterpret_cast<const char*>(name), 8);
  std::string extension(reinterpret_cast<const char*>(name) + 8, 3);
  if (!base.empty() && base[0] == 0x05)
    base[0] = static_cast<char>(0xE5);  // stands for a real 0xE5
  // If the field is all spaces, find_last_not_of returns npos, and adding 1 wraps to 0, so the
  // whole string is erased.
  base.erase(base.find_last_not_of(' ') + 1);
  extension.erase(extension.find_last_not_of(' ') + 1);
  return extension.empty() ? base : base + "." + extension;
}

// The reverse of ShortName; false if the name doesn't fit 8.3. The split is at the last dot, so in
// "a.b.c" the base keeps a dot and is refused below. On false, packed may be partly filled.
bool PackShortName(const std::string& name, unsigned char packed[11]) {
  std::size_t dot = name.rfind('.');
  std::string base = name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3) return false;
  std::memset(packed, ' ', 11);
  for (std::size_t i = 0; i < base.size() + extension.size(); ++i) {
    unsigned char c =
        static_cast<unsigned char>(i < base.size() ? base[i] : extension[i - base.size()]);
    // The control-character test comes before strchr, which would otherwise find a zero byte at
    // the end of its list.
    if (c < 0x20 || c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) return false;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    // The extension always starts at byte 8: in "readme.txt" the "t" has i = 6 and goes to 8 + 6 -
    // 6 = 8.
    packed[i < base.size() ? i : 8 + i - base.size()] = c;
  }
  // A first byte of 0xE5 marks a deleted entry, so a name that really starts with it is stored
  // with 0x05; ShortName undoes this.
  if (packed[0] == 0xE5) packed[0] = 0x05;
  return true;
}

namespace {

void ParseEntry(const FatVolume& volume, const unsigned char* raw, std::uint64_t offset,
                FatEntry& entry) {
  entry.offset = offset;
  std::memcpy(entry.name, raw, 11);
  entry.attribute = raw[11];
  // The high half of the cluster number counts only on FAT32; elsewhere those two bytes are
  // ignored, whatever they hold.
  entry.cluster = Get16(raw + 26) | (volume.type == 32 ? Get16(raw + 20) << 16 : 0);
  entry.size = Get32(raw + 28);
  entry.time = static_cast<std::uint16_t>(Get16(raw + 22));
  entry.date = static_cast<std::uint16_t>(Get16(raw + 24));
}

}  // namespace

// Rereads a single entry from its place on the volume. It does not touch entry.longNames, which
// only ReadDirectory fills.
bool ReadEntryAt(const FatVolume& volume, std::uint64_t offset, FatEntry& entry) {
  unsigned char raw[32];
  if (!ReadAt(volume, offset, raw, sizeof raw)) return false;
  ParseEntry(volume, raw, offset, entry);
  return true;
}

namespace {

std::string Utf8(const std::u16string& units) {
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t code = units[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      // Joins a surrogate pair and steps over its second unit: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600, written below as four bytes.
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      text += static_cast<char>(0xE0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (code >> 18));
      text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

}  // namespace

// Rereads the name from the offsets that ReadDirectory noted, so these must still be current. An
// entry without long-name parts yields an empty name and true.
bool LongName(const FatVolume& volume, const FatEntry& entry, std::string& name) {
  // The parts lie last first, 13 UTF-16 units each, ended by a zero.
  std::u16string units;
  for (std::uint64_t offset : entry.longNames) {
    unsigned char raw[32];
    if (!ReadAt(volume, offset, raw, sizeof raw)) return false;
    std::u16string part;
    // The 13 units lie in three runs, broken up by the attribute, checksum and cluster fields of
    // the entry.
    for (int field : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
      char16_t unit = static_cast<char16_t>(Get16(raw + field));
      if (unit == 0) break;
      part += unit;
    }
    units.insert(0, part);
  }
  name = Utf8(units);
  return true;
}

// Returns each live short entry in disk order, including "." and ".." and a volume label, which
// callers must expect. Cluster 0 means the fixed root of FAT12 and FAT16. After a failure entries
// may hold part of the list.
bool ReadDirectory(const FatVolume& volume, std::uint32_t cluster, std::vector<FatEntry>& entries) {
  entries.clear();
  // Where the directory's bytes lie: the fixed root, or its clusters.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  if (cluster == 0) {
    if (volume.type == 32) return Damaged("a directory starts at cluster 0");
    spans.emplace_back(volume.rootOffset, volume.rootEntries * 32ull);
  } else {
    std::vector<std::uint32_t> chain;
    bool more = false;
    if (!FatChain(volume, cluster, DirectoryLimit(volume), chain, more)) return false;
    if (more) return Damaged("a directory is longer than DOS allows");
    for (std::uint32_t c : chain) {
      spans.emplace_back(volume.dataOffset + static_cast<std::uint64_t>(c - 2) * volume.clusterSize,
                         volume.clusterSize);
    }
  }
  // Kept outside the loop over spans, so a long name may begin in one cluster and end in the next.
  std::vector<std::uint64_t> longNames;
  unsigned char sum = 0;
  std::vector<unsigned char> bytes;
  for (const auto& [offset, length] : spans) {
    bytes.resize(length);
    if (!ReadAt(volume, offset, bytes.data(), length)) return false;
    for (std::uint64_t at = 0; at + 32 <= length; at += 32) {
      const unsigned char* raw = bytes.data() + at;
      if (raw[0] == 0x00) return true;  // nothing lies past the end mark
      if (raw[0] == 0xE5) {
        longNames.clear();
        continue;
      }
      if (raw[11] == 0x0F) {
        // The 0x40 bit marks the first part on disk of a new name, so parts left over from a
        // broken one are dropped.
        if ((raw[0] & 0x40) != 0) longNames.clear();
        sum = raw[13];
        longNames.push_back(offset + at);
        continue;
      }
      FatEntry entry;
      ParseEntry(volume, raw, offset + at, entry);
      // Long-name entries belong to the short name whose checksum they carry.
      unsigned char check = 0;
      for (int i = 0; i < 11; ++i)
        check = static_cast<unsigned char>(((check & 1) << 7) + (check >> 1) + raw[i]);
      // Without a match the entry is still listed, but with its short name alone. The checksum
      // compared is that of the part nearest the short entry.
      if (!longNames.empty() && check == sum) entry.longNames = longNames;
      longNames.clear();
      entries.push_back(std::move(entry));
    }
  }
  return true;
}

namespace {

// Calls move(offset in the image, offset in the bytes, length) for each
// piece of a file's bytes that lies within one of its clusters.
template <typename Move>
bool ForEachPiece(const FatVolume& volume, const std::vector<std::uint32_t>& chain,
                  std::uint64_t position, std::size_t count, Move move) {
  // With 4096-byte clusters, position 5000 and count 8000 the pieces are 3192 bytes from offset
  // 904 of the second cluster, 4096 from the third and 712 from the fourth. A count of 0 succeeds
  // without looking at the chain.
  for (std::size_t done = 0; done < count;) {
    std::uint64_t index = position / volume.clusterSize;
    std::uint64_t within = position % volume.clusterSize;
    if (index >= chain.size()) return Damaged("a file is longer than its clusters");
    // Checked again here because the chain comes from the caller; a number below 2 would wrap in
    // the subtraction that follows.
    if (!InRange(volume, chain[index]) || chain[index] > volume.lastWhole)
      return Damaged("a cluster chain runs off the volume");
    std::size_t piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(count - done, volume.clusterSize - within));
    std::uint64_t at = volume.dataOffset +
                       static_cast<std::uint64_t>(chain[index] - 2) * volume.clusterSize + within;
    if (!move(at, done, piece)) return false;
    done += piece;
    position += piece;
  }
  return true;
}

}  // namespace

// Position is relative to the start of the file, and chain must begin with the file's first
// cluster. The file's size is not known here, so the caller must keep within it.
bool ReadData(const FatVolume& volume, const std::vector<std::uint32_t>& chain,
              std::uint64_t position, void* bytes, std::size_t count) {
  return ForEachPiece(volume, chain, position, count,
                      [&](std::uint64_t at, std::size_t done, std::size_t piece) {
                        return ReadAt(volume, at, static_cast<char*>(bytes) + done, piece);
                      });
}

// Writes only into clusters already in chain and never extends it or updates the directory entry.
// If a later piece fails, the earlier ones have already been handed to the disk.
bool WriteData(const FatVolume& volume, const std::vector<std::uint32_t>& chain,
               std::uint64_t position, const void* bytes, std::size_t count) {
  return ForEachPiece(volume, chain, position, count,
                      [&](std::uint64_t at, std::size_t done, std::size_t piece) {
                        return WriteAt(volume, at, static_cast<const char*>(bytes) + done, piece);
                      });
}

bool SyncVolume(const FatVolume& volume) {
  return Sync(volume);
}

}  // namespace host

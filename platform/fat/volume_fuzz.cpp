// Fuzzes the FAT volume code over volumes of real layouts. Three template
// volumes are made once, by mkfs.fat and mtools (FAT12 floppy, FAT16, and a
// FAT32 of the fewest clusters mtools writes), each holding infected files of
// many clusters in the root and in a subdirectory, so that heals shorten
// chains, write every FAT copy and update FSInfo, and clean files listed
// after them. An input chooses a template, patches bytes of its boot
// sector, FATs, directories, data or FSInfo, may cut the image short, and
// may wrap the volume in an MBR disk as partition 1 (shorter than the volume,
// if it says so) with a partition 2 behind it. The run heals or quarantines.
//
// An input whose first byte has its top bit set is instead a disk image as
// it stands, partition tables and all (MBR, extended boot records, GPT, VHD),
// mapped as partition 1 + its second byte % 8, or with the high bit of that
// byte, every fourth partition number from 5.
//
// After every input the image keeps its size and is judged by the test's own
// reading of the formats (below), from the image as it was before the run:
// no byte outside the volume changed (the MBR, the gap before partition 1,
// partition 2; on a raw disk every partition table and VHD record, and every
// byte outside the one partition that the changes lie in), and inside the
// volume only FATs, FSInfo, the entries of files, their clusters and free
// clusters; every COM file that changed was infected and is now exactly
// healed (its first three bytes those that its body keeps, decrypted here,
// its body cut off) or quarantined (its name alone changed); the FAT copies
// still agree; and every file the run did not touch reads as it did through
// the FAT as it is now, each link of its chain and each byte. Inside a VHD
// only its records are judged. Nothing may appear beside the image. Any
// other outcome aborts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.h"
#include "testing/fat_oracle.h"
#include "testing/fuzz_scratch.h"
#include "testing/sample.h"

namespace {

using namespace testing_support::fat_oracle;

std::string Scratch;
std::set<std::string> Beside;  // what the scratch directory holds besides the image

// A template: its bytes, kept as the runs of 4 KiB blocks that are not all
// zero, so that laying it out again as a sparse file is cheap.
struct Template {
  std::uint64_t size = 0;
  std::vector<std::pair<std::uint64_t, std::string>> blocks;
  std::string head;  // its first 64 KiB, where the patches find their places
};
Template Templates[3];

void Run(const std::string& command) {
  testing_support::RunFuzzTool("volume_fuzz", command, "dosfstools and mtools");
}

void MakeTemplate(Template& made, const std::string& options, const std::string& kib) {
  std::string image = Scratch + "/template.img";
  std::remove(image.c_str());
  Run("mkfs.fat " + options + " -C " + image + " " + kib);
  std::string i = " -i " + image + " ";
  for (int n = 0; n < 3; ++n) {
    std::string file = Scratch + "/sample" + std::to_string(n);
    std::string bytes = testing_support::InfectedCopy(
        testing_support::ProgramBytes(2000 + 3100 * static_cast<std::size_t>(n), 40u + n));
    testing_support::WriteFuzzFile(file, bytes.data(), bytes.size());
  }
  // Clean files listed after the infected ones, of several clusters each,
  // which a heal must leave as they read.
  std::string clean = testing_support::ProgramBytes(4700, 60);
  testing_support::WriteFuzzFile(Scratch + "/clean", clean.data(), clean.size());
  std::string text(3000, 't');
  testing_support::WriteFuzzFile(Scratch + "/text", text.data(), text.size());
  Run("mcopy" + i + Scratch + "/sample0 ::ONE.COM");
  Run("mcopy" + i + Scratch + "/sample2 ::'Long Name Three.com'");
  Run("mcopy" + i + Scratch + "/clean ::CLEAN.COM");
  Run("mmd" + i + "::GAMES");
  Run("mcopy" + i + Scratch + "/sample1 ::GAMES/TWO.COM");
  Run("mcopy" + i + Scratch + "/sample2 ::GAMES/THREE.COM");
  Run("mcopy" + i + Scratch + "/text ::GAMES/READ.ME");
  std::string bytes = testing_support::FuzzTemplate("volume_fuzz", image);
  made.size = bytes.size();
  made.head = bytes.substr(0, 65536);
  for (std::uint64_t at = 0; at < bytes.size(); at += 4096) {
    std::string block = bytes.substr(at, 4096);
    if (block.find_first_not_of('\0') == std::string::npos) continue;
    if (!made.blocks.empty() && made.blocks.back().first + made.blocks.back().second.size() == at) {
      made.blocks.back().second += block;
    } else {
      made.blocks.emplace_back(at, block);
    }
  }
  std::remove(image.c_str());
}

std::uint32_t Get16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t Get32(const std::string& b, std::size_t at) {
  return Get16(b, at) | (Get16(b, at + 2) << 16);
}

// Where the template's parts lie, for the patches' region numbers.
std::uint64_t RegionStart(const Template& made, unsigned region) {
  const std::string& b = made.head;
  std::uint64_t sector = Get16(b, 11);
  std::uint64_t reserved = Get16(b, 14);
  std::uint64_t fatSectors = Get16(b, 22) != 0 ? Get16(b, 22) : Get32(b, 36);
  std::uint64_t fats = static_cast<unsigned char>(b[16]);
  std::uint64_t root = (reserved + fats * fatSectors) * sector;
  std::uint64_t data = root + (Get16(b, 17) * 32 + sector - 1) / sector * sector;
  switch (region % 6) {
    case 0:
      return 0;
    case 1:
      return reserved * sector;
    case 2:
      return (reserved + fatSectors) * sector;
    case 3:
      return root;
    case 4:
      return data;
    default:
      return Get16(b, 22) == 0 ? Get16(b, 48) * sector : data;
  }
}

constexpr std::uint64_t PartitionStart = 64 * 512;
constexpr std::uint64_t SecondLength = 64 * 1024;
constexpr char SecondPattern = '\x5A';

struct Layout {
  bool raw = false;  // a disk as the input has it, its tables its own
  std::uint64_t volumeAt = 0;
  std::uint64_t volumeExtent = 0;
  std::uint64_t size = 0;
  // The bytes that are no part of the volume, which must stay as laid.
  std::vector<std::pair<std::uint64_t, std::string>> outside;
};

void PutLE32(unsigned char* p, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Lays the input's image out at path; false if the input is too short.
bool LayOut(const std::uint8_t* data, std::size_t size, const std::string& path, Layout& layout,
            bool& quarantine, bool& numbered) {
  if (size < 3) return false;
  const Template& made = Templates[(data[0] & 3) % 3];
  quarantine = (data[0] & 4) != 0;
  bool wrapped = (data[0] & 8) != 0;
  numbered = wrapped && (data[0] & 16) != 0;
  bool cut = (data[0] & 32) != 0;
  bool shorter = (data[0] & 64) != 0;
  std::uint64_t amount =
      (Get16(std::string(reinterpret_cast<const char*>(data + 1), 2), 0) + 1) * 1024ull;

  std::string head = made.head;
  std::uint64_t volumeSize = made.size;
  std::vector<std::pair<std::uint64_t, std::string>> patches;
  for (std::size_t at = 3; at + 4 <= size;) {
    unsigned region = data[at];
    std::uint64_t offset = RegionStart(made, region) + (data[at + 1] | (data[at + 2] << 8));
    std::size_t length = data[at + 3];
    at += 4;
    length = std::min(length, size - at);
    patches.emplace_back(offset, std::string(reinterpret_cast<const char*>(data + at), length));
    at += length;
  }
  if (cut) volumeSize = amount < volumeSize ? volumeSize - amount : 512;

  layout = Layout();
  layout.volumeAt = wrapped ? PartitionStart : 0;
  std::uint64_t partitionLength = volumeSize;
  if (wrapped && shorter) partitionLength = amount < volumeSize ? volumeSize - amount : 512;
  partitionLength = (partitionLength + 511) / 512 * 512;
  layout.size = wrapped ? PartitionStart + partitionLength + SecondLength : volumeSize;
  layout.volumeExtent = wrapped ? std::min(partitionLength, volumeSize) : volumeSize;

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(layout.size)) != 0) std::abort();
  auto put = [&](std::uint64_t at, const std::string& bytes) {
    if (at >= layout.size) return;
    std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), layout.size - at));
    if (::pwrite(fd, bytes.data(), length, static_cast<off_t>(at)) != static_cast<ssize_t>(length))
      std::abort();
  };
  // The volume first, then what lies outside it on top, so that a volume
  // longer than its partition still ends where partition 2 begins.
  std::uint64_t volumeEnd = layout.volumeAt + volumeSize;
  for (const auto& [at, bytes] : made.blocks) {
    if (at < volumeSize) put(layout.volumeAt + at, bytes.substr(0, volumeSize - at));
  }
  for (const auto& [at, bytes] : patches) {
    if (at < volumeSize) put(layout.volumeAt + at, bytes.substr(0, volumeSize - at));
  }
  if (wrapped) {
    unsigned char mbr[512] = {};
    unsigned char* first = mbr + 446;
    first[4] = made.head[82] == 'F' ? 0x0C : 0x06;  // "FAT32" sits at 82 on FAT32
    PutLE32(first + 8, PartitionStart / 512);
    PutLE32(first + 12, partitionLength / 512);
    unsigned char* second = mbr + 446 + 16;
    second[4] = 0x83;
    PutLE32(second + 8, (PartitionStart + partitionLength) / 512);
    PutLE32(second + 12, SecondLength / 512);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    std::string gap(PartitionStart, '\0');
    gap.replace(0, 512, reinterpret_cast<const char*>(mbr), 512);
    layout.outside.emplace_back(0, gap);
    layout.outside.emplace_back(PartitionStart + partitionLength,
                                std::string(SecondLength, SecondPattern));
    for (const auto& [at, bytes] : layout.outside) put(at, bytes);
  }
  (void)volumeEnd;
  ::close(fd);
  return true;
}

// An image's bytes, read through its holes into a buffer kept for the whole
// run: only what the last image held is cleared again, so that a large
// volume costs what its data costs and not its size.
struct ImageBuffer {
  std::string bytes;  // never shorter than size, zeros outside data
  std::size_t size = 0;
  Extents data;  // [from, to)
  std::string_view View() const { return {bytes.data(), size}; }
};

void ReadImage(const std::string& path, ImageBuffer& image) {
  for (auto [from, to] : image.data) std::memset(image.bytes.data() + from, 0, to - from);
  image.data.clear();
  int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
  image.size = static_cast<std::size_t>(st.st_size);
  if (image.bytes.size() < image.size) image.bytes.resize(image.size);
  for (off_t data = ::lseek(fd, 0, SEEK_DATA); data >= 0 && data < st.st_size;) {
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    for (off_t at = data; at < hole;) {
      ssize_t got = ::pread(fd, image.bytes.data() + at, static_cast<std::size_t>(hole - at), at);
      if (got <= 0) std::abort();
      at += got;
    }
    image.data.emplace_back(data, hole);
    data = ::lseek(fd, hole, SEEK_DATA);
  }
  ::close(fd);
}

// Where either image holds data: outside it both are zeros.
Extents Union(const Extents& a, const Extents& b) {
  Extents all = a;
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  Extents merged;
  for (auto [from, to] : all) {
    if (!merged.empty() && from <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, to);
    } else {
      merged.emplace_back(from, to);
    }
  }
  return merged;
}

bool SameBytes(std::string_view a, std::string_view b, const Extents& where) {
  if (a.size() != b.size()) return false;
  for (auto [from, to] : where)
    if (std::memcmp(a.data() + from, b.data() + from, to - from) != 0) return false;
  return true;
}

void CheckOutside(const std::string& path, const Layout& layout) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != layout.size) {
    std::fprintf(stderr, "volume_fuzz: the image changed its size\n");
    std::abort();
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  for (const auto& [at, bytes] : layout.outside) {
    std::string now(bytes.size(), '\0');
    if (::pread(fd, now.data(), now.size(), static_cast<off_t>(at)) !=
            static_cast<ssize_t>(now.size()) ||
        now != bytes) {
      std::fprintf(stderr, "volume_fuzz: a byte outside the volume changed, near %llu\n",
                   static_cast<unsigned long long>(at));
      std::abort();
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Scratch = testing_support::MakeFuzzScratch();
  MakeTemplate(Templates[0], "", "1440");
  // FAT32 by its fields, as mkfs.fat and Linux allow it below 65525
  // clusters: a small volume is laid out and compared fast.
  MakeTemplate(Templates[1], "-F 16 -s 2", "4400");
  MakeTemplate(Templates[2], "-F 32 -s 1", "34000");
  Beside = testing_support::FuzzNames(Scratch);
  Beside.insert("disk.img");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string image = Scratch + "/disk.img";
  Layout layout;
  bool quarantine = false;
  bool numbered = false;
  std::string number = "1";
  if (size >= 2 && (data[0] & 0x80) != 0) {
    // A raw disk: its own tables say where its partitions lie.
    testing_support::WriteFuzzFile(image, data + 2, size - 2);
    layout = Layout();
    layout.size = size - 2;
    layout.raw = true;
    quarantine = (data[0] & 4) != 0;
    numbered = true;
    number = std::to_string((data[1] & 0x80) != 0 ? 5 + 4 * (data[1] % 4) : 1 + data[1] % 8);
  } else if (!LayOut(data, size, image, layout, quarantine, numbered)) {
    return 0;
  }
  std::string option = "A=" + image + (numbered ? "@" + number : "");
  char program[] = "klaricom";
  // One thread, as in the archive target: no workers to start per run.
  char jobs[] = "--jobs";
  char one[] = "1";
  char drive[] = "--drive";
  char mode[] = "/Q";
  char letter[] = "A:";
  char* words[] = {program, jobs,   one, drive, option.data(), quarantine ? mode : letter,
                   letter,  nullptr};
  static ImageBuffer before, after;
  ReadImage(image, before);
  int status = RunKlaricom(7, words);
  if (status < 0 || status > 2) std::abort();
  CheckOutside(image, layout);
  testing_support::CheckNothingBeside("volume_fuzz", Scratch, Beside);
  ReadImage(image, after);
  Extents where = Union(before.data, after.data);
  if (layout.raw) {
    std::string problem = CheckRawDisk(before.View(), after.View());
    if (!problem.empty()) {
      std::fprintf(stderr, "volume_fuzz: %s\n", problem.c_str());
      std::abort();
    }
  } else if (!SameBytes(before.View(), after.View(), where)) {
    std::string problem =
        CheckVolume(before.View(), after.View(), layout.volumeAt, layout.volumeExtent, where);
    if (!problem.empty()) {
      std::fprintf(stderr, "volume_fuzz: %s\n", problem.c_str());
      std::abort();
    }
  }
  return 0;
}

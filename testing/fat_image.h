// FAT images for the tests: made and read by the real tools (mkfs.fat,
// mtools, sfdisk, fsck.fat), and their layout read from the boot sector.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

inline bool HaveTools() {
  return std::system(
             "command -v mkfs.fat mcopy mtype mattrib mdir fsck.fat sfdisk >/dev/null 2>&1") == 0;
}

// A GPT disk as an sfdisk script: a basic data partition (1, at sector 2048),
// a Linux one (2) and an EFI system partition (3, at 22528). 1 and 3 are
// the ones a test formats as FAT.
inline constexpr const char* GptScript =
    "label: gpt\\nstart=2048,size=8192,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
    "start=12288,size=8192,type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n"
    "start=22528,size=8192,type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n";

// Runs a shell command; its exit status.
inline int Sh(const std::string& command) {
  std::string line = "MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1";
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a command prints.
inline std::string Capture(const std::string& command) {
  std::string line = "MTOOLS_SKIP_CHECK=1 " + command + " 2>/dev/null";
  std::FILE* pipe = ::popen(line.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

inline std::uint32_t U16(const std::string& image, std::size_t at) {
  return static_cast<unsigned char>(image[at]) | (static_cast<unsigned char>(image[at + 1]) << 8);
}
inline std::uint32_t U32(const std::string& image, std::size_t at) {
  return U16(image, at) | (U16(image, at + 2) << 16);
}

// Where a volume's parts lie, read from its boot sector.
struct Layout {
  std::size_t fatStart, fatEnd, dataStart, clusterSize, fsInfo;
  bool fat32;
};

inline Layout LayoutOf(const std::string& image) {
  Layout layout{};
  std::size_t sector = U16(image, 11);
  std::size_t fatSectors = U16(image, 22) != 0 ? U16(image, 22) : U32(image, 36);
  layout.fat32 = U16(image, 22) == 0;
  layout.fatStart = U16(image, 14) * sector;
  layout.fatEnd = layout.fatStart + static_cast<unsigned char>(image[16]) * fatSectors * sector;
  layout.dataStart = layout.fatEnd + (U16(image, 17) * 32 + sector - 1) / sector * sector;
  layout.clusterSize = sector * static_cast<unsigned char>(image[13]);
  layout.fsInfo = layout.fat32 ? U16(image, 48) * sector : 0;
  return layout;
}

// The offset of the directory entry with this 11-byte name.
inline std::size_t EntryOf(const std::string& image, const std::string& name11) {
  for (std::size_t at = image.find(name11); at != std::string::npos;
       at = image.find(name11, at + 1)) {
    if (at % 32 == 0) return at;
  }
  return std::string::npos;
}

inline std::size_t FirstClusterOf(const std::string& image, std::size_t entry, bool fat32) {
  return U16(image, entry + 26) | (fat32 ? U16(image, entry + 20) << 16 : 0);
}

// The FAT type of a volume (12, 16 or 32), told by its count of clusters.
inline unsigned FatTypeOf(const std::string& image) {
  Layout layout = LayoutOf(image);
  if (layout.fat32) return 32;
  std::size_t total = U16(image, 19) != 0 ? U16(image, 19) : U32(image, 32);
  std::size_t clusters = (total * U16(image, 11) - layout.dataStart) / layout.clusterSize;
  return clusters < 4085 ? 12 : 16;
}

// The clusters of the chain that starts at first, as the first FAT links
// them (at most as many as the volume has).
inline std::vector<std::size_t> ChainOf(const std::string& image, std::size_t first) {
  Layout layout = LayoutOf(image);
  unsigned type = FatTypeOf(image);
  std::size_t end = type == 12 ? 0xFF8 : type == 16 ? 0xFFF8 : 0x0FFFFFF8;
  std::vector<std::size_t> chain;
  for (std::size_t cluster = first;
       cluster >= 2 && cluster < end && chain.size() < image.size() / layout.clusterSize;) {
    chain.push_back(cluster);
    if (type == 12) {
      std::uint32_t pair = U16(image, layout.fatStart + cluster + cluster / 2);
      cluster = (cluster & 1) ? pair >> 4 : pair & 0xFFF;
    } else if (type == 16) {
      cluster = U16(image, layout.fatStart + cluster * 2);
    } else {
      cluster = U32(image, layout.fatStart + cluster * 4) & 0x0FFFFFFF;
    }
  }
  return chain;
}

// The bytes a heal of the files with these 11-byte names may change: the
// FATs, FAT32's free-cluster note, each file's entry, the first three bytes
// of its first cluster as it was, and the clusters of its chain as it is now
// (a file that loses clusters is written anew in free ones). For a volume
// that lies at base in a disk (length bytes of it), as offsets in the disk.
inline std::vector<std::pair<std::size_t, std::size_t>> HealMayChange(
    const std::string& disk, const std::string& healed, const std::vector<std::string>& names,
    std::size_t base = 0, std::size_t length = std::string::npos) {
  std::string before = disk.substr(base, length);
  std::string after = healed.substr(base, length);
  Layout layout = LayoutOf(before);
  std::vector<std::pair<std::size_t, std::size_t>> allowed;
  auto allow = [&](std::size_t from, std::size_t to) {
    allowed.emplace_back(base + from, base + to);
  };
  allow(layout.fatStart, layout.fatEnd);
  if (layout.fsInfo != 0) allow(layout.fsInfo, layout.fsInfo + 512);
  auto cluster = [&](std::size_t number) {
    return layout.dataStart + (number - 2) * layout.clusterSize;
  };
  for (const std::string& name : names) {
    std::size_t entry = EntryOf(before, name);
    if (entry == std::string::npos) continue;
    allow(entry, entry + 32);
    std::size_t first = cluster(FirstClusterOf(before, entry, layout.fat32));
    allow(first, first + 3);
    for (std::size_t now : ChainOf(after, FirstClusterOf(after, entry, layout.fat32)))
      allow(cluster(now), cluster(now) + layout.clusterSize);
  }
  return allowed;
}

// The first byte at which two images differ outside the allowed ranges, or
// npos.
inline std::size_t StrayChange(const std::string& before, const std::string& after,
                               const std::vector<std::pair<std::size_t, std::size_t>>& allowed) {
  for (std::size_t at = 0; at < before.size() && at < after.size(); ++at) {
    if (before[at] == after[at]) continue;
    bool inside = false;
    for (const auto& [from, to] : allowed) inside = inside || (at >= from && at < to);
    if (!inside) return at;
  }
  return before.size() == after.size() ? std::string::npos : std::min(before.size(), after.size());
}

}  // namespace testing_support

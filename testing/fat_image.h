// FAT images for the tests: made and read by the real tools (mkfs.fat,
// mtools, sfdisk, fsck.fat), and their layout read from the boot sector.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testing_support {

inline bool HaveTools() {
  return std::system(
             "command -v mkfs.fat mcopy mtype mattrib mdir fsck.fat sfdisk >/dev/null 2>&1") == 0;
}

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

}  // namespace testing_support

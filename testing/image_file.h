// An image file of the disk layer over a host file, for the tests of the
// layouts: every read and write goes straight to the file, and the writes
// are counted, so that a test can tell that a refusal wrote nothing.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/disks/disk.h"
#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace testing_support {

class CountingImageFile final : public host::disks::ImageFile {
 public:
  explicit CountingImageFile(const std::string& path, bool writable = true)
      : fd_(::open(path.c_str(), writable ? O_RDWR : O_RDONLY)) {}
  ~CountingImageFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Opened() const { return fd_ >= 0; }
  std::uint64_t Size() const override {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
  }
  bool Read(std::uint64_t position, void* bytes, std::size_t count) override {
    return ::pread(fd_, bytes, count, static_cast<off_t>(position)) == static_cast<ssize_t>(count);
  }
  bool Write(std::uint64_t position, const void* bytes, std::size_t count) override {
    ++writes;
    return ::pwrite(fd_, bytes, count, static_cast<off_t>(position)) == static_cast<ssize_t>(count);
  }
  bool Flush() override { return ::fsync(fd_) == 0; }

  int writes = 0;

 private:
  int fd_;
};

inline std::shared_ptr<CountingImageFile> OpenImageFile(const std::string& path, bool writable = true) {
  return std::make_shared<CountingImageFile>(path, writable);
}

// Every byte of a disk, read through it in pieces that cross its blocks.
inline std::string DiskBytes(host::disks::Disk& disk, std::size_t piece = 3 * 65536 + 512) {
  std::string bytes(static_cast<std::size_t>(disk.Size()), '\0');
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::size_t count = std::min(piece, bytes.size() - at);
    if (!disk.Read(at, bytes.data() + at, count)) return "read failed at " + std::to_string(at);
  }
  return bytes;
}

// A FAT16 volume of mib MiB made by mkfs.fat, with PLAY.COM (a program)
// and FILL.DAT (bytes across a few MiB) copied on by mtools; the offset of
// PLAY.COM's first byte in the volume.
struct Fat16Volume {
  std::string path;
  std::string play = ProgramBytes(6000, 31);
  std::size_t playAt = 0;

  Fat16Volume(const TempTree& tree, unsigned mib = 48) : path(tree / "volume.img") {
    tree.File("PLAY.COM", play);
    tree.File("FILL.DAT", ProgramBytes(3 * 1024 * 1024 + 4321, 32));
    EXPECT_EQ(Sh("mkfs.fat -F 16 -C " + path + " " + std::to_string(mib * 1024)), 0);
    EXPECT_EQ(Sh("mcopy -i " + path + " " + (tree / "FILL.DAT") + " " + (tree / "PLAY.COM") + " ::"), 0);
    std::string raw = ReadBytes(path);
    Layout layout = LayoutOf(raw);
    std::size_t entry = EntryOf(raw, "PLAY    COM");
    if (entry != std::string::npos)
      playAt = layout.dataStart + (FirstClusterOf(raw, entry, false) - 2) * layout.clusterSize;
  }
};

}  // namespace testing_support

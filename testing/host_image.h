// The tests of the disk layouts: the image file, a host file read and
// written by pread and pwrite; the FAT volume that the real tools make and
// convert into each format; and the whole disk read back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "platform/base/errors.h"
#include "platform/disks/disk.h"
#include "platform/dos.h"
#include "testing/fat_image.h"
#include "testing/tree.h"

namespace testing_support {

class HostImage : public host::disks::ImageFile {
 public:
  explicit HostImage(int fd) : fd_(fd) {}
  ~HostImage() override { ::close(fd_); }
  std::uint64_t Size() const override {
    struct stat status {};
    return ::fstat(fd_, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  }
  bool Read(std::uint64_t position, void* bytes, std::size_t count) override {
    return Move(position, static_cast<char*>(bytes), count, false);
  }
  bool Write(std::uint64_t position, const void* bytes, std::size_t count) override {
    ++writes;
    return Move(position, static_cast<char*>(const_cast<void*>(bytes)), count, true);
  }
  bool Flush() override { return ::fsync(fd_) == 0; }

  int writes = 0;

 private:
  bool Move(std::uint64_t position, char* bytes, std::size_t count, bool write) {
    for (std::size_t done = 0; done < count;) {
      off_t at = static_cast<off_t>(position + done);
      ssize_t moved = write ? ::pwrite(fd_, bytes + done, count - done, at)
                            : ::pread(fd_, bytes + done, count - done, at);
      if (moved <= 0) {
        if (moved < 0) {
          host::SetSystemError(errno);
        } else {
          host::SetError(ErrorDamaged, "the image ends early");
        }
        return false;
      }
      done += static_cast<std::size_t>(moved);
    }
    return true;
  }
  int fd_;
};

// The image file at path, open for reading and, if asked, writing; null if
// it cannot be opened.
inline std::shared_ptr<HostImage> OpenHostImage(const std::string& path, bool writable = false) {
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<HostImage>(fd);
}

// The files beside an image in its directory, by relative names that stay
// inside it; null for any other name.
inline host::disks::OpenBeside BesideIn(const std::string& directory) {
  return [directory](const std::string& name) -> std::shared_ptr<host::disks::ImageFile> {
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) {
      host::SetError(ErrorNotAllowed, "it lies outside the drive");
      return nullptr;
    }
    auto image = OpenHostImage(directory + "/" + name);
    if (image == nullptr) host::SetError(ErrorFileNotFound, "it is not there");
    return image;
  };
}

// A program's bytes that are found again in the disk: the marker, then
// bytes that do not repeat.
inline std::string Program(const std::string& marker, std::size_t size) {
  std::string bytes = marker;
  std::uint32_t state = 12345;
  while (bytes.size() < size) {
    state = state * 1103515245u + 12345u;
    bytes += static_cast<char>(state >> 16);
  }
  return bytes;
}

// A FAT16 volume of 16 MiB holding two programs, as raw.img in the tree;
// the rest of the disk is zeros, which the converters leave unallocated.
inline void MakeRawVolume(const TempTree& tree) {
  tree.File("GAME.COM", Program("GAMEGAMEGAME", 150000));
  tree.File("TOOL.COM", Program("TOOLTOOLTOOL", 3000));
  ASSERT_EQ(Sh("truncate -s 16M " + tree / "raw.img"), 0);
  ASSERT_EQ(Sh("mkfs.fat -F 16 " + tree / "raw.img"), 0);
  ASSERT_EQ(Sh("mcopy -i " + tree / "raw.img " + tree / "GAME.COM " + tree / "TOOL.COM ::/"), 0);
}

inline bool HaveQemuImg() {
  return std::system("command -v qemu-img qemu-io >/dev/null 2>&1") == 0;
}

// Runs the commands in the tree's directory, quietly; their exit status.
inline int InTree(const TempTree& tree, const std::string& commands) {
  return Sh("cd " + tree.Path() + " && exec >/dev/null 2>&1 && " + commands);
}

// The disk an image holds, as qemu-img converts it to raw.
inline std::string AsRaw(const TempTree& tree, const std::string& image) {
  EXPECT_EQ(InTree(tree, "qemu-img convert -O raw " + image + " back.raw"), 0);
  return ReadBytes(tree / "back.raw");
}

// The whole disk, read in pieces that straddle every cluster boundary.
inline std::string ReadAll(host::disks::Disk& disk) {
  std::string out(disk.Size(), '\0');
  for (std::size_t at = 0; at < out.size();) {
    std::size_t part = std::min<std::size_t>(12345, out.size() - at);
    if (!disk.Read(at, out.data() + at, part)) {
      ADD_FAILURE() << "read at " << at << ": " << DosErrorText();
      return {};
    }
    at += part;
  }
  return out;
}

inline void Store(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A test over the disk that MakeRawVolume makes: its bytes, and where
// GAME.COM's lie in them.
class RawVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveQemuImg() || !HaveTools()) GTEST_SKIP() << "qemu-img or mtools missing";
    MakeRawVolume(tree);
    raw = ReadBytes(tree / "raw.img");
    game = raw.find("GAMEGAMEGAME");
    ASSERT_NE(game, std::string::npos);
  }

 public:
  // What the tests write into an image, across the end of one of its
  // clusters or grains into the next.
  static constexpr char kWritten[] = "\xE9\x12\x34\x56";

  // Once kWritten was written at `at` through a disk of the image tree/name
  // and the disk closed: qemu-img's check passes, and it reads the bytes
  // there.
  void ExpectQemuImgReadsTheWrite(const std::string& name, std::size_t at) {
    EXPECT_EQ(Sh("qemu-img check " + tree / name), 0);
    std::string expected = raw;
    expected.replace(at, 4, kWritten, 4);
    EXPECT_TRUE(AsRaw(tree, name) == expected);
  }

  TempTree tree;
  std::string raw;
  std::size_t game = 0;
};

// The disk of the image tree/name, by the layout, with the files beside it
// in the tree; null if the layout does not recognise it.
inline std::unique_ptr<host::disks::Disk> OpenInTree(const host::disks::Layout& layout,
                                                     const TempTree& tree, const std::string& name,
                                                     bool writable = false) {
  auto file = OpenHostImage(tree / name, writable);
  if (file == nullptr || !layout.Recognise(*file)) return nullptr;
  return layout.Open(file, BesideIn(tree.Path()));
}

}  // namespace testing_support

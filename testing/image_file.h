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
#include <utility>
#include <vector>

#include "platform/base/little_endian.h"
#include "platform/disks/disk.h"
#include "platform/dos.h"
#include "testing/fat_image.h"
#include "testing/floppy_files.h"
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

inline std::shared_ptr<CountingImageFile> OpenImageFile(const std::string& path,
                                                        bool writable = true) {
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

// Where the first byte of the root's file of this 8.3 name ("PLAY    COM")
// lies in a FAT volume's bytes; 0 if there is none.
inline std::size_t OffsetOfFile(const std::string& raw, const char* name) {
  Layout layout = LayoutOf(raw);
  std::size_t entry = EntryOf(raw, name);
  if (entry == std::string::npos) return 0;
  return layout.dataStart + (FirstClusterOf(raw, entry, false) - 2) * layout.clusterSize;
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
    EXPECT_EQ(
        Sh("mcopy -i " + path + " " + (tree / "FILL.DAT") + " " + (tree / "PLAY.COM") + " ::"), 0);
    playAt = OffsetOfFile(ReadBytes(path), "PLAY    COM");
  }
};

// libdsk's dsktrans, which makes and reads the floppies' images, and mtools.
inline bool HaveDskTools() {
  return HaveTools() && std::system("command -v dsktrans >/dev/null 2>&1") == 0;
}

// A 1.44 MB FAT12 floppy made by mkfs.fat, with files (names and bytes)
// copied on by mtools; the offset of PLAY.COM's first byte, if it is one.
struct FatFloppy {
  TempTree tree;
  std::string path = tree / "floppy.img";
  std::size_t playAt = 0;

  explicit FatFloppy(const std::vector<std::pair<std::string, std::string>>& files) {
    EXPECT_EQ(Sh("mkfs.fat -C " + path + " 1440"), 0);
    std::string copy = "mcopy -i " + path;
    for (const auto& [name, bytes] : files) {
      tree.File(name, bytes);
      copy += ' ';
      copy += tree / name;
    }
    EXPECT_EQ(Sh(copy + " ::"), 0);
    playAt = OffsetOfFile(Bytes(), "PLAY    COM");
  }
  std::string Bytes() const { return ReadBytes(path); }
  // The floppy converted by dsktrans into type, at the returned path.
  std::string Made(const std::string& type) const {
    std::string image = tree / ("floppy." + type);
    ::unlink(image.c_str());
    EXPECT_EQ(Sh("dsktrans -itype raw -otype " + type + " -format pcw1440 " + path + " " + image +
                 " >/dev/null 2>&1"),
              0);
    return image;
  }
  // What libdsk reads from an image of type, as a raw floppy, at
  // tree/dsktrans.raw.
  std::string ReadByDsktrans(const std::string& type, const std::string& image) const {
    std::string raw = tree / "dsktrans.raw";
    ::unlink(raw.c_str());
    EXPECT_EQ(Sh("dsktrans -itype " + type + " -otype raw -format pcw1440 " + image + " " + raw +
                 " >/dev/null 2>&1"),
              0);
    return ReadBytes(raw);
  }
};

// CRC-32C as the VHDX layout defines it: reflected, polynomial 0x1EDC6F41.
inline std::uint32_t Crc32c(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78 & (0u - (crc & 1)));
  }
  return ~crc;
}

// Sums a VHDX header or table of size bytes at `at` again (its CRC-32C at
// its byte 4) after a test changed it.
inline void ResealVhdx(std::string& image, std::size_t at, std::size_t size) {
  auto* field = reinterpret_cast<unsigned char*>(image.data()) + at + 4;
  host::Set32(field, 0);
  host::Set32(field, Crc32c(image.substr(at, size)));
}

// The image at path refused by the layout with the error and a text that
// holds why, and nothing of it written.
inline void ExpectRefused(const host::disks::Layout& layout, const std::string& path, int error,
                          const char* why) {
  auto file = OpenImageFile(path);
  EXPECT_EQ(layout.Open(file, {}), nullptr);
  EXPECT_EQ(DosError(), error);
  EXPECT_NE(std::string(DosErrorText()).find(why), std::string::npos) << DosErrorText();
  EXPECT_EQ(file->writes, 0);
}

// The tests of the formats that qemu-img makes from a Fat16Volume and
// reads back: the layout, and the format as qemu-img names it ("vdi").
struct QemuFormat {
  const host::disks::Layout& layout;
  const char* name;
};

// One way of making an image of a format, by qemu-img's options.
struct QemuKind {
  const char* name;
  const char* options;
};

inline bool HaveQemuImgAndMtools() {
  return HaveTools() && std::system("command -v qemu-img >/dev/null 2>&1") == 0;
}

// The volume as qemu-img converts it into the format, at tree/disk.NAME.
inline std::string QemuImage(const TempTree& tree, const Fat16Volume& volume,
                             const QemuFormat& format, const QemuKind& kind) {
  std::string image = tree / (std::string("disk.") + format.name);
  ::unlink(image.c_str());
  EXPECT_EQ(Sh(std::string("qemu-img convert -f raw -O ") + format.name + " " + kind.options + " " +
               volume.path + " " + image),
            0);
  return image;
}

// The disk of an image as qemu-img reads it, converted to raw at
// tree/back.raw.
inline std::string QemuRaw(const TempTree& tree, const QemuFormat& format,
                           const std::string& image) {
  std::string raw = tree / "back.raw";
  EXPECT_EQ(Sh(std::string("qemu-img convert -f ") + format.name + " -O raw " + image + " " + raw),
            0);
  return ReadBytes(raw);
}

// An image of the volume that qemu-img made, recognised and read through
// the layout: the disk's size and every byte of it as qemu-img reads them,
// which are the volume's.
inline void ExpectReadAsQemuImgReadsIt(const TempTree& tree, const Fat16Volume& volume,
                                       const QemuFormat& format, const std::string& image) {
  auto file = OpenImageFile(image, false);
  ASSERT_TRUE(format.layout.Recognise(*file));
  std::unique_ptr<host::disks::Disk> disk = format.layout.Open(file, {});
  ASSERT_NE(disk, nullptr) << DosErrorText();
  std::string raw = QemuRaw(tree, format, image);
  EXPECT_EQ(disk->Size(), raw.size());
  EXPECT_TRUE(DiskBytes(*disk) == raw);
  EXPECT_TRUE(raw == ReadBytes(volume.path));
}

// PLAY.COM's first three bytes healed through the layout's disk of an image
// of the volume: the disk owns them, the write lands where qemu-img reads
// it, qemu-img check passes, and mtools reads the healed program.
inline void ExpectAHealLandsWhereQemuImgReadsIt(const TempTree& tree, const Fat16Volume& volume,
                                                const QemuFormat& format,
                                                const std::string& image) {
  std::unique_ptr<host::disks::Disk> disk = format.layout.Open(OpenImageFile(image), {});
  ASSERT_NE(disk, nullptr) << DosErrorText();
  std::string healed = volume.play;
  healed.replace(0, 3, "\xE9\x12\x34");
  std::string why;
  ASSERT_TRUE(disk->Owns(volume.playAt, 3, why)) << why;
  ASSERT_TRUE(disk->Write(volume.playAt, healed.data(), 3)) << DosErrorText();
  ASSERT_TRUE(disk->Flush());
  disk.reset();
  EXPECT_EQ(Sh(std::string("qemu-img check -f ") + format.name + " " + image), 0);
  std::string expected = ReadBytes(volume.path);
  expected.replace(volume.playAt, 3, healed.substr(0, 3));
  EXPECT_TRUE(QemuRaw(tree, format, image) == expected);
  EXPECT_TRUE(Capture("mtype -i " + (tree / "back.raw") + " ::PLAY.COM") == healed);
}

// The last 4 KiB of a volume that mkfs.fat and mcopy never wrote, in a
// block that a dynamic image does not hold: not owned (why says so), and
// neither a write there nor one over the whole disk (starting in a held
// block) writes anything.
inline void ExpectBytesNotHeldAreNotWritten(const QemuFormat& format, const std::string& image,
                                            const std::string& notHeld) {
  std::string before = ReadBytes(image);
  auto file = OpenImageFile(image);
  std::unique_ptr<host::disks::Disk> disk = format.layout.Open(file, {});
  ASSERT_NE(disk, nullptr) << DosErrorText();
  std::uint64_t empty = disk->Size() - 4096;
  std::string why;
  EXPECT_FALSE(disk->Owns(empty, 512, why));
  EXPECT_EQ(why, notHeld);
  EXPECT_FALSE(disk->Owns(0, disk->Size(), why));
  EXPECT_FALSE(disk->Write(empty, "ABC", 3));
  EXPECT_EQ(DosError(), ErrorNotAllowed);
  EXPECT_FALSE(disk->Write(0, std::string(disk->Size(), 'x').data(), disk->Size()));
  EXPECT_EQ(file->writes, 0);
  EXPECT_TRUE(ReadBytes(image) == before);
}

}  // namespace testing_support

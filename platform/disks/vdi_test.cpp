// VDI images made by qemu-img from a FAT16 volume: read byte for byte as
// qemu-img reads them, written only into the blocks they hold, and refused
// where their block map is damaged.
#include "platform/disks/vdi.h"

#include <gtest/gtest.h>

#include "platform/base/little_endian.h"
#include "platform/dos.h"
#include "testing/image_file.h"

namespace {

using namespace testing_support;

bool HaveQemuImg() {
  return HaveTools() && std::system("command -v qemu-img >/dev/null 2>&1") == 0;
}

struct VdiCase {
  const char* name;
  const char* options;
};

const VdiCase kKinds[] = {{"dynamic", ""}, {"fixed", "-o static=on"}};

std::string MakeVdi(const TempTree& tree, const Fat16Volume& volume, const VdiCase& kind) {
  std::string image = tree / (std::string(kind.name) + ".vdi");
  EXPECT_EQ(Sh("qemu-img convert -f raw -O vdi " + std::string(kind.options) + " " + volume.path +
               " " + image),
            0);
  return image;
}

std::string AsRaw(const TempTree& tree, const std::string& image) {
  std::string raw = tree / "back.raw";
  EXPECT_EQ(Sh("qemu-img convert -O raw " + image + " " + raw), 0);
  return ReadBytes(raw);
}

TEST(VdiImages, ReadByteForByteAsQemuImgReadsThem) {
  if (!HaveQemuImg()) GTEST_SKIP() << "no qemu-img or mtools";
  for (const VdiCase& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempTree tree;
    Fat16Volume volume(tree);
    std::string image = MakeVdi(tree, volume, kind);
    auto file = OpenImageFile(image, false);
    ASSERT_TRUE(host::disks::VdiLayout().Recognise(*file));
    std::unique_ptr<host::disks::Disk> disk = host::disks::VdiLayout().Open(file, {});
    ASSERT_NE(disk, nullptr) << DosErrorText();
    std::string raw = AsRaw(tree, image);
    EXPECT_EQ(disk->Size(), raw.size());
    EXPECT_TRUE(DiskBytes(*disk) == raw);
    EXPECT_TRUE(raw == ReadBytes(volume.path));
  }
}

TEST(VdiImages, AWriteIntoAHeldBlockLandsWhereQemuImgReadsIt) {
  if (!HaveQemuImg()) GTEST_SKIP() << "no qemu-img or mtools";
  for (const VdiCase& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempTree tree;
    Fat16Volume volume(tree);
    std::string image = MakeVdi(tree, volume, kind);
    std::unique_ptr<host::disks::Disk> disk =
        host::disks::VdiLayout().Open(OpenImageFile(image), {});
    ASSERT_NE(disk, nullptr) << DosErrorText();
    std::string healed = volume.play;
    healed.replace(0, 3, "\xE9\x12\x34");
    std::string why;
    ASSERT_TRUE(disk->Owns(volume.playAt, 3, why)) << why;
    ASSERT_TRUE(disk->Write(volume.playAt, healed.data(), 3)) << DosErrorText();
    ASSERT_TRUE(disk->Flush());
    disk.reset();
    EXPECT_EQ(Sh("qemu-img check " + image), 0);
    std::string expected = ReadBytes(volume.path);
    expected.replace(volume.playAt, 3, healed.substr(0, 3));
    EXPECT_TRUE(AsRaw(tree, image) == expected);
    std::string raw = tree / "back.raw";
    EXPECT_TRUE(Capture("mtype -i " + raw + " ::PLAY.COM") == healed);
  }
}

TEST(VdiImages, ABlockNeverWrittenReadsAsZerosAndIsNotWritten) {
  if (!HaveQemuImg()) GTEST_SKIP() << "no qemu-img or mtools";
  TempTree tree;
  Fat16Volume volume(tree);
  std::string image = MakeVdi(tree, volume, kKinds[0]);
  std::string before = ReadBytes(image);
  auto file = OpenImageFile(image);
  std::unique_ptr<host::disks::Disk> disk = host::disks::VdiLayout().Open(file, {});
  ASSERT_NE(disk, nullptr) << DosErrorText();
  // The last MiB of the volume was never written by mkfs.fat or mcopy.
  std::uint64_t empty = disk->Size() - 4096;
  std::string why;
  EXPECT_FALSE(disk->Owns(empty, 512, why));
  EXPECT_EQ(why, "its sectors lie in a block that the VDI image has not allocated");
  // A run that starts in a held block and ends in an empty one is refused whole.
  EXPECT_FALSE(disk->Owns(0, disk->Size(), why));
  EXPECT_FALSE(disk->Write(empty, "ABC", 3));
  EXPECT_EQ(DosError(), ErrorNotAllowed);
  EXPECT_FALSE(disk->Write(0, std::string(disk->Size(), 'x').data(), disk->Size()));
  EXPECT_EQ(file->writes, 0);
  EXPECT_TRUE(ReadBytes(image) == before);
}

// The fields of a VDI header that a hostile image changes, at their offsets.
constexpr std::size_t kMapStart = 0x154, kDataStart = 0x158, kType = 0x4C, kBlockSize = 0x178;

TEST(VdiImages, AHostileHeaderOrBlockMapIsRefusedWithWhy) {
  if (!HaveQemuImg()) GTEST_SKIP() << "no qemu-img or mtools";
  TempTree tree;
  Fat16Volume volume(tree);
  std::string good = ReadBytes(MakeVdi(tree, volume, kKinds[0]));
  std::size_t map = host::Get32(reinterpret_cast<const unsigned char*>(good.data()) + kMapStart);
  struct Hostile {
    const char* name;
    std::size_t at;
    std::uint32_t value;
    int error;
    const char* why;
  } cases[] = {
      {"an entry off the file", map + 4, 0x00100000, ErrorDamaged, "points off the file"},
      {"two entries on one block", map + 4, 0, ErrorDamaged, "one block to two places"},
      {"the map over the header", kMapStart, 0x100, ErrorDamaged, "over its header"},
      {"the map off the file", kMapStart, 0x7FFFFFF0, ErrorDamaged, "off the file"},
      {"the data over the map", kDataStart, static_cast<std::uint32_t>(map), ErrorDamaged,
       "off the file or over its header"},
      {"a block size of no power of two", kBlockSize, 3 * 512, ErrorDamaged, "block size"},
      {"a differencing image", kType, 4, ErrorNotAllowed, "differencing VDI"},
  };
  for (const Hostile& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    std::string bytes = good;
    host::Set32(reinterpret_cast<unsigned char*>(bytes.data()) + hostile.at, hostile.value);
    tree.File("hostile.vdi", bytes);
    auto file = OpenImageFile(tree / "hostile.vdi");
    EXPECT_EQ(host::disks::VdiLayout().Open(file, {}), nullptr);
    EXPECT_EQ(DosError(), hostile.error);
    EXPECT_NE(std::string(DosErrorText()).find(hostile.why), std::string::npos) << DosErrorText();
    EXPECT_EQ(file->writes, 0);
  }
}

}  // namespace

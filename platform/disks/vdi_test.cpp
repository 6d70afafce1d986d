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

const QemuFormat kVdi{host::disks::VdiLayout(), "vdi"};
const QemuKind kKinds[] = {{"dynamic", ""}, {"fixed", "-o static=on"}};

// The check over an image of a volume of its own in each kind.
void InEachKind(void (*check)(const TempTree&, const Fat16Volume&, const QemuFormat&,
                              const std::string&)) {
  for (const QemuKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempTree tree;
    Fat16Volume volume(tree);
    check(tree, volume, kVdi, QemuImage(tree, volume, kVdi, kind));
  }
}

TEST(VdiImages, ReadByteForByteAsQemuImgReadsThem) {
  if (!HaveQemuImgAndMtools()) GTEST_SKIP() << "no qemu-img or mtools";
  InEachKind(ExpectReadAsQemuImgReadsIt);
}

TEST(VdiImages, AWriteIntoAHeldBlockLandsWhereQemuImgReadsIt) {
  if (!HaveQemuImgAndMtools()) GTEST_SKIP() << "no qemu-img or mtools";
  InEachKind(ExpectAHealLandsWhereQemuImgReadsIt);
}

TEST(VdiImages, ABlockNeverWrittenReadsAsZerosAndIsNotWritten) {
  if (!HaveQemuImgAndMtools()) GTEST_SKIP() << "no qemu-img or mtools";
  TempTree tree;
  Fat16Volume volume(tree);
  ExpectBytesNotHeldAreNotWritten(
      kVdi, QemuImage(tree, volume, kVdi, kKinds[0]),
      "its sectors lie in a block that the VDI image has not allocated");
}

// The fields of a VDI header that a hostile image changes, at their offsets.
constexpr std::size_t kMapStart = 0x154, kDataStart = 0x158, kType = 0x4C, kBlockSize = 0x178;

TEST(VdiImages, AHostileHeaderOrBlockMapIsRefusedWithWhy) {
  if (!HaveQemuImgAndMtools()) GTEST_SKIP() << "no qemu-img or mtools";
  TempTree tree;
  Fat16Volume volume(tree);
  std::string good = ReadBytes(QemuImage(tree, volume, kVdi, kKinds[0]));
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
    ExpectRefused(kVdi.layout, tree / "hostile.vdi", hostile.error, hostile.why);
  }
}

}  // namespace

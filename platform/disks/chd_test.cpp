// CHD images made by chdman from a FAT16 volume, with each codec it offers
// for hard disks: read byte for byte as chdman reads them back, never
// written, refused with why where their header or map is damaged, and a
// damaged hunk found by its CRC when it is read. Through the built
// klaricom, an infected program in one is found as in the raw volume and
// named as not healed.
#include "platform/disks/chd.h"

#include <gtest/gtest.h>

#include "testing/image_file.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

bool HaveChdman() {
  return HaveTools() && std::system("command -v chdman >/dev/null 2>&1") == 0;
}

// The volume made into a CHD image at tree/disk.chd with chdman's codecs.
std::string Chd(const TempTree& tree, const std::string& volume, const std::string& codecs) {
  std::string image = tree / "disk.chd";
  EXPECT_EQ(
      Sh("chdman createhd -f -c " + codecs + " -i " + volume + " -o " + image + " >/dev/null"), 0);
  return image;
}

// The image as chdman reads it back into a raw disk.
std::string ChdmanRaw(const TempTree& tree, const std::string& image) {
  std::string raw = tree / "back.raw";
  EXPECT_EQ(Sh("chdman extracthd -f -i " + image + " -o " + raw + " >/dev/null"), 0);
  return ReadBytes(raw);
}

std::unique_ptr<host::disks::Disk> OpenChd(const std::string& image,
                                           std::shared_ptr<CountingImageFile>* file = nullptr) {
  auto opened = OpenImageFile(image);
  if (file != nullptr) *file = opened;
  EXPECT_TRUE(host::disks::ChdLayout().Recognise(*opened));
  return host::disks::ChdLayout().Open(opened, {});
}

// Each codec list, and the name chdman's listing gives the hunks it packed
// with the codec the case is for, so that the case is seen to read them.
struct Codecs {
  const char* codecs;
  const char* listed;
};
const Codecs kCodecs[] = {
    {"none", "Uncompressed"},
    {"zlib", "Deflate"},
    {"lzma", "LZMA"},
    {"huff", "Huffman"},
    {"flac", "FLAC"},
    {"lzma,zlib,huff,flac", "LZMA"},  // chdman's own choice for hard disks
};

TEST(ChdImages, AreReadByteForByteAsChdmanReadsThemWithEveryCodec) {
  if (!HaveChdman()) GTEST_SKIP() << "no chdman or mtools";
  TempTree tree;
  Fat16Volume volume(tree, 16);
  std::string raw = ReadBytes(volume.path);
  for (const Codecs& codecs : kCodecs) {
    SCOPED_TRACE(codecs.codecs);
    std::string image = Chd(tree, volume.path, codecs.codecs);
    EXPECT_NE(Capture("chdman info -v -i " + image).find(codecs.listed), std::string::npos);
    std::unique_ptr<host::disks::Disk> disk = OpenChd(image);
    ASSERT_NE(disk, nullptr) << DosErrorText();
    EXPECT_EQ(disk->Size(), raw.size());
    std::string back = ChdmanRaw(tree, image);
    EXPECT_TRUE(back == raw);
    EXPECT_TRUE(DiskBytes(*disk) == back);
    EXPECT_TRUE(DiskBytes(*disk, 700) == back);  // pieces that end inside hunks
  }
}

TEST(ChdImages, AreOnlyReadAndNothingOfThemIsWritten) {
  if (!HaveChdman()) GTEST_SKIP() << "no chdman or mtools";
  TempTree tree;
  Fat16Volume volume(tree, 16);
  std::string image = Chd(tree, volume.path, "none");
  std::string before = ReadBytes(image);
  std::shared_ptr<CountingImageFile> file;
  std::unique_ptr<host::disks::Disk> disk = OpenChd(image, &file);
  ASSERT_NE(disk, nullptr) << DosErrorText();
  std::string why;
  EXPECT_FALSE(disk->Owns(volume.playAt, 3, why));
  EXPECT_EQ(why, "its sectors are stored compressed in the CHD image, which is only read");
  EXPECT_FALSE(disk->Write(volume.playAt, "ABC", 3));
  EXPECT_EQ(DosError(), ErrorNotAllowed);
  EXPECT_EQ(file->writes, 0);
  EXPECT_TRUE(ReadBytes(image) == before);
}

void PutBe(std::string& bytes, std::size_t at, std::uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i, value >>= 8)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
}
std::uint64_t GetBe(const std::string& bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// The header's fields, at their offsets.
constexpr std::size_t kVersion = 12, kLogical = 32, kMapAt = 40, kMetadataAt = 48, kHunkBytes = 56,
                      kParentSha1 = 104;

TEST(ChdImages, ADamagedHeaderOrMapIsRefusedWithWhy) {
  if (!HaveChdman()) GTEST_SKIP() << "no chdman or mtools";
  TempTree tree;
  Fat16Volume volume(tree, 16);
  std::string good = ReadBytes(Chd(tree, volume.path, "lzma,zlib,huff,flac"));
  std::size_t map = static_cast<std::size_t>(GetBe(good, kMapAt, 8));
  struct Hostile {
    const char* name;
    std::size_t at;
    std::uint64_t value;
    int width;
    int error;
    const char* why;
  } cases[] = {
      {"an older version", kVersion, 4, 4, ErrorNotAllowed, "CHD image of version 4"},
      {"a hunk size of 0", kHunkBytes, 0, 4, ErrorDamaged, "impossible hunk size"},
      {"a disk of 2^60 bytes", kLogical, std::uint64_t{1} << 60, 8, ErrorNotAllowed, "more hunks"},
      {"a map off the file", kMapAt, good.size() - 4, 8, ErrorDamaged, "map lies off the file"},
      {"a map longer than the file", map, 0x7FFFFFFF, 4, ErrorDamaged, "map lies off the file"},
      {"a map that fails its CRC", map + 10, GetBe(good, map + 10, 2) ^ 0x0101, 2, ErrorDamaged,
       "map fails its CRC"},
      {"a parent named", kParentSha1, 0x1234, 4, ErrorNotAllowed, "made over a parent"},
      {"metadata off the file", kMetadataAt, good.size() + 100, 8, ErrorDamaged,
       "metadata lies off"},
  };
  for (const Hostile& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    std::string bytes = good;
    PutBe(bytes, hostile.at, hostile.value, hostile.width);
    tree.File("hostile.chd", bytes);
    ExpectRefused(host::disks::ChdLayout(), tree / "hostile.chd", hostile.error, hostile.why);
  }
}

// Bytes of the image changed one at a time, across the whole file: each
// change is refused when the image is opened (a table), found when the hunk
// is read (its codec fails, or its CRC does), or lands where no hunk is read
// (the disk reads as before); never does the disk read other bytes.
TEST(ChdImages, AChangedByteIsRefusedOrFoundWhenReadNeverReadAsData) {
  if (!HaveChdman()) GTEST_SKIP() << "no chdman or mtools";
  TempTree tree;
  Fat16Volume volume(tree, 16);
  std::string raw = ReadBytes(volume.path);
  std::string good = ReadBytes(Chd(tree, volume.path, "lzma,zlib,huff,flac"));
  int foundWhenRead = 0;
  constexpr std::size_t kChanges = 48;
  for (std::size_t i = 0; i < kChanges; ++i) {
    std::size_t at = 124 + (good.size() - 124) * i / kChanges;
    SCOPED_TRACE(at);
    std::string changed = good;
    changed[at] = static_cast<char>(changed[at] ^ 0x5A);
    tree.File("changed.chd", changed);
    std::unique_ptr<host::disks::Disk> disk = OpenChd(tree / "changed.chd");
    if (disk == nullptr) continue;
    std::string read = DiskBytes(*disk);
    if (read == raw) continue;
    EXPECT_EQ(read.rfind("read failed at ", 0), 0u);
    EXPECT_EQ(DosError(), ErrorDamaged);
    std::string why = DosErrorText();
    EXPECT_TRUE(why.find("fails its CRC") != std::string::npos ||
                why.find("does not unpack") != std::string::npos)
        << why;
    ++foundWhenRead;
  }
  EXPECT_GT(foundWhenRead, 0);
}

// Through the built klaricom: the CHD image of a volume that holds an
// infected program, on a drive and as a drive, gives the raw volume's lines
// with the program named as infected and not healed, and is left as it was.
TEST(ChdImages, AnInfectedProgramInOneIsFoundAndNamedAsNotHealed) {
  if (!HaveChdman()) GTEST_SKIP() << "no chdman or mtools";
  TempTree tree;
  tree.Directory("drive");
  std::string raw = tree / "volume.img";
  ASSERT_EQ(Sh("mkfs.fat -F 16 -C " + raw + " 16384 >/dev/null"), 0);
  tree.File("put", InfectedCopy(ProgramBytes(4000, 71)));
  ASSERT_EQ(Sh("mmd -i " + raw + " ::GAMES"), 0);
  ASSERT_EQ(Sh("mcopy -i " + raw + " " + (tree / "put") + " ::GAMES/PLAY.COM"), 0);
  std::string image = tree / "drive/DISK.CHD";
  ASSERT_EQ(Sh("chdman createhd -i " + raw + " -o " + image + " >/dev/null"), 0);
  std::string before = ReadBytes(image);

  RunResult asDrive = RunBinary({"--report-only", "--drive", "E=" + image, "E:"}, tree.Path());
  RunResult asRaw = RunBinary({"--report-only", "--drive", "E=" + raw, "E:"}, tree.Path());
  EXPECT_EQ(asDrive.status, asRaw.status) << asDrive.err;
  EXPECT_EQ(asDrive.out, asRaw.out);
  EXPECT_NE(asDrive.out.find("E:\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'."),
            std::string::npos)
      << asDrive.out;

  RunResult heal = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_NE(heal.status, 0);
  EXPECT_NE(heal.out.find("D:\\DISK.CHD\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'."),
            std::string::npos)
      << heal.out;
  EXPECT_NE(
      heal.out.find("Not healed: its sectors are stored compressed in the CHD image, which is "
                    "only read."),
      std::string::npos)
      << heal.out;
  EXPECT_TRUE(ReadBytes(image) == before);
  EXPECT_EQ(Sh("chdman verify -i " + image + " >/dev/null"), 0);
}

}  // namespace

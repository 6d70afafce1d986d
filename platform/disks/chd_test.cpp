// CHD images made by chdman from a FAT16 volume, with each codec it offers
// for hard disks: read byte for byte as chdman reads them back, never
// written, refused with why where their header or map is damaged, and a
// damaged hunk found by its CRC when it is read. Through the built
// klaricom, an infected program in one is found as in the raw volume and
// named as not healed.
#include "platform/disks/chd.h"

#include <gtest/gtest.h>

#include "testing/image_file.h"
#include "testing/raw_sectors.h"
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

// An image stored without codecs maps each hunk by its block number: one
// that points past the file's end is refused with its line, status 2,
// when the image is walked.
TEST(ChdImages, AHunkMappedPastTheEndGivesItsLine) {
  if (!HaveChdman()) GTEST_SKIP() << "no chdman or mtools";
  TempTree tree;
  Fat16Volume volume(tree, 16);
  std::string good = ReadBytes(Chd(tree, volume.path, "none"));
  std::size_t map = static_cast<std::size_t>(GetBe(good, kMapAt, 8));
  ASSERT_NE(GetBe(good, map, 4), 0u);  // the boot sector's hunk is stored
  std::string bytes = good;
  PutBe(bytes, map, good.size() / GetBe(good, kHunkBytes, 4) + 1, 4);
  tree.Directory("drive");
  tree.File("drive/DISK.CHD", bytes);
  RunResult run =
      RunBinary({"--report-only", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("DISK.CHD: the image is damaged: the CHD map points off the file."),
            std::string::npos)
      << run.out;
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

  // A directory of the volume large enough that a host directory's files
  // would be told on several threads: the image's files are read by one.
  std::string many;
  for (int i = 0; i < 80; ++i) {
    std::string name = "many/F" + std::to_string(i) + ".DAT";
    tree.File(name, ProgramBytes(3000, i));
    many += ' ';
    many += tree / name;
  }
  ASSERT_EQ(Sh("mmd -i " + raw + " ::MANY && mcopy -i " + raw + many + " ::MANY"), 0);
  ASSERT_EQ(
      Sh("chdman createhd -f -c zlib -i " + raw + " -o " + (tree / "many.chd") + " >/dev/null"), 0);
  RunResult wide =
      RunBinary({"--report-only", "--drive", "E=" + (tree / "many.chd"), "E:"}, tree.Path());
  EXPECT_EQ(wide.status, 1) << wide.err;
  EXPECT_NE(wide.out.find("PLAY.COM  <--- A `1701 VIRUS'."), std::string::npos) << wide.out;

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

  // The heal asked for checks the whole image by the SHA-1 its header
  // keeps (the line above shows chdman's to be the data's): one changed in
  // the header, which chdman's own check refuses too, gives its line.
  std::string wrong = before;
  wrong[64] = static_cast<char>(wrong[64] ^ 0x01);
  tree.File("drive/DISK.CHD", wrong);
  EXPECT_NE(
      Capture("sh -c 'chdman verify -i " + image + " 2>&1'").find("Error: Raw SHA1 in header"),
      std::string::npos);
  RunResult damaged = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(damaged.status, 2) << damaged.out;
  EXPECT_NE(damaged.out.find("PLAY.COM  <--- A `1701 VIRUS'.  Not healed: the image is damaged: "
                             "the CHD image's data fail their SHA-1."),
            std::string::npos)
      << damaged.out;
  EXPECT_TRUE(ReadBytes(image) == wrong);
}

}  // namespace

namespace {

// The MSF address of a frame count, as a CUE sheet gives it.
std::string Msf(std::size_t frames) {
  auto two = [](std::size_t value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
  };
  return two(frames / 4500) + ":" + two(frames / 75 % 60) + ":" + two(frames % 75);
}

// A CD's layouts as chdman takes them: an ISO file, or a CUE sheet over one
// BIN of raw sectors with an audio track before or after the data track.
struct CdLayout {
  const char* name;
  int mode;  // of the raw data track; 0 for the ISO file itself
  bool audioFirst;
};
const CdLayout kCdLayouts[] = {
    {"an ISO file", 0, false},
    {"raw mode 1, audio after", 1, false},
    {"raw mode 2 form 1, audio after", 2, false},
    {"audio first, then raw mode 1", 1, true},
};

TEST(ChdImages, ACdIsReadAsItsFirstDataTrackWithTheIsoFilesLines) {
  if (!HaveChdman() || std::system("command -v genisoimage >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no chdman or genisoimage";
  TempTree tree;
  tree.Directory("src/GAMES");
  tree.File("src/GAMES/PLAY.COM", InfectedCopy(ProgramBytes(4000, 71)));
  tree.File("src/README.TXT", "not a program");
  std::string isoPath = tree / "CD.ISO";
  ASSERT_EQ(Sh("genisoimage -quiet -o " + isoPath + " " + (tree / "src")), 0);
  std::string iso = ReadBytes(isoPath);
  RunResult expected = RunBinary({"--report-only", "--drive", "E=" + isoPath, "E:"}, tree.Path());
  ASSERT_NE(expected.out.find("PLAY.COM  <--- A `1701 VIRUS'."), std::string::npos) << expected.out;
  std::string audio(97 * 2352, '\0');
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7 % 251);
  for (const CdLayout& layout : kCdLayouts) {
    SCOPED_TRACE(layout.name);
    std::string input = isoPath;
    if (layout.mode != 0) {
      std::string data = RawSectors(iso, layout.mode);
      std::string dataTrack = std::string("  TRACK 0") + (layout.audioFirst ? "2" : "1") +
                              (layout.mode == 1 ? " MODE1/2352\n" : " MODE2/2352\n");
      std::string audioTrack =
          std::string("  TRACK 0") + (layout.audioFirst ? "1" : "2") + " AUDIO\n";
      std::string sheet = "FILE \"cd.bin\" BINARY\n";
      if (layout.audioFirst) {
        sheet += audioTrack + "    INDEX 01 00:00:00\n" + dataTrack + "    INDEX 01 " +
                 Msf(audio.size() / 2352) + "\n";
        tree.File("cd.bin", audio + data);
      } else {
        sheet += dataTrack + "    INDEX 01 00:00:00\n" + audioTrack + "    INDEX 01 " +
                 Msf(data.size() / 2352) + "\n";
        tree.File("cd.bin", data + audio);
      }
      tree.File("cd.cue", sheet);
      input = tree / "cd.cue";
    }
    std::string image = tree / "drive/GAME.CHD";
    tree.Directory("drive");
    ASSERT_EQ(Sh("chdman createcd -f -i " + input + " -o " + image + " >/dev/null"), 0);
    std::string before = ReadBytes(image);
    RunResult run = RunBinary({"--report-only", "--drive", "E=" + image, "E:"}, tree.Path());
    EXPECT_EQ(run.status, expected.status) << run.err;
    EXPECT_EQ(run.out, expected.out);
    RunResult heal = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_NE(heal.out.find("D:\\GAME.CHD\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'."),
              std::string::npos)
        << heal.out;
    EXPECT_NE(heal.out.find("Not healed: the drive is read-only."), std::string::npos) << heal.out;
    EXPECT_TRUE(ReadBytes(image) == before);
  }
}

}  // namespace

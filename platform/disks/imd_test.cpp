// ImageDisk floppies, made by libdsk's dsktrans and by a writer here that
// follows the file's layout (proved by dsktrans reading its files back):
// read as the floppy's sectors in their logical order, written only into
// sectors stored whole, and refused where the file's records are damaged.
#include "platform/disks/imd.h"

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "testing/floppy_files.h"
#include "testing/image_file.h"

namespace {

using namespace testing_support;

// A 1.44 MB FAT12 floppy made by mkfs.fat with PLAY.COM on it.
struct Floppy : FatFloppy {
  static std::string Play() { return ProgramBytes(3000, 41); }
  Floppy() : FatFloppy({{"PLAY.COM", Play()}}) {}
  std::string play = Play();
  // What libdsk reads from an ImageDisk file, as a raw floppy.
  std::string ReadByDsktrans(const std::string& imd) const {
    return FatFloppy::ReadByDsktrans("imd", imd);
  }
};

TEST(ImageDiskFloppies, ReadInLogicalOrderAsLibdskReadsThem) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  std::string raw = floppy.Bytes();
  ASSERT_EQ(raw.size(), 1474560u);
  struct Case {
    const char* name;
    std::string imd;
  } cases[] = {
      {"written by dsktrans", ReadBytes(floppy.Made("imd"))},
      {"interleaved", WriteImd(raw, {.interleave = true})},
      {"with cylinder and head maps", WriteImd(raw, {.interleave = true, .maps = true})},
      {"with a table of sizes", WriteImd(raw, {.sizeTable = true})},
      {"with its tracks in reverse", WriteImd(raw, {.reverseTracks = true})},
      {"stored whole", WriteImd(raw, {.compress = false})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    floppy.tree.File("floppy.imd", c.imd);
    EXPECT_TRUE(floppy.ReadByDsktrans(floppy.tree / "floppy.imd") == raw);
    auto file = OpenImageFile(floppy.tree / "floppy.imd", false);
    ASSERT_TRUE(host::disks::ImdLayout().Recognise(*file));
    std::unique_ptr<host::disks::Disk> disk = host::disks::ImdLayout().Open(file, {});
    ASSERT_NE(disk, nullptr) << DosErrorText();
    EXPECT_EQ(disk->Size(), raw.size());
    EXPECT_TRUE(DiskBytes(*disk, 1000) == raw);
  }
}

TEST(ImageDiskFloppies, AWriteGoesInPlaceIntoSectorsStoredWhole) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  std::string raw = floppy.Bytes();
  std::string imd = floppy.Made("imd");
  std::size_t size = ReadBytes(imd).size();
  std::unique_ptr<host::disks::Disk> disk = host::disks::ImdLayout().Open(OpenImageFile(imd), {});
  ASSERT_NE(disk, nullptr) << DosErrorText();
  // Across the end of the program's first sector, into its second.
  std::string healed = floppy.play;
  std::size_t from = 510;
  healed.replace(from, 4, "WXYZ");
  std::string why;
  ASSERT_TRUE(disk->Owns(floppy.playAt + from, 4, why)) << why;
  ASSERT_TRUE(disk->Write(floppy.playAt + from, "WXYZ", 4)) << DosErrorText();
  ASSERT_TRUE(disk->Flush());
  disk.reset();
  EXPECT_EQ(ReadBytes(imd).size(), size);
  std::string expected = raw;
  expected.replace(floppy.playAt + from, 4, "WXYZ");
  EXPECT_TRUE(floppy.ReadByDsktrans(imd) == expected);
  EXPECT_TRUE(Capture("mtype -i " + (floppy.tree / "dsktrans.raw") + " ::PLAY.COM") == healed);
}

TEST(ImageDiskFloppies, ASectorStoredAsOneRepeatedByteIsNotWritten) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  std::string raw = floppy.Bytes();
  std::string imd = floppy.Made("imd");
  std::string before = ReadBytes(imd);
  auto file = OpenImageFile(imd);
  std::unique_ptr<host::disks::Disk> disk = host::disks::ImdLayout().Open(file, {});
  ASSERT_NE(disk, nullptr) << DosErrorText();
  // The last sector of the floppy is empty; the program's sector and the
  // empty one after it together are refused too.
  std::string why;
  EXPECT_FALSE(disk->Owns(raw.size() - 512, 3, why));
  EXPECT_EQ(why, "the sector is stored compressed in the ImageDisk file");
  std::size_t programEnd = (floppy.playAt + floppy.play.size() + 511) / 512 * 512;
  ASSERT_EQ(raw.substr(programEnd, 512), std::string(512, '\0'));
  EXPECT_FALSE(disk->Owns(programEnd - 100, 200, why));
  EXPECT_FALSE(disk->Write(programEnd - 100, std::string(200, 'x').data(), 200));
  EXPECT_EQ(DosError(), ErrorNotAllowed);
  EXPECT_EQ(file->writes, 0);
  EXPECT_TRUE(ReadBytes(imd) == before);
}

TEST(ImageDiskFloppies, ASectorNeverReadFailsItsReadAndIsNotWritten) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  std::string raw = floppy.Bytes();
  floppy.tree.File("floppy.imd", WriteImd(raw, {.missing = 40}));
  auto file = OpenImageFile(floppy.tree / "floppy.imd");
  std::unique_ptr<host::disks::Disk> disk = host::disks::ImdLayout().Open(file, {});
  ASSERT_NE(disk, nullptr) << DosErrorText();
  std::string bytes(1024, '?');
  EXPECT_TRUE(disk->Read(39 * 512, bytes.data(), 512));
  EXPECT_TRUE(bytes.substr(0, 512) == raw.substr(39 * 512, 512));
  EXPECT_FALSE(disk->Read(39 * 512, bytes.data(), 1024));
  EXPECT_EQ(DosError(), ErrorDamaged);
  std::string why;
  EXPECT_FALSE(disk->Owns(40 * 512 + 10, 1, why));
  EXPECT_EQ(why, "the sector is missing from the ImageDisk file");
  EXPECT_FALSE(disk->Write(40 * 512, "x", 1));
  EXPECT_EQ(file->writes, 0);
}

// What dsktrans reads of an image of type before it stops at the first
// sector it cannot find, as a raw floppy, and whether it stopped.
std::pair<std::string, bool> ReadByDsktransUntilLost(const FatFloppy& floppy, const char* type,
                                                     const std::string& image) {
  std::string raw = floppy.tree / "dsktrans.raw";
  ::unlink(raw.c_str());
  int status = Sh(std::string("dsktrans -itype ") + type + " -otype raw -format pcw1440 " + image +
                  " " + raw + " >/dev/null 2>&1");
  return {ReadBytes(raw), status != 0};
}

TEST(ImageDiskFloppies, ASectorLeftOutOfItsTrackLeavesAHoleInItsOwnPlaceAndTheTrackIsNotWritten) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  std::string raw = floppy.Bytes();
  struct Case {
    const char* name;
    ImdShape shape;
  } cases[] = {
      {"in the middle of a track", {.compress = false, .absent = 40}},
      {"the last of an interleaved track", {.interleave = true, .compress = false, .absent = 53}},
      {"the first of the floppy", {.compress = false, .absent = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t absent = static_cast<std::size_t>(c.shape.absent);
    floppy.tree.File("floppy.imd", WriteImd(raw, c.shape));
    // libdsk reads the floppy up to the sector left out, and no further.
    auto [read, stopped] = ReadByDsktransUntilLost(floppy, "imd", floppy.tree / "floppy.imd");
    EXPECT_TRUE(stopped);
    ASSERT_GE(read.size(), absent * kSectorSize);
    EXPECT_TRUE(read.substr(0, absent * kSectorSize) == raw.substr(0, absent * kSectorSize));

    auto file = OpenImageFile(floppy.tree / "floppy.imd");
    std::unique_ptr<host::disks::Disk> disk = host::disks::ImdLayout().Open(file, {});
    ASSERT_NE(disk, nullptr) << DosErrorText();
    ASSERT_EQ(disk->Size(), raw.size());
    std::string sector(kSectorSize, '?');
    for (std::size_t at = 0; at < raw.size(); at += kSectorSize) {
      if (at / kSectorSize == absent) continue;
      ASSERT_TRUE(disk->Read(at, sector.data(), kSectorSize)) << at << ": " << DosErrorText();
      ASSERT_TRUE(sector == raw.substr(at, kSectorSize)) << at;
    }
    EXPECT_FALSE(disk->Read(absent * kSectorSize, sector.data(), 1));
    EXPECT_EQ(DosError(), ErrorDamaged);
    // No sector of the track is written; the next track is.
    std::size_t track = absent / kSectors * kSectors;
    std::string why;
    for (std::size_t number = 0; number < kSectors; ++number) {
      std::size_t at = (track + number) * kSectorSize;
      EXPECT_FALSE(disk->Owns(at, 1, why));
      EXPECT_EQ(why, track + number == absent
                         ? "the sector is missing from the ImageDisk file"
                         : "a sector of its track is missing from the ImageDisk file");
      EXPECT_FALSE(disk->Write(at, "x", 1));
    }
    EXPECT_EQ(file->writes, 0);
    EXPECT_TRUE(disk->Owns((track + kSectors) * kSectorSize, kSectorSize, why)) << why;
  }
}

// The floppy's shape is the sector size most sectors have and the numbers
// most tracks hold: an 800 KB floppy of 1024-byte sectors numbered from 0,
// as dsktrans makes it, is read whole. A track of other sectors (1024-byte
// ones among 512-byte ones, or a copy-protection track's extra ID) keeps
// its place: what of it has the floppy's shape is read, the rest of its
// places fail their read with the shape that is read, and nothing is
// written into it.
TEST(ImageDiskFloppies, TheFloppysShapeIsWhatMostSectorsHaveAndATrackOfOtherSectorsIsOnlyRead) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  TempTree tree;
  std::string acorn = ProgramBytes(819200, 43);
  tree.File("acorn.raw", acorn);
  ASSERT_EQ(Sh("dsktrans -itype raw -otype imd -format acorn800 " + (tree / "acorn.raw") + " " +
               (tree / "acorn.imd") + " >/dev/null 2>&1"),
            0);
  std::unique_ptr<host::disks::Disk> disk =
      host::disks::ImdLayout().Open(OpenImageFile(tree / "acorn.imd", false), {});
  ASSERT_NE(disk, nullptr) << DosErrorText();
  EXPECT_TRUE(DiskBytes(*disk, 1000) == acorn);

  Floppy floppy;
  const std::string raw = floppy.Bytes();
  const std::size_t trackBytes = kSectors * kSectorSize;
  struct Case {
    const char* name;
    ImdShape shape;
    bool trackRead;  // the odd track's sectors of the floppy's shape are all there
  } cases[] = {
      {"a track of 1024-byte sectors", {.compress = false, .largeTrack = 5}, false},
      {"a track with an extra sector numbered 0x80", {.compress = false, .oddTrack = 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    floppy.tree.File("odd.imd", WriteImd(raw, c.shape));
    if (c.trackRead) {
      // libdsk reads the sectors it is asked for by their IDs.
      EXPECT_TRUE(floppy.ReadByDsktrans(floppy.tree / "odd.imd") == raw);
    }
    auto file = OpenImageFile(floppy.tree / "odd.imd");
    disk = host::disks::ImdLayout().Open(file, {});
    ASSERT_NE(disk, nullptr) << DosErrorText();
    ASSERT_EQ(disk->Size(), raw.size());
    std::string before = raw.substr(0, 5 * trackBytes), after = raw.substr(6 * trackBytes);
    std::string bytes(before.size(), '\0');
    ASSERT_TRUE(disk->Read(0, bytes.data(), bytes.size())) << DosErrorText();
    EXPECT_TRUE(bytes == before);
    bytes.assign(after.size(), '\0');
    ASSERT_TRUE(disk->Read(6 * trackBytes, bytes.data(), bytes.size())) << DosErrorText();
    EXPECT_TRUE(bytes == after);
    bytes.assign(trackBytes, '\0');
    EXPECT_EQ(disk->Read(5 * trackBytes, bytes.data(), bytes.size()), c.trackRead);
    if (c.trackRead) {
      EXPECT_TRUE(bytes == raw.substr(5 * trackBytes, trackBytes));
    } else {
      EXPECT_STREQ(DosErrorText(),
                   "the image is damaged: a track of it holds sectors of another "
                   "size or number, and only its 512-byte sectors numbered 1 to "
                   "18 are read");
    }
    std::string why;
    EXPECT_FALSE(disk->Owns(5 * trackBytes + 600, 1, why));
    EXPECT_EQ(why, c.trackRead
                       ? "its track holds sectors of another size or number than the floppy's"
                       : "the sector is missing from the ImageDisk file");
    EXPECT_FALSE(disk->Write(5 * trackBytes + 600, "x", 1));
    EXPECT_EQ(file->writes, 0);
    EXPECT_TRUE(disk->Owns(6 * trackBytes, trackBytes, why)) << why;
  }
}

// The file with the byte at an offset set to value.
std::string ByteAt(std::string file, std::size_t at, char value) {
  file[at] = value;
  return file;
}

TEST(ImageDiskFloppies, DamagedRecordsAreRefusedWithWhy) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  std::string good = WriteImd(floppy.Bytes(), {});
  std::size_t track = good.find('\x1A') + 1;
  std::string twice = good;
  twice[track + 5 + 1] = 1;  // the second sector numbered as the first
  std::string sameTrack = good;
  std::size_t second = track + 5 + kSectors;
  for (unsigned i = 0; i < kSectors; ++i) second += good[second] == 1 ? 1 + kSectorSize : 2;
  sameTrack[second + 2] = 0;  // cylinder 0 head 1 claims to be head 0
  std::string kind = good;
  kind[track + 5 + kSectors] = 9;
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"cut inside a sector", good.substr(0, good.size() - 100), "cut short"},
      {"cut inside a track's fields", good.substr(0, track + 3), "cut short"},
      {"no end to the comment", "IMD 1.18: no end", "header has no end"},
      {"a mode out of range", ByteAt(good, track, 9), "out of range"},
      {"a head out of range", ByteAt(good, track + 2, 2), "out of range"},
      {"a size code out of range", ByteAt(good, track + 4, 7), "out of range"},
      {"a sector twice", twice, "one sector twice"},
      {"a track twice", sameTrack, "one track twice"},
      {"a record of no known kind", kind, "unknown kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    floppy.tree.File("hostile.imd", c.bytes);
    ExpectRefused(host::disks::ImdLayout(), floppy.tree / "hostile.imd", ErrorDamaged, c.why);
  }
}

}  // namespace

// ImageDisk floppies, made by libdsk's dsktrans and by a writer here that
// follows the file's layout (proved by dsktrans reading its files back):
// read as the floppy's sectors in their logical order, written only into
// sectors stored whole, and refused where the file's records are damaged.
#include "platform/disks/imd.h"

#include <gtest/gtest.h>

#include "platform/dos.h"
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

// How the writer below lays out the file.
struct ImdShape {
  bool interleave = false;   // sectors stored in the order 1, 10, 2, 11, ...
  bool maps = false;         // each track with a cylinder and a head map
  bool sizeTable = false;    // each track with its sectors' sizes given one by one
  bool compress = true;      // a sector of one byte repeated stored as that byte
  bool reverseTracks = false;  // the tracks stored from the last one to the first
  int missing = -1;            // the floppy's sector that was never read, if any
};

// An ImageDisk file of a raw 1.44 MB floppy, written from the file's layout.
std::string WriteImd(const std::string& raw, const ImdShape& shape) {
  std::string out = "IMD 1.18: 20/12/2026 12:00:00\r\nA floppy for the tests\r\n\x1A";
  for (unsigned step = 0; step < kCylinders * kHeads; ++step) {
    unsigned track = shape.reverseTracks ? kCylinders * kHeads - 1 - step : step;
    unsigned cylinder = track / kHeads, head = track % kHeads;
    out += static_cast<char>(3);  // 500 kbps MFM, as a 1.44 MB floppy is read
    out += static_cast<char>(cylinder);
    out += static_cast<char>(head | (shape.maps ? 0xC0 : 0));
    out += static_cast<char>(kSectors);
    out += static_cast<char>(shape.sizeTable ? 0xFF : 2);
    std::vector<unsigned> order;
    for (unsigned i = 0; i < kSectors; ++i)
      order.push_back(shape.interleave ? (i % 2 == 0 ? i / 2 + 1 : i / 2 + 10) : i + 1);
    for (unsigned number : order) out += static_cast<char>(number);
    if (shape.maps) {
      out += std::string(kSectors, static_cast<char>(cylinder));
      out += std::string(kSectors, static_cast<char>(head));
    }
    if (shape.sizeTable) {
      for (unsigned i = 0; i < kSectors; ++i) out += std::string("\x00\x02", 2);
    }
    for (unsigned number : order) {
      std::string sector =
          raw.substr((static_cast<std::size_t>(track) * kSectors + number - 1) * kSectorSize,
                     kSectorSize);
      bool repeated = sector.find_first_not_of(sector[0]) == std::string::npos;
      if (static_cast<int>(track * kSectors + number - 1) == shape.missing) {
        out += static_cast<char>(0);
      } else if (shape.compress && repeated) {
        out += static_cast<char>(2);
        out += sector[0];
      } else {
        out += static_cast<char>(1);
        out += sector;
      }
    }
  }
  return out;
}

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
      {"a mode out of range", std::string(good).replace(track, 1, "\x09"), "out of range"},
      {"a head out of range", std::string(good).replace(track + 2, 1, "\x02"), "out of range"},
      {"a size code out of range", std::string(good).replace(track + 4, 1, "\x07"),
       "out of range"},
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

// TeleDisk and CopyQM floppies, made by libdsk's dsktrans and, for the
// TeleDisk encodings dsktrans does not choose itself, by a writer here that
// follows the file's layout (proved by dsktrans reading its files back):
// read as the floppy's sectors in their logical order, never written, and
// refused with the reason where a header, a track or a sector is damaged.
#include <gtest/gtest.h>

#include <functional>

#include "platform/base/little_endian.h"
#include "platform/disks/cqm.h"
#include "platform/disks/td0.h"
#include "platform/dos.h"
#include "testing/floppy_files.h"
#include "testing/image_file.h"

namespace {

using namespace testing_support;

// A used 1.44 MB floppy made by mkfs.fat and mtools: programs and runs of
// one byte and of short patterns, so that every way of storing a sector
// is met.
struct Floppy : FatFloppy {
  // The two files differ in kind: ProgramBytes gives varied bytes, while Patterned gives long
  // repeats.
  Floppy() : FatFloppy({{"PLAY.COM", ProgramBytes(30000, 51)}, {"PATTERN.DAT", Patterned()}}) {}
  static std::string Patterned() {
    std::string patterned;
    // A period of four bytes, so these sectors repeat a short pattern without being one byte
    // throughout. 20000 is 39 sectors of 512 bytes and 32 bytes more, so the next sector is mixed:
    // 32 bytes of the pattern, then 480 of 0x77.
    for (int i = 0; i < 20000; ++i) patterned += "\x12\x34\x56\x78"[i % 4];
    return patterned + std::string(3000, '\x77') + ProgramBytes(700, 52);
  }
};

// Opens the file with the layout given, without asking LayoutOf which one fits. A caller that
// passes file also gets the counting image beneath the disk, to see afterwards how often it was
// written.
std::unique_ptr<host::disks::Disk> OpenAs(const host::disks::Layout& layout,
                                          const std::string& path,
                                          std::shared_ptr<CountingImageFile>* file = nullptr) {
  auto image = OpenImageFile(path);
  if (file != nullptr) *file = image;
  // An empty OpenBeside holds no function to call, which does for a layout that opens no parent
  // image; the CopyQM one ignores the argument.
  return layout.Open(image, {});
}

TEST(EncodedFloppies, ReadInLogicalOrderAsLibdskReadsThem) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  const std::string raw = floppy.Bytes();
  std::string written = floppy.tree / "written.td0";
  floppy.tree.File("written.td0", WriteTd0(raw));
  // The layouts are held by reference; CqmLayout returns a function's static object, which
  // outlives the table.
  const struct {
    const char* what;
    const host::disks::Layout& layout;
    std::string path;
    const char* type;
  } cases[] = {
      {"TeleDisk by dsktrans", host::disks::Td0Layout(), floppy.Made("tele"), "tele"},
      {"TeleDisk written here", host::disks::Td0Layout(), written, "tele"},
      {"CopyQM by dsktrans", host::disks::CqmLayout(), floppy.Made("copyqm"), "copyqm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The real tool reads the file as the floppy it came from.
    ASSERT_TRUE(floppy.ReadByDsktrans(c.type, c.path) == raw);
    auto file = OpenImageFile(c.path);
    EXPECT_TRUE(c.layout.Recognise(*file));
    // The names are compared, not the addresses: Layouts holds Layout values, so its entry is a
    // different object from the one CqmLayout returns.
    EXPECT_STREQ(host::disks::LayoutOf(*file).name, c.layout.name);
    std::unique_ptr<host::disks::Disk> disk = c.layout.Open(file, {});
    ASSERT_NE(disk, nullptr) << DosErrorText();
    EXPECT_TRUE(DiskBytes(*disk, 1000) == raw);
  }
}

// A sector whose data the copy skipped as free reads as zeros; one whose ID
// was found without data cannot be read, and the rest of the floppy can.
TEST(EncodedFloppies, ASectorWithNoDataReadsAsZerosOrFailsAsNeverRead) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  const std::string raw = floppy.Bytes();
  // Both count sectors from 0 across the whole floppy, so each times kSectorSize is an offset on
  // the disk.
  const int unread = 40, skipped = 2000;
  floppy.tree.File("holes.td0", WriteTd0(raw, unread, skipped));
  std::unique_ptr<host::disks::Disk> disk =
      OpenAs(host::disks::Td0Layout(), floppy.tree / "holes.td0");
  ASSERT_NE(disk, nullptr) << DosErrorText();
  // Filled with 'x' first, so the zeros expected below can only have come from the read.
  std::string sector(kSectorSize, 'x');
  ASSERT_TRUE(disk->Read(skipped * kSectorSize, sector.data(), kSectorSize)) << DosErrorText();
  EXPECT_EQ(sector, std::string(kSectorSize, '\0'));
  // One byte from the middle of the unread sector is enough to fail; the read need not begin at
  // the sector or cover it.
  EXPECT_FALSE(disk->Read(unread * kSectorSize + 100, sector.data(), 1));
  EXPECT_STREQ(DosErrorText(),
               "the image is damaged: a sector of it was never read onto the "
               "TeleDisk file");
  std::string across(2 * kSectorSize, '\0');
  // Sector 39 is good and sector 40 is not: a read that touches both fails as a whole.
  EXPECT_FALSE(disk->Read((unread - 1) * kSectorSize, across.data(), across.size()));
  // These two ranges leave out just the unread sector: before is sectors 0 to 39, after begins at
  // sector 41.
  std::string before(unread * kSectorSize, '\0'),
      after(raw.size() - (unread + 1) * kSectorSize, '\0');
  ASSERT_TRUE(disk->Read(0, before.data(), before.size())) << DosErrorText();
  ASSERT_TRUE(disk->Read((unread + 1) * kSectorSize, after.data(), after.size())) << DosErrorText();
  EXPECT_TRUE(before == raw.substr(0, before.size()));
  std::string expected = raw.substr((unread + 1) * kSectorSize);
  // The string expected begins at sector 41, so floppy sector 2000 is its sector 2000 - 40 - 1 =
  // 1959. The skipped sector is zeros on the disk, whatever the raw floppy had there.
  expected.replace((skipped - unread - 1) * kSectorSize, kSectorSize,
                   std::string(kSectorSize, '\0'));
  EXPECT_TRUE(after == expected);
}

// A sector whose ID the imaging program did not find is left out of its
// track: the sectors after it keep their places, and it fails its read.
TEST(EncodedFloppies, ASectorLeftOutOfItsTrackLeavesAHoleInItsOwnPlace) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  const std::string raw = floppy.Bytes();
  // With the 18 sectors a track of a 1.44 MB floppy, sectors 36 to 53 share a track: 40 lies
  // inside it, 53 is its last, and 0 is the first of the whole floppy. A gap at a track's end has
  // no later sector in that track to show it.
  for (int absent : {40, 53, 0}) {
    SCOPED_TRACE(absent);
    // The -1s match no sector, so the one left out is the only hole.
    floppy.tree.File("lost.td0", WriteTd0(raw, -1, -1, absent));
    // libdsk reads the floppy up to the sector left out, and stops there.
    std::string back = floppy.tree / "dsktrans.raw";
    ::unlink(back.c_str());
    EXPECT_NE(Sh("dsktrans -itype tele -otype raw -format pcw1440 " + (floppy.tree / "lost.td0") +
                 " " + back + " >/dev/null 2>&1"),
              0);
    // The output of an earlier round was removed above, so these bytes come from this run of
    // dsktrans.
    std::string read = ReadBytes(back);
    std::size_t before = static_cast<std::size_t>(absent) * kSectorSize;
    ASSERT_GE(read.size(), before);
    EXPECT_TRUE(read.substr(0, before) == raw.substr(0, before));

    std::unique_ptr<host::disks::Disk> disk =
        OpenAs(host::disks::Td0Layout(), floppy.tree / "lost.td0");
    ASSERT_NE(disk, nullptr) << DosErrorText();
    // The hole still counts towards the size; otherwise each later sector would move down by one.
    ASSERT_EQ(disk->Size(), raw.size());
    std::string bytes(before, '\0'), after(raw.size() - before - kSectorSize, '\0');
    // For sector 0 this asks for no bytes at all, and must still succeed.
    ASSERT_TRUE(disk->Read(0, bytes.data(), bytes.size())) << DosErrorText();
    ASSERT_TRUE(disk->Read(before + kSectorSize, after.data(), after.size())) << DosErrorText();
    EXPECT_TRUE(bytes == raw.substr(0, before));
    EXPECT_TRUE(after == raw.substr(before + kSectorSize));
    EXPECT_FALSE(disk->Read(before + 100, bytes.data(), 1));
    EXPECT_STREQ(DosErrorText(),
                 "the image is damaged: a sector of it was never read onto the "
                 "TeleDisk file");
  }
}

// Owns and Write must give the same reason, one through its argument and the other as the
// platform's error. That no write reached the file is checked twice, by the count of calls and by
// the file's bytes.
TEST(EncodedFloppies, AreNeverWrittenAndSayWhy) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  const struct {
    const host::disks::Layout& layout;
    std::string path;
    const char* why;
  } cases[] = {
      {host::disks::Td0Layout(), floppy.Made("tele"),
       "its sectors are stored encoded in the TeleDisk image, which is only read"},
      {host::disks::CqmLayout(), floppy.Made("copyqm"),
       "its sectors are stored encoded in the CopyQM image, which is only read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.name);
    std::string before = ReadBytes(c.path);
    std::shared_ptr<CountingImageFile> file;
    std::unique_ptr<host::disks::Disk> disk = OpenAs(c.layout, c.path, &file);
    ASSERT_NE(disk, nullptr) << DosErrorText();
    std::string why;
    EXPECT_FALSE(disk->Owns(0, 512, why));
    EXPECT_EQ(why, c.why);
    EXPECT_FALSE(disk->Write(512, "x", 1));
    EXPECT_STREQ(DosErrorText(), c.why);
    EXPECT_EQ(file->writes, 0);
    EXPECT_TRUE(ReadBytes(c.path) == before);
  }
}

// Where the fields of a file lie, found by walking its records as the
// layout gives them.
struct TeleShape {
  std::size_t firstTrack;   // the first track header
  std::size_t firstSector;  // that track's first sector header
  std::size_t firstBlock;   // that sector's data block (its length first)
};

// Works out the offsets that the damage cases below change, since an optional comment block shifts
// everything after the file header.
TeleShape ShapeOf(const std::string& td0) {
  std::size_t at = 12;
  // The top bit of byte 7 says that a comment block follows the 12-byte header: 10 bytes of its
  // own, with the text's length at offset 14, then the text. A text of 30 bytes puts the first
  // track header at 12 + 10 + 30 = 52, its first sector header at 56 and that sector's data block
  // at 62.
  if ((static_cast<unsigned char>(td0[7]) & 0x80) != 0)
    at += 10 + host::Get16(reinterpret_cast<const unsigned char*>(td0.data()) + 14);
  return {at, at + 4, at + 10};
}

// Stores the CRC of the first 10 bytes in the two after them. A case that changes the header on
// purpose needs this, or it would be refused for its CRC and never reach the check it is about.
void SealTeleHeader(std::string& td0) {
  std::string head = td0.substr(0, 10);
  std::string crc = Le16(TeleCrc(head));
  td0.replace(10, 2, crc);
}

TEST(EncodedFloppies, DamagedRecordsAreRefusedWithWhy) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  const std::string td0 = ReadBytes(floppy.Made("tele"));
  const std::string cqm = ReadBytes(floppy.Made("copyqm"));
  const TeleShape shape = ShapeOf(td0);
  // Sets the last header byte so that all 133 sum to a multiple of 256. If the first 132 sum to
  // 1000, the remainder is 232 and the byte becomes 24, for 1024 in all; the outer remainder turns
  // 256 into 0 when the sum already fits.
  auto sealCqm = [](std::string& bytes) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 132; ++i) sum += static_cast<unsigned char>(bytes[i]);
    bytes[132] = static_cast<char>((256 - sum % 256) % 256);
  };
  const struct {
    const char* what;
    const host::disks::Layout& layout;
    std::function<std::string()> make;
    const char* line;
  } cases[] = {
      {"TeleDisk cut short", host::disks::Td0Layout(),
       [&] { return td0.substr(0, td0.size() / 2); },
       "the image is damaged: the TeleDisk file is cut short"},
      {"TeleDisk header CRC", host::disks::Td0Layout(),
       [&] {
         std::string b = td0;
         b[9] = '\x01';
         return b;
       },
       "the image is damaged: the TeleDisk header fails its CRC"},
      {"TeleDisk track CRC", host::disks::Td0Layout(),
       [&] {
         std::string b = td0;
         // The exclusive or changes the byte whatever it held, so the case does not depend on what
         // dsktrans wrote.
         b[shape.firstTrack + 3] ^= 0x5A;
         return b;
       },
       "the image is damaged: a track header of the TeleDisk file fails its CRC"},
      {"TeleDisk sector CRC", host::disks::Td0Layout(),
       [&] {
         std::string b = td0;
         b[shape.firstSector + 5] ^= 0x5A;
         return b;
       },
       "the image is damaged: a sector of the TeleDisk file fails its CRC"},
      {"TeleDisk sector claiming more than its size", host::disks::Td0Layout(),
       [&] {
         std::string b = td0;
         b[shape.firstSector + 3] = 1;
         return b;
       },
       "the image is damaged: a sector of the TeleDisk file holds more or fewer bytes than its "
       "size"},
      {"TeleDisk sector size out of range", host::disks::Td0Layout(),
       [&] {
         std::string b = td0;
         b[shape.firstSector + 3] = 9;
         return b;
       },
       "the image is damaged: a sector of the TeleDisk file has a size out of range"},
      {"TeleDisk block past the end", host::disks::Td0Layout(),
       [&] {
         std::string b = td0.substr(0, shape.firstBlock + 40);
         // The block now claims 65535 bytes where 38 follow its length field.
         b.replace(shape.firstBlock, 2, Le16(0xFFFF));
         return b;
       },
       "the image is damaged: the TeleDisk file is cut short"},
      {"TeleDisk packed whole", host::disks::Td0Layout(),
       [&] {
         std::string b = td0;
         b[0] = 't';
         b[1] = 'd';
         // Sealed again, so that the refusal is for the packing. Its line lacks "the image is
         // damaged", for the file is a kind not read here, not a broken one.
         SealTeleHeader(b);
         return b;
       },
       "it is a TeleDisk image packed whole (advanced compression), which is not read here"},
      {"CopyQM header checksum", host::disks::CqmLayout(),
       [&] {
         std::string b = cqm;
         b[0x20] ^= 0x01;
         return b;
       },
       "the image is damaged: the CopyQM header fails its checksum"},
      {"CopyQM cut short", host::disks::CqmLayout(), [&] { return cqm.substr(0, cqm.size() - 1); },
       "the image is damaged: the CopyQM file is cut short"},
      {"CopyQM impossible geometry", host::disks::CqmLayout(),
       [&] {
         std::string b = cqm;
         // The sector size is stored low byte first, so this makes it 0x0300 = 768: within 128 to
         // 8192, but no power of two, as 768 & 767 is 512.
         b[3] = 0;
         b[4] = 0x03;
         sealCqm(b);
         return b;
       },
       "the image is damaged: the CopyQM header gives an impossible geometry"},
      {"CopyQM runs past its floppy", host::disks::CqmLayout(),
       [&] {
         std::string b = cqm;
         // Half the cylinders, 737280 bytes in place of 1474560, while the runs still describe the
         // whole floppy. The first run to pass that size is refused before it is expanded.
         b[0x5B] = 40;
         sealCqm(b);
         return b;
       },
       "the image is damaged: the CopyQM file holds more than its floppy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    floppy.tree.File("damaged", c.make());
    auto file = OpenImageFile(floppy.tree / "damaged");
    EXPECT_EQ(c.layout.Open(file, {}), nullptr);
    // The text is matched whole, so a file refused by a different check from the one its case is
    // about fails here.
    EXPECT_STREQ(DosErrorText(), c.line);
    EXPECT_EQ(file->writes, 0);
  }
}

}  // namespace

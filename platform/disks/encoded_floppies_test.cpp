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
#include "testing/image_file.h"

namespace {

using namespace testing_support;

// A used 1.44 MB floppy made by mkfs.fat and mtools: programs and runs of
// one byte and of short patterns, so that every way of storing a sector
// is met.
struct Floppy : FatFloppy {
  Floppy() : FatFloppy({{"PLAY.COM", ProgramBytes(30000, 51)}, {"PATTERN.DAT", Patterned()}}) {}
  static std::string Patterned() {
    std::string patterned;
    for (int i = 0; i < 20000; ++i) patterned += "\x12\x34\x56\x78"[i % 4];
    return patterned + std::string(3000, '\x77') + ProgramBytes(700, 52);
  }
};

// TeleDisk's CRC-16 (polynomial 0xA097, from 0, most significant bit first).
std::uint16_t TeleCrc(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (unsigned char byte : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0xA097 : crc << 1);
  }
  return crc;
}

std::string Le16(unsigned value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

// A sector's data block in TeleDisk's third way: runs of literal bytes, and
// patterns of 2, 4 or 8 bytes (a kind of 1, 2 or 3) repeated.
std::string RunsOf(const std::string& data) {
  std::string out;
  std::string literal;
  auto flush = [&] {
    for (std::size_t at = 0; at < literal.size(); at += 255) {
      std::string part = literal.substr(at, 255);
      out += std::string(1, '\0') + static_cast<char>(part.size()) + part;
    }
    literal.clear();
  };
  for (std::size_t at = 0; at < data.size();) {
    bool ran = false;
    for (unsigned kind = 3; kind >= 1 && !ran; --kind) {
      std::size_t length = std::size_t{1} << kind;
      std::size_t count = 1;
      while (at + (count + 1) * length <= data.size() && count < 255 &&
             data.compare(at + count * length, length, data, at, length) == 0)
        ++count;
      if (count >= 3) {
        flush();
        out += static_cast<char>(kind);
        out += static_cast<char>(count);
        out += data.substr(at, length);
        at += count * length;
        ran = true;
      }
    }
    if (!ran) literal += data[at++];
  }
  flush();
  return out;
}

// A TeleDisk file of a raw 1.44 MB floppy, written from the file's layout:
// a comment, tracks stored from the last one to the first, sectors in the
// order 1, 10, 2, 11, ..., each stored as a two-byte pattern where it is
// one, else whole or in runs by turns. The floppy's sector unread (if not
// -1) is an ID with no data; its sector skipped was left out as free.
std::string WriteTd0(const std::string& raw, int unread = -1, int skipped = -1) {
  std::string head = std::string("TD") + '\0' + '\x42' + '\x15' + '\x02' + '\x04' + '\x80' + '\0' +
                     '\x02';
  head += Le16(TeleCrc(head));
  std::string text = std::string("A floppy for the tests") + '\0';
  std::string comment = Le16(static_cast<unsigned>(text.size()));
  comment.append("\x7E\x0B\x14\x0C\x00\x00", 6).append(text);
  std::string out = head + Le16(TeleCrc(comment)) + comment;
  for (unsigned step = 0; step < kCylinders * kHeads; ++step) {
    unsigned track = kCylinders * kHeads - 1 - step;
    unsigned cylinder = track / kHeads, side = track % kHeads;
    std::string fields{static_cast<char>(kSectors), static_cast<char>(cylinder),
                       static_cast<char>(side)};
    out += fields + static_cast<char>(TeleCrc(fields) & 0xFF);
    for (unsigned i = 0; i < kSectors; ++i) {
      unsigned number = i % 2 == 0 ? i / 2 + 1 : i / 2 + 10;
      int index = static_cast<int>(track * kSectors + number - 1);
      std::string data = raw.substr(index * kSectorSize, kSectorSize);
      char flags = index == unread ? '\x20' : index == skipped ? '\x10' : '\0';
      out += std::string{static_cast<char>(cylinder), static_cast<char>(side),
                         static_cast<char>(number), '\x02', flags,
                         static_cast<char>(TeleCrc(data) & 0xFF)};
      if (flags != '\0') continue;
      std::string block(1, '\x02');
      bool pattern = true;
      for (std::size_t at = 2; at < data.size() && pattern; ++at) pattern = data[at] == data[at % 2];
      if (pattern) {
        block[0] = '\x01';
        block.append(Le16(kSectorSize / 2)).append(data, 0, 2);
      } else if ((track + i) % 2 == 0) {
        block[0] = '\0';
        block.append(data);
      } else {
        block.append(RunsOf(data));
      }
      out += Le16(static_cast<unsigned>(block.size())) + block;
    }
  }
  return out + '\xFF';
}

std::unique_ptr<host::disks::Disk> OpenAs(const host::disks::Layout& layout,
                                          const std::string& path,
                                          std::shared_ptr<CountingImageFile>* file = nullptr) {
  auto image = OpenImageFile(path);
  if (file != nullptr) *file = image;
  return layout.Open(image, {});
}

TEST(EncodedFloppies, ReadInLogicalOrderAsLibdskReadsThem) {
  if (!HaveDskTools()) GTEST_SKIP() << "no dsktrans or mtools";
  Floppy floppy;
  const std::string raw = floppy.Bytes();
  std::string written = floppy.tree / "written.td0";
  floppy.tree.File("written.td0", WriteTd0(raw));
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
  const int unread = 40, skipped = 2000;
  floppy.tree.File("holes.td0", WriteTd0(raw, unread, skipped));
  std::unique_ptr<host::disks::Disk> disk = OpenAs(host::disks::Td0Layout(), floppy.tree / "holes.td0");
  ASSERT_NE(disk, nullptr) << DosErrorText();
  std::string sector(kSectorSize, 'x');
  ASSERT_TRUE(disk->Read(skipped * kSectorSize, sector.data(), kSectorSize)) << DosErrorText();
  EXPECT_EQ(sector, std::string(kSectorSize, '\0'));
  EXPECT_FALSE(disk->Read(unread * kSectorSize + 100, sector.data(), 1));
  EXPECT_STREQ(DosErrorText(), "the image is damaged: a sector of it was never read onto the "
                               "TeleDisk file");
  std::string across(2 * kSectorSize, '\0');
  EXPECT_FALSE(disk->Read((unread - 1) * kSectorSize, across.data(), across.size()));
  std::string before(unread * kSectorSize, '\0'), after(raw.size() - (unread + 1) * kSectorSize, '\0');
  ASSERT_TRUE(disk->Read(0, before.data(), before.size())) << DosErrorText();
  ASSERT_TRUE(disk->Read((unread + 1) * kSectorSize, after.data(), after.size())) << DosErrorText();
  EXPECT_TRUE(before == raw.substr(0, before.size()));
  std::string expected = raw.substr((unread + 1) * kSectorSize);
  expected.replace((skipped - unread - 1) * kSectorSize, kSectorSize, std::string(kSectorSize, '\0'));
  EXPECT_TRUE(after == expected);
}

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
  std::size_t firstTrack;     // the first track header
  std::size_t firstSector;    // that track's first sector header
  std::size_t firstBlock;     // that sector's data block (its length first)
};

TeleShape ShapeOf(const std::string& td0) {
  std::size_t at = 12;
  if ((static_cast<unsigned char>(td0[7]) & 0x80) != 0)
    at += 10 + host::Get16(reinterpret_cast<const unsigned char*>(td0.data()) + 14);
  return {at, at + 4, at + 10};
}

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
      {"TeleDisk cut short", host::disks::Td0Layout(), [&] { return td0.substr(0, td0.size() / 2); },
       "the image is damaged: the TeleDisk file is cut short"},
      {"TeleDisk header CRC", host::disks::Td0Layout(),
       [&] { std::string b = td0; b[9] = '\x01'; return b; },
       "the image is damaged: the TeleDisk header fails its CRC"},
      {"TeleDisk track CRC", host::disks::Td0Layout(),
       [&] { std::string b = td0; b[shape.firstTrack + 3] ^= 0x5A; return b; },
       "the image is damaged: a track header of the TeleDisk file fails its CRC"},
      {"TeleDisk sector CRC", host::disks::Td0Layout(),
       [&] { std::string b = td0; b[shape.firstSector + 5] ^= 0x5A; return b; },
       "the image is damaged: a sector of the TeleDisk file fails its CRC"},
      {"TeleDisk sector claiming more than its size", host::disks::Td0Layout(),
       [&] { std::string b = td0; b[shape.firstSector + 3] = 1; return b; },
       "the image is damaged: a sector of the TeleDisk file holds more or fewer bytes than its "
       "size"},
      {"TeleDisk sector size out of range", host::disks::Td0Layout(),
       [&] { std::string b = td0; b[shape.firstSector + 3] = 9; return b; },
       "the image is damaged: a sector of the TeleDisk file has a size out of range"},
      {"TeleDisk block past the end", host::disks::Td0Layout(),
       [&] {
         std::string b = td0.substr(0, shape.firstBlock + 40);
         b.replace(shape.firstBlock, 2, Le16(0xFFFF));
         return b;
       },
       "the image is damaged: the TeleDisk file is cut short"},
      {"TeleDisk packed whole", host::disks::Td0Layout(),
       [&] { std::string b = td0; b[0] = 't'; b[1] = 'd'; SealTeleHeader(b); return b; },
       "it is a TeleDisk image packed whole (advanced compression), which is not read here"},
      {"CopyQM header checksum", host::disks::CqmLayout(),
       [&] { std::string b = cqm; b[0x20] ^= 0x01; return b; },
       "the image is damaged: the CopyQM header fails its checksum"},
      {"CopyQM cut short", host::disks::CqmLayout(), [&] { return cqm.substr(0, cqm.size() - 1); },
       "the image is damaged: the CopyQM file is cut short"},
      {"CopyQM impossible geometry", host::disks::CqmLayout(),
       [&] { std::string b = cqm; b[3] = 0; b[4] = 0x03; sealCqm(b); return b; },
       "the image is damaged: the CopyQM header gives an impossible geometry"},
      {"CopyQM runs past its floppy", host::disks::CqmLayout(),
       [&] { std::string b = cqm; b[0x5B] = 40; sealCqm(b); return b; },
       "the image is damaged: the CopyQM file holds more than its floppy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    floppy.tree.File("damaged", c.make());
    auto file = OpenImageFile(floppy.tree / "damaged");
    EXPECT_EQ(c.layout.Open(file, {}), nullptr);
    EXPECT_STREQ(DosErrorText(), c.line);
    EXPECT_EQ(file->writes, 0);
  }
}

}  // namespace

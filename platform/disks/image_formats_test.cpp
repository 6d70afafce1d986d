// The emulators' disk images (VirtualBox's VDI, Hyper-V's VHDX, ImageDisk
// floppies), made by the real tools from FAT volumes that hold an infected
// program, walked by the built klaricom on a drive and as a drive, and read
// afterwards by the real tools (qemu-img, dsktrans, mtools, fsck.fat).
#include <gtest/gtest.h>

#include "platform/base/little_endian.h"
#include "testing/fat_image.h"
#include "testing/floppy_files.h"
#include "testing/image_file.h"
#include "testing/sample.h"
#include "testing/snapshot.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

bool HaveImageTools() {
  return HaveTools() && std::system("command -v qemu-img dsktrans >/dev/null 2>&1") == 0;
}

// An image and how the real tools read it back as a raw disk.
struct Format {
  const char* name;  // its file's name on the drive
  const char* make;  // the command that makes it from $RAW into $IMAGE
  const char* back;  // the command that reads $IMAGE back into $RAW
  bool floppy;
};

const Format kFormats[] = {
    {"GAMES.VDI", "qemu-img convert -f raw -O vdi $RAW $IMAGE",
     "qemu-img convert -f vdi -O raw $IMAGE $RAW", false},
    {"FIXED.VDI", "qemu-img convert -f raw -O vdi -o static=on $RAW $IMAGE",
     "qemu-img convert -f vdi -O raw $IMAGE $RAW", false},
    {"DISK.VHDX", "qemu-img convert -f raw -O vhdx $RAW $IMAGE",
     "qemu-img convert -f vhdx -O raw $IMAGE $RAW", false},
    {"FIXED.VHDX", "qemu-img convert -f raw -O vhdx -o subformat=fixed $RAW $IMAGE",
     "qemu-img convert -f vhdx -O raw $IMAGE $RAW", false},
    {"FLOPPY.IMD", "dsktrans -itype raw -otype imd -format pcw1440 $RAW $IMAGE",
     "dsktrans -itype imd -otype raw -format pcw1440 $IMAGE $RAW", true},
};

std::string Fill(std::string command, const std::string& raw, const std::string& image) {
  command.replace(command.find("$RAW"), 4, raw);
  command.replace(command.find("$IMAGE"), 6, image);
  return command;
}

class ImageFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveImageTools()) GTEST_SKIP() << "needs dosfstools, mtools, qemu-img and dsktrans";
    tree.Directory("drive/IMAGES");
  }
  // A FAT16 volume (or a 1.44 MB floppy) holding GAMES/PLAY.COM infected,
  // made into the format's image at path. The volume has been used: its
  // free clusters hold what a deleted file left there, as a heal's shorter
  // copy of the program needs free clusters that the image stores whole.
  void Make(const Format& format, const std::string& path, const std::string& program) {
    std::string raw = tree / "made.raw";
    ::unlink(raw.c_str());
    EXPECT_EQ(
        Sh(format.floppy ? "mkfs.fat -C " + raw + " 1440" : "mkfs.fat -F 16 -C " + raw + " 32768"),
        0);
    tree.File("old", ProgramBytes(200000, 72));
    EXPECT_EQ(Sh("mcopy -i " + raw + " " + (tree / "old") + " ::OLD.DAT"), 0);
    EXPECT_EQ(Sh("mdel -i " + raw + " ::OLD.DAT"), 0);
    tree.File("put", InfectedCopy(program));
    EXPECT_EQ(Sh("mmd -i " + raw + " ::GAMES"), 0);
    EXPECT_EQ(Sh("mcopy -i " + raw + " " + (tree / "put") + " ::GAMES/PLAY.COM"), 0);
    ::unlink(path.c_str());
    EXPECT_EQ(Sh(Fill(format.make, raw, path)), 0);
  }
  // The image read back by the real tools: the raw disk's path.
  std::string Back(const Format& format, const std::string& path) {
    std::string raw = tree / "back.raw";
    ::unlink(raw.c_str());
    EXPECT_EQ(Sh(Fill(format.back, raw, path)), 0);
    return raw;
  }
  RunResult Run(std::vector<std::string> words) {
    words.insert(words.begin(), {"--drive", "D=" + (tree / "drive")});
    words.push_back("D:");
    return RunBinary(words, tree.Path());
  }
  TempTree tree;
  std::string original = ProgramBytes(4000, 71);
};

TEST_F(ImageFormats, AreFoundOnADriveAndHealedInPlace) {
  for (const Format& format : kFormats)
    Make(format, tree / ("drive/IMAGES/" + std::string(format.name)), original);
  RunResult run = Run({});
  EXPECT_EQ(run.status, 1) << run.out;
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    EXPECT_NE(
        run.out.find("D:\\IMAGES\\" + std::string(format.name) +
                     "\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Healing bytes: "),
        std::string::npos)
        << run.out;
    std::string image = tree / ("drive/IMAGES/" + std::string(format.name));
    if (!format.floppy) {
      EXPECT_EQ(Sh("qemu-img check " + image), 0);
    }
    std::string raw = Back(format, image);
    EXPECT_EQ(Sh("fsck.fat -n " + raw), 0);
    EXPECT_TRUE(Capture("mtype -i " + raw + " ::GAMES/PLAY.COM") == original);
  }
  EXPECT_NE(run.out.find("5 were healed."), std::string::npos) << run.out;
}

TEST_F(ImageFormats, AnImageIsAcceptedAsADrive) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    std::string image = tree / format.name;
    Make(format, image, original);
    RunResult run = RunBinary({"--drive", "E=" + image, "E:"}, tree.Path());
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("E:\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Healing"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(Capture("mtype -i " + Back(format, image) + " ::GAMES/PLAY.COM") == original);
  }
}

TEST_F(ImageFormats, WhatTheImageDoesNotOwnInPlaceIsNotHealedAndNotWritten) {
  // A VHDX whose log still holds entries: both headers name a log.
  Make(kFormats[2], tree / "drive/IMAGES/LOGGED.VHDX", original);
  std::string vhdx = ReadBytes(tree / "drive/IMAGES/LOGGED.VHDX");
  for (std::size_t at : {64 * 1024, 128 * 1024}) {
    vhdx[at + 48] = 0x5A;
    ResealVhdx(vhdx, at, 4096);
  }
  tree.File("drive/IMAGES/LOGGED.VHDX", vhdx);
  // A floppy whose program holds a sector of zeros, which dsktrans stores
  // as one repeated byte.
  std::string holed = original;
  holed.replace(1024, 1024, std::string(1024, '\0'));
  Make(kFormats[4], tree / "drive/IMAGES/HOLED.IMD", holed);
  std::map<std::string, std::string> before = Contents(tree / "drive");
  RunResult run = Run({});
  EXPECT_EQ(run.status, 2) << run.out;
  for (const std::string& line :
       {std::string("D:\\IMAGES\\LOGGED.VHDX\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  "
                    "Not healed: the VHDX image holds a log not yet replayed, which the program "
                    "that wrote it replays when it opens it again.\r\n"),
        std::string("D:\\IMAGES\\HOLED.IMD\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  "
                    "Not healed: the sector is stored compressed in the ImageDisk file.\r\n")}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_TRUE(Contents(tree / "drive") == before);
}

// A floppy formatted fresh: every free sector holds one byte repeated, which
// dsktrans stores so, while the program's own sectors are stored whole. A
// heal's shorter copy would need free clusters stored whole: nothing is
// written, not even the first bytes.
TEST_F(ImageFormats, AHealThatNeedsFreeSectorsTheImageDoesNotOwnWritesNothing) {
  std::string raw = tree / "fresh.raw";
  ASSERT_EQ(Sh("mkfs.fat -C " + raw + " 1440"), 0);
  tree.File("put", InfectedCopy(original));
  ASSERT_EQ(Sh("mcopy -i " + raw + " " + (tree / "put") + " ::PLAY.COM"), 0);
  std::string image = tree / "drive/FRESH.IMD";
  ASSERT_EQ(Sh(Fill(kFormats[4].make, raw, image)), 0);
  std::string before = ReadBytes(image);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--drive", "D=" + (tree / "drive"), "D:"},
        std::vector<std::string>{"--drive", "A=" + image, "A:"}}) {
    RunResult run = RunBinary(words, tree.Path());
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("PLAY.COM  <--- A `1701 VIRUS'.  Not healed: the virus body cannot be "
                           "cut off (the volume has too few free clusters that the image owns in "
                           "place for the new file: the sector is stored compressed in the "
                           "ImageDisk file).\r\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(ReadBytes(image) == before);
  }
}

// TeleDisk and CopyQM floppies store their sectors encoded: walked and
// checked, never written.
TEST_F(ImageFormats, EncodedFloppiesAreCheckedAndNotHealedWithTheReason) {
  const Format encoded[] = {
      {"FLOPPY.TD0", "dsktrans -itype raw -otype tele -format pcw1440 $RAW $IMAGE >/dev/null 2>&1",
       "", true},
      {"FLOPPY.CQM",
       "dsktrans -itype raw -otype copyqm -format pcw1440 $RAW $IMAGE >/dev/null 2>&1", "", true},
  };
  for (const Format& format : encoded)
    Make(format, tree / ("drive/IMAGES/" + std::string(format.name)), original);
  std::map<std::string, std::string> before = Contents(tree / "drive");
  RunResult run = Run({});
  EXPECT_EQ(run.status, 2) << run.out;
  for (const char* line :
       {"D:\\IMAGES\\FLOPPY.CQM\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Not healed: "
        "its "
        "sectors are stored encoded in the CopyQM image, which is only read.\r\n",
        "D:\\IMAGES\\FLOPPY.TD0\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Not healed: "
        "its "
        "sectors are stored encoded in the TeleDisk image, which is only read.\r\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_TRUE(Contents(tree / "drive") == before);
  // As a drive of its own, and with --report-only, the same file is found.
  RunResult alone = RunBinary(
      {"--report-only", "--drive", "E=" + (tree / "drive/IMAGES/FLOPPY.TD0"), "E:"}, tree.Path());
  EXPECT_EQ(alone.status, 1) << alone.out << alone.err;
  EXPECT_NE(alone.out.find("PLAY.COM  <--- A `1701 VIRUS'."), std::string::npos) << alone.out;
}

// The raw floppy that an ImageDisk file of whole sectors holds, read from
// the file's layout: each sector put in its place by its track and its
// number; a place the file leaves out keeps what `holes` has there.
std::string FloppyOfImd(const std::string& imd, std::string holes) {
  std::size_t at = imd.find('\x1A') + 1;
  while (at < imd.size()) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(imd[i]); };
    unsigned cylinder = byte(at + 1), head = byte(at + 2), count = byte(at + 3);
    std::size_t numbers = at + 5;
    at = numbers + count;
    for (unsigned i = 0; i < count; ++i) {
      EXPECT_EQ(byte(at), 1u);  // stored whole
      std::size_t place =
          ((cylinder * kHeads + head) * kSectors + byte(numbers + i) - 1) * kSectorSize;
      holes.replace(place, kSectorSize, imd, at + 1, kSectorSize);
      at += 1 + kSectorSize;
    }
  }
  return holes;
}

// A floppy whose imaging left out the third sector of TWO.COM, which holds
// the virus body. ONE.COM, TWO.COM and THREE.COM share that track and are
// found where their sectors lie, FOUR.COM lies on a track stored whole. An
// ImageDisk file is healed only where nothing is written into the track
// that lacks a sector; TWO.COM gets the line of its lost sector.
TEST_F(ImageFormats, AFloppyThatLacksASectorIsReadByEachSectorsNumberAndItsTrackIsNotWritten) {
  std::string raw = tree / "lost.raw";
  ASSERT_EQ(Sh("mkfs.fat -C " + raw + " 1440"), 0);
  const char* names[] = {"ONE.COM", "TWO.COM", "THREE.COM", "FILL.DAT", "FOUR.COM"};
  std::vector<std::string> programs;
  for (int i = 0; i < 5; ++i) {
    programs.push_back(ProgramBytes(i == 3 ? 4000 : 1000, 80 + i));
    tree.File(names[i], i == 3 ? programs.back() : InfectedCopy(programs.back()));
    ASSERT_EQ(Sh("mcopy -i " + raw + " " + (tree / names[i]) + " ::"), 0);
  }
  std::string floppy = ReadBytes(raw);
  std::size_t two = OffsetOfFile(floppy, "TWO     COM") / kSectorSize;
  std::size_t four = OffsetOfFile(floppy, "FOUR    COM") / kSectorSize;
  ASSERT_EQ(two % kSectors, 3u);  // its track holds sectors of ONE.COM and THREE.COM too
  ASSERT_EQ(four / kSectors, two / kSectors + 1);
  int absent = static_cast<int>(two + 2);
  tree.File("drive/LOST.IMD", WriteImd(floppy, {.compress = false, .absent = absent}));
  tree.File("drive/LOST.TD0", WriteTd0(floppy, -1, -1, absent));
  std::string td0 = ReadBytes(tree / "drive/LOST.TD0");
  RunResult run = Run({});
  EXPECT_EQ(run.status, 2) << run.out;
  std::string notImd =
      "  <--- A `1701 VIRUS'.  Not healed: a sector of its track is missing from the ImageDisk "
      "file.\r\n";
  std::string notTd0 =
      "  <--- A `1701 VIRUS'.  Not healed: its sectors are stored encoded in the TeleDisk image, "
      "which is only read.\r\n";
  std::string lost = "             TWO.COM  could not be read, so it was not checked.\r\n";
  for (const std::string& line :
       {"D:\\LOST.IMD\r\n             ONE.COM" + notImd + lost + "           THREE.COM" + notImd +
            "            FOUR.COM  <--- A `1701 VIRUS'.  Healing bytes: ",
        "D:\\LOST.TD0\r\n             ONE.COM" + notTd0 + lost + "           THREE.COM" + notTd0 +
            "            FOUR.COM" + notTd0}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_TRUE(ReadBytes(tree / "drive/LOST.TD0") == td0);
  // The ImageDisk file read back by its layout: a sound volume, FOUR.COM
  // healed, the others and the track of the lost sector as they were.
  std::string healed = FloppyOfImd(ReadBytes(tree / "drive/LOST.IMD"), floppy);
  tree.File("healed.raw", healed);
  EXPECT_EQ(Sh("fsck.fat -n " + (tree / "healed.raw")), 0);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(names[i]);
    std::string expected = i == 3 || i == 4 ? programs[i] : InfectedCopy(programs[i]);
    EXPECT_TRUE(Capture("mtype -i " + (tree / "healed.raw") + " ::" + names[i]) == expected);
  }
  std::size_t track = two / kSectors * kSectors * kSectorSize;
  EXPECT_TRUE(healed.substr(track, kSectors * kSectorSize) ==
              floppy.substr(track, kSectors * kSectorSize));
}

TEST_F(ImageFormats, ADamagedImageGivesItsLineAndStaysAsItWas) {
  Make(kFormats[0], tree / "drive/IMAGES/GAMES.VDI", original);
  std::string vdi = ReadBytes(tree / "drive/IMAGES/GAMES.VDI");
  auto* bytes = reinterpret_cast<unsigned char*>(vdi.data());
  host::Set32(bytes + host::Get32(bytes + 0x154), 0x00FFFFF0);  // block 0 far off the file
  tree.File("drive/IMAGES/GAMES.VDI", vdi);
  tree.File("drive/IMAGES/CUT.VHDX", "vhdxfile" + std::string(100000, '\0'));
  std::map<std::string, std::string> before = Contents(tree / "drive");
  RunResult run = Run({});
  EXPECT_EQ(run.status, 2) << run.out;
  for (const char* line :
       {"Cannot enter directory D:\\IMAGES\\GAMES.VDI: the image is damaged: the VDI block map "
        "points off the file.",
        "Cannot enter directory D:\\IMAGES\\CUT.VHDX: the image is damaged: a table of the VHDX "
        "image lies off the file."}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_TRUE(Contents(tree / "drive") == before);
}

}  // namespace

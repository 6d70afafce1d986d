// Disk and CD images found on a drive, walked by the built klaricom, and read
// afterwards by the real tools (isoinfo).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/snapshot.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

bool HaveCdTools() {
  return std::system("command -v genisoimage isoinfo >/dev/null 2>&1") == 0;
}

struct CdTree {
  std::string original = ProgramBytes(5000, 21);
  std::string infected = InfectedCopy(original);
  std::string clean = ProgramBytes(3000, 22);
  TempTree tree;
  std::string image = tree / "drive/CD.ISO";

  // GAMES/PLAY.COM infected, GAMES/DEEP/MORE.COM infected, CLEAN.COM clean,
  // and an archive with an infected member.
  CdTree() {
    tree.File("src/GAMES/PLAY.COM", infected);
    tree.File("src/GAMES/DEEP/MORE.COM", infected);
    tree.File("src/CLEAN.COM", clean);
    ZipMember member;
    member.name = "PACKED.COM";
    member.data = infected;
    tree.File("src/PACK.ZIP", MakeZip({member}));
    tree.Directory("drive");
    EXPECT_EQ(Sh("genisoimage -quiet -o " + image + " " + (tree / "src")), 0);
  }
};

TEST(CdImages, EveryComFileIsCheckedAndNothingIsWritten) {
  if (!HaveCdTools()) GTEST_SKIP() << "no genisoimage";
  CdTree cd;
  std::string before = ReadBytes(cd.image);
  ASSERT_FALSE(before.empty());
  for (const char* mode : {"/H", "/Q"}) {
    RunResult run = RunBinary({"--drive", "D=" + (cd.tree / "drive"), mode, "D:"}, cd.tree.Path());
    EXPECT_EQ(run.status, 2) << run.out;
    std::string refused = std::string(mode) == "/H" ? "Not healed: " : "Not quarantined: ";
    for (const std::string& line :
         {std::string("D:\\CD.ISO\r\n           CLEAN.COM  is ok.\r\n"),
          "D:\\CD.ISO\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  " + refused +
              "the drive is read-only.\r\n",
          "D:\\CD.ISO\\GAMES\\DEEP\r\n            MORE.COM  <--- A `1701 VIRUS'.  " + refused +
              "the drive is read-only.\r\n",
          "D:\\CD.ISO\\PACK.ZIP\r\n          PACKED.COM  <--- A `1701 VIRUS'.  " + refused}) {
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
    EXPECT_NE(run.out.find("4 files found.\r\n3 were infected"), std::string::npos) << run.out;
  }
  EXPECT_TRUE(ReadBytes(cd.image) == before);
  EXPECT_TRUE(Capture("isoinfo -i " + cd.image + " -x '/GAMES/PLAY.COM;1'") == cd.infected);
  EXPECT_EQ(Capture("ls -A " + (cd.tree / "drive")), "CD.ISO\n");
}

TEST(CdImages, AnImageInsideAnArchiveIsWalkedToo) {
  if (!HaveCdTools()) GTEST_SKIP() << "no genisoimage";
  CdTree cd;
  ZipMember member;
  member.name = "DISCS/CD.ISO";
  member.data = ReadBytes(cd.image);
  cd.tree.File("drive/DISCS.ZIP", MakeZip({member}));
  ::unlink(cd.image.c_str());
  std::map<std::string, std::string> made = Contents(cd.tree.Path());
  RunResult run =
      RunBinary({"--report-only", "--drive", "D=" + (cd.tree / "drive"), "D:"}, cd.tree.Path());
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("D:\\DISCS.ZIP\\DISCS\\CD.ISO\\GAMES\\DEEP\r\n            MORE.COM  <--- "
                         "A `1701 VIRUS'.  Left as it is (report only).\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(Contents(cd.tree.Path()) == made);
  RunResult off =
      RunBinary({"--no-archives", "--drive", "D=" + (cd.tree / "drive"), "D:"}, cd.tree.Path());
  EXPECT_NE(off.out.find("0 files found."), std::string::npos) << off.out;
}

// Finds the directory record named name (as stored) in the image.
std::size_t RecordOf(const std::string& image, const std::string& name) {
  for (std::size_t at = image.find(name, 16 * 2048); at != std::string::npos;
       at = image.find(name, at + 1)) {
    std::size_t record = at - 33;
    if (static_cast<unsigned char>(image[record + 32]) == name.size()) return record;
  }
  return std::string::npos;
}

TEST(CdImages, DamagedImagesGiveTheirLineAndStayAsTheyWere) {
  if (!HaveCdTools()) GTEST_SKIP() << "no genisoimage";
  CdTree cd;
  const std::string good = ReadBytes(cd.image);
  std::size_t deep = RecordOf(good, "DEEP"), play = RecordOf(good, "PLAY.COM;1");
  ASSERT_NE(deep, std::string::npos);
  ASSERT_NE(play, std::string::npos);
  std::size_t rootAt = 16 * 2048 + 156 + 2;
  auto patched = [&](std::size_t at, const std::string& bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  struct Case {
    const char* title;
    std::string image;
    const char* line;
  } cases[] = {
      {"a directory that leads back to the root", patched(deep + 2, good.substr(rootAt, 4)),
       "Cannot enter directory D:\\CD.ISO\\GAMES\\DEEP: the CD image is damaged: a directory "
       "leads back to one above it."},
      {"a file whose extent lies off the image", patched(play + 2, std::string("\xF0\xFF\xFF\x0F")),
       "            PLAY.COM  could not be checked: the CD image is damaged: an extent lies past "
       "its "
       "end."},
      {"cut short after its descriptors", good.substr(0, 18 * 2048),
       "Cannot enter directory D:\\CD.ISO: the CD image is damaged: an extent lies past its end."},
      {"no primary volume descriptor", patched(16 * 2048, std::string(1, '\2')),
       "Cannot enter directory D:\\CD.ISO: the CD image is damaged: "},
  };
  for (const Case& c : cases) {
    cd.tree.File("drive/CD.ISO", c.image);
    RunResult run = RunBinary({"--drive", "D=" + (cd.tree / "drive"), "D:"}, cd.tree.Path());
    EXPECT_EQ(run.status, 2) << c.title << "\n" << run.out;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.title << "\n" << run.out;
    EXPECT_TRUE(ReadBytes(cd.image) == c.image) << c.title;
  }
  // A file named as an image that holds none is an ordinary file, short or
  // as long as a disk's first sectors.
  for (const std::string& bytes : {std::string("not a CD at all"), std::string(8192, 'x')}) {
    cd.tree.File("drive/CD.ISO", bytes);
    RunResult plain = RunBinary({"--drive", "D=" + (cd.tree / "drive"), "D:"}, cd.tree.Path());
    EXPECT_EQ(plain.status, 0) << plain.out;
  }
}

// Disk images of FAT volumes, made by the real tools, side by side in a tree.
class DiskImages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
    tree.Directory("drive/IMAGES");
  }
  // A disk of partitions made by an sfdisk script, each (number, start)
  // formatted and given an infected PART.COM; returns the originals.
  std::vector<std::string> Disk(const std::string& path, const std::string& script,
                                const std::vector<std::pair<unsigned, unsigned>>& volumes) {
    std::vector<std::string> originals;
    EXPECT_EQ(Sh("truncate -s 64M " + path), 0);
    EXPECT_EQ(Sh("printf '" + script + "' | sfdisk -q " + path), 0);
    for (const auto& [number, start] : volumes) {
      EXPECT_EQ(Sh("mkfs.fat --offset " + std::to_string(start) + " " + path + " 4096"), 0);
      originals.push_back(ProgramBytes(3000 + number * 100, 60 + number));
      tree.File("put", InfectedCopy(originals.back()));
      EXPECT_EQ(Sh("mcopy -i " + path + "@@" + std::to_string(start * 512) + " " + (tree / "put") +
                   " ::PART.COM"),
                0);
    }
    return originals;
  }
  RunResult Run(std::vector<std::string> words) {
    words.insert(words.begin(), {"--drive", "D=" + (tree / "drive")});
    words.push_back("D:");
    return RunBinary(words, tree.Path());
  }
  TempTree tree;
};

TEST_F(DiskImages, AFloppyImageInATreeIsHealedInPlace) {
  std::string image = tree / "drive/IMAGES/GAMES.IMG";
  std::string original = ProgramBytes(4000, 31);
  ASSERT_EQ(Sh("mkfs.fat -C " + image + " 1440"), 0);
  tree.File("put", InfectedCopy(original));
  ASSERT_EQ(Sh("mmd -i " + image + " ::GAMES"), 0);
  ASSERT_EQ(Sh("mcopy -i " + image + " " + (tree / "put") + " ::GAMES/PLAY.COM"), 0);
  RunResult run = Run({});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("D:\\IMAGES\\GAMES.IMG\\GAMES\r\n            PLAY.COM  <--- A `1701 "
                         "VIRUS'.  Healing bytes: "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Sh("fsck.fat -n " + image), 0);
  EXPECT_TRUE(Capture("mtype -i " + image + " ::GAMES/PLAY.COM") == original);
  EXPECT_EQ(Capture("ls -A " + (tree / "drive/IMAGES")), "GAMES.IMG\n");
}

class FloppySizes : public ::testing::TestWithParam<int> {};

// Every standard floppy, as mkfs.fat lays it out: healed in place, clean,
// and changed nowhere but in the file's clusters, its entry and the FATs.
TEST_P(FloppySizes, AreHealedInPlaceAndChangedNowhereElse) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools and mtools";
  TempTree tree;
  std::string image = tree / "drive/DISK.IMA";
  tree.Directory("drive");
  ASSERT_EQ(Sh("mkfs.fat -C " + image + " " + std::to_string(GetParam())), 0);
  std::string original = ProgramBytes(2500, static_cast<std::uint32_t>(GetParam()));
  tree.File("put", InfectedCopy(original));
  ASSERT_EQ(Sh("mcopy -i " + image + " " + (tree / "put") + " ::PLAY.COM"), 0);
  std::string before = ReadBytes(image);
  ASSERT_NE(EntryOf(before, "PLAY    COM"), std::string::npos);
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("D:\\DISK.IMA\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Healing "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Sh("fsck.fat -n " + image), 0);
  EXPECT_TRUE(Capture("mtype -i " + image + " ::PLAY.COM") == original);
  std::string after = ReadBytes(image);
  std::size_t stray = StrayChange(before, after, HealMayChange(before, after, {"PLAY    COM"}));
  EXPECT_EQ(stray, std::string::npos) << "byte " << stray << " changed";
}

INSTANTIATE_TEST_SUITE_P(Standard, FloppySizes,
                         ::testing::Values(160, 180, 320, 360, 720, 1200, 1440, 2880));

TEST_F(DiskImages, EveryFatPartitionOfADiskIsADirectory) {
  std::string disk = tree / "drive/IMAGES/HARD.DSK";
  std::vector<std::string> originals =
      Disk(disk,
           "start=2048,size=8192,type=6\\nstart=12288,size=40960,type=5\\n"
           "start=14336,size=8192,type=6\\nstart=24576,size=8192,type=e\\n",
           {{1, 2048}, {5, 14336}, {6, 24576}});
  RunResult run = Run({});
  EXPECT_EQ(run.status, 1) << run.out;
  for (const char* part : {"PART1", "PART5", "PART6"}) {
    EXPECT_NE(run.out.find("D:\\IMAGES\\HARD.DSK\\" + std::string(part) +
                           "\r\n            PART.COM  <--- A `1701 VIRUS'.  Healing bytes: "),
              std::string::npos)
        << part << "\n"
        << run.out;
  }
  std::size_t i = 0;
  for (unsigned start : {2048u, 14336u, 24576u}) {
    std::string offset = std::to_string(start * 512);
    EXPECT_TRUE(Capture("mtype -i " + disk + "@@" + offset + " ::PART.COM") == originals[i++]);
    std::string part = tree / "part";
    ASSERT_EQ(Sh("dd if=" + disk + " of=" + part + " bs=512 skip=" + std::to_string(start) +
                 " count=8192"),
              0);
    EXPECT_EQ(Sh("fsck.fat -n " + part), 0) << start;
  }
}

TEST_F(DiskImages, AGptDiskShowsItsFatEntries) {
  std::string disk = tree / "drive/IMAGES/GPT.HDD";
  Disk(disk, GptScript, {{1, 2048}, {3, 22528}});
  std::map<std::string, std::string> made = Contents(tree.Path());
  RunResult run = Run({"--report-only"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("D:\\IMAGES\\GPT.HDD\\PART1\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("D:\\IMAGES\\GPT.HDD\\PART3\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 files found."), std::string::npos) << run.out;
  EXPECT_TRUE(Contents(tree.Path()) == made);
}

// Where partition N starts, as partx (util-linux) reads the tables.
std::string PartxStart(const std::string& disk, unsigned number) {
  std::string start = Capture("partx -g -o START -n " + std::to_string(number) + " " + disk);
  start.erase(start.find_last_not_of(" \n") + 1);
  start.erase(0, start.find_first_not_of(' '));
  return start;
}

// One entry of a partition record: type, start and size in sectors.
void PutSlot(std::string& disk, std::size_t at, unsigned type, std::uint32_t start,
             std::uint32_t size) {
  disk[at + 4] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) {
    disk[at + 8 + i] = static_cast<char>(start >> (8 * i));
    disk[at + 12 + i] = static_cast<char>(size >> (8 * i));
  }
}

// Every partition Linux numbers is walked, to its last (255), whatever the
// table; where the table goes on past what is walked, a line says so.
TEST_F(DiskImages, EveryPartitionLinuxNumbersIsWalkedAndACutTableSaysSo) {
  if (std::system("command -v partx sgdisk >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gdisk";
  std::string infected = InfectedCopy(ProgramBytes(3000, 77));
  tree.File("put", infected);
  auto format = [&](const std::string& disk, const std::string& start) {
    EXPECT_EQ(Sh("mkfs.fat --offset " + start + " " + disk + " 100"), 0);
    EXPECT_EQ(Sh("mcopy -i " + disk + "@@" + std::to_string(std::stoull(start) * 512) + " " +
                 (tree / "put") + " ::PART.COM"),
              0);
  };
  std::string healed = "\r\n            PART.COM  <--- A `1701 VIRUS'.  Healing bytes: ";

  // A chain of 252 logical drives (5 to 256), written by bytes behind the
  // first record sfdisk made: 204 and 256 may hold FAT.
  std::string chain = tree / "drive/IMAGES/CHAIN.DSK";
  ASSERT_EQ(Sh("truncate -s 64M " + chain +
               " && printf 'start=2048,size=120000,type=5\\n"
               "start=2050,size=200,type=83\\n' | sfdisk -q " +
               chain),
            0);
  std::string bytes = ReadBytes(chain);
  for (std::uint32_t i = 0; i < 252; ++i) {
    std::size_t record = (2048 + 202 * i) * 512;
    PutSlot(bytes, record + 446, i == 199 || i == 251 ? 0x06 : 0x83, 2, 200);
    if (i < 251) PutSlot(bytes, record + 462, 0x05, 202 * (i + 1), 202);
    bytes[record + 510] = '\x55';
    bytes[record + 511] = '\xAA';
  }
  tree.File("drive/IMAGES/CHAIN.DSK", bytes);
  ASSERT_EQ(PartxStart(chain, 204), std::to_string(2048 + 202 * 199 + 2));
  format(chain, PartxStart(chain, 204));
  format(chain, PartxStart(chain, 256));

  // The GPT of 300 entries that sgdisk makes: 200 and 300 may hold FAT.
  std::string gpt = tree / "drive/IMAGES/WIDE.HDD";
  ASSERT_EQ(Sh("truncate -s 64M " + gpt +
               " && sgdisk -S 300 -n 1:2048:4095 -t 1:8300 -n "
               "200:4096:6143 -t 200:0700 -n 300:6144:8191 -t 300:0700 " +
               gpt),
            0);
  format(gpt, PartxStart(gpt, 200));
  format(gpt, PartxStart(gpt, 300));

  // sfdisk's extended partition whose last record leads back to its first.
  std::string loop = tree / "drive/IMAGES/LOOP.DSK";
  ASSERT_EQ(Sh("truncate -s 64M " + loop +
               " && printf 'start=2048,size=40960,type=5\\n"
               "start=4096,size=8192,type=6\\nstart=14336,size=8192,type=83\\n"
               "start=24576,size=8192,type=83\\n' | sfdisk -q " +
               loop),
            0);
  format(loop, "4096");
  bytes = ReadBytes(loop);
  std::size_t record = 2048;
  for (int i = 0; i < 2; ++i) record = 2048 + U32(bytes, record * 512 + 462 + 8);
  ASSERT_EQ(U32(bytes, record * 512 + 446 + 8) + record, 24576u);  // partition 7's record
  PutSlot(bytes, record * 512 + 462, 0x05, 0, 2);
  tree.File("drive/IMAGES/LOOP.DSK", bytes);

  const std::string before[] = {ReadBytes(chain), ReadBytes(gpt), ReadBytes(loop)};
  struct Named {
    std::string disk;
    unsigned number;
    std::string start;
  } named[] = {{chain, 204, PartxStart(chain, 204)}, {gpt, 200, "4096"}, {loop, 5, "4096"}};
  for (const Named& n : named) {
    RunResult run =
        RunBinary({"--drive", "A=" + n.disk + "@" + std::to_string(n.number), "A:"}, tree.Path());
    EXPECT_NE(run.out.find("A:\\" + healed), std::string::npos) << n.disk << run.out << run.err;
    EXPECT_FALSE(Capture("mtype -i " + n.disk + "@@" + std::to_string(std::stoull(n.start) * 512) +
                         " ::PART.COM") == infected);
  }
  struct Unnamed {
    std::string words;
    std::string error;
  } unnamed[] = {
      {chain + "@256", "it has no FAT partition 256 (Linux numbers partitions 1 to 255)"},
      {gpt + "@300", "it has no FAT partition 300 (Linux numbers partitions 1 to 255)"},
      {loop + "@8",
       "it has no FAT partition 8: the partition table is cut at partition 8: its "
       "chain of extended boot records loops"},
  };
  for (const Unnamed& u : unnamed) {
    RunResult run = RunBinary({"--drive", "A=" + u.words, "A:"}, tree.Path());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(u.error), std::string::npos) << u.error << "\n" << run.err;
  }

  tree.File("drive/IMAGES/CHAIN.DSK", before[0]);
  tree.File("drive/IMAGES/WIDE.HDD", before[1]);
  tree.File("drive/IMAGES/LOOP.DSK", before[2]);
  RunResult run = Run({});
  EXPECT_EQ(run.status, 2) << run.out;
  const std::string cut = ": the partition table is cut here: ";
  for (const std::string& line : {"D:\\IMAGES\\CHAIN.DSK\\PART204" + healed,
                                  "Cannot enter directory D:\\IMAGES\\CHAIN.DSK\\PART256" + cut +
                                      "Linux numbers no partition past 255.",
                                  "D:\\IMAGES\\WIDE.HDD\\PART200" + healed,
                                  "Cannot enter directory D:\\IMAGES\\WIDE.HDD\\PART300" + cut +
                                      "Linux numbers no partition past 255.",
                                  "D:\\IMAGES\\LOOP.DSK\\PART5" + healed,
                                  "Cannot enter directory D:\\IMAGES\\LOOP.DSK\\PART8" + cut +
                                      "its chain of extended boot records loops."}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("3 were healed."), std::string::npos) << run.out;
  EXPECT_TRUE(Capture("mtype -i " + chain + "@@" +
                      std::to_string(std::stoull(PartxStart(chain, 256)) * 512) + " ::PART.COM") ==
              infected);
}

// Past a chain of logical drives that loops, no number is certain: a second
// extended partition is not numbered on from it, so that no PARTn is shown
// twice and no partition is walked under another's number.
TEST_F(DiskImages, NoPartitionIsNumberedPastALoopingChain) {
  std::string disk = tree / "drive/IMAGES/TWO.DSK";
  ASSERT_EQ(Sh("truncate -s 64M " + disk +
               " && printf 'start=2048,size=40960,type=5\\n"
               "start=4096,size=8192,type=83\\nstart=14336,size=8192,type=83\\n' | sfdisk -q " +
               disk),
            0);
  std::string bytes = ReadBytes(disk);
  std::size_t record = 2048 + U32(bytes, 2048 * 512 + 462 + 8);  // partition 6's record
  ASSERT_EQ(U32(bytes, record * 512 + 446 + 8) + record, 14336u);
  PutSlot(bytes, record * 512 + 462, 0x05, 0, 2);  // leads back to the first record
  // A second extended partition at 49152, whose one logical drive may hold FAT.
  PutSlot(bytes, 446 + 16, 0x05, 49152, 16384);
  PutSlot(bytes, 49152 * 512 + 446, 0x06, 2048, 8192);
  bytes[49152 * 512 + 510] = '\x55';
  bytes[49152 * 512 + 511] = '\xAA';
  tree.File("drive/IMAGES/TWO.DSK", bytes);
  ASSERT_EQ(Sh("mkfs.fat --offset 51200 " + disk + " 4096"), 0);
  tree.File("put", InfectedCopy(ProgramBytes(3000, 78)));
  ASSERT_EQ(Sh("mcopy -i " + disk + "@@" + std::to_string(51200 * 512) + " " + (tree / "put") +
               " ::PART.COM"),
            0);
  bytes = ReadBytes(disk);
  RunResult run = Run({});
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("Cannot enter directory D:\\IMAGES\\TWO.DSK\\PART7: the partition table "
                         "is cut here: its chain of extended boot records loops."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("PART7\r\n"), std::string::npos) << run.out;
  EXPECT_TRUE(ReadBytes(disk) == bytes);
}

TEST_F(DiskImages, DamagedAndHeldImagesGiveTheirLineAndStayAsTheyWere) {
  // Partitions that overlap; an image another program holds.
  std::string overlap = tree / "drive/IMAGES/OVERLAP.IMG";
  Disk(overlap, "start=2048,size=8192,type=6\\nstart=12288,size=8192,type=6\\n",
       {{1, 2048}, {2, 12288}});
  std::string table = ReadBytes(overlap);
  // Partition 2 now starts inside partition 1.
  std::size_t slot = 446 + 16 + 8;
  table[slot] = static_cast<char>(0x00);
  table[slot + 1] = static_cast<char>(0x10);
  tree.File("drive/IMAGES/OVERLAP.IMG", table);
  std::string held = tree / "drive/IMAGES/HELD.IMG";
  ASSERT_EQ(Sh("mkfs.fat -C " + held + " 1440"), 0);
  tree.File("put", InfectedCopy(ProgramBytes(3000, 3)));
  ASSERT_EQ(Sh("mcopy -i " + held + " " + (tree / "put") + " ::A.COM"), 0);
  std::string heldBefore = ReadBytes(held);
  int holder = ::open(held.c_str(), O_RDWR);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  RunResult run = Run({});
  ::close(holder);
  EXPECT_EQ(run.status, 2) << run.out;
  for (const char* line :
       {"Cannot enter directory D:\\IMAGES\\OVERLAP.IMG: the disk image is damaged: partitions 1 "
        "and 2 overlap.",
        "Cannot enter directory D:\\IMAGES\\HELD.IMG: another program holds it."}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_TRUE(ReadBytes(overlap) == table);
  EXPECT_TRUE(ReadBytes(held) == heldBefore);
}

TEST_F(DiskImages, AnImageInsideAnArchiveIsHealedThroughTheArchive) {
  if (std::system("command -v zip unzip qemu-img >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zip";
  std::string original = ProgramBytes(4500, 41);
  std::string floppy = tree / "src/FLOPPY.IMG";
  tree.Directory("src");
  ASSERT_EQ(Sh("mkfs.fat -C " + floppy + " 1440"), 0);
  tree.File("put", InfectedCopy(original));
  ASSERT_EQ(Sh("mcopy -i " + floppy + " " + (tree / "put") + " ::PLAY.COM"), 0);
  std::vector<std::string> originals =
      Disk(tree / "raw.img", "start=2048,size=16384,type=6\\n", {{1, 2048}});
  ASSERT_EQ(
      Sh("qemu-img convert -f raw -O vpc " + (tree / "raw.img") + " " + (tree / "src/DYN.VHD")), 0);
  std::string archive = tree / "drive/DISKS.ZIP";
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q " + archive + " FLOPPY.IMG DYN.VHD"), 0);
  RunResult run = Run({});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("D:\\DISKS.ZIP\\FLOPPY.IMG\r\n            PLAY.COM  <--- A `1701 "
                         "VIRUS'.  Healing bytes: "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("D:\\DISKS.ZIP\\DYN.VHD\r\n            PART.COM  <--- A `1701 "
                         "VIRUS'.  Healing bytes: "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Sh("unzip -tq " + archive), 0);
  tree.Directory("out");
  ASSERT_EQ(Sh("cd " + (tree / "out") + " && unzip -q " + archive), 0);
  EXPECT_EQ(Sh("fsck.fat -n " + (tree / "out/FLOPPY.IMG")), 0);
  EXPECT_TRUE(Capture("mtype -i " + (tree / "out/FLOPPY.IMG") + " ::PLAY.COM") == original);
  ASSERT_EQ(
      Sh("qemu-img convert -f vpc -O raw " + (tree / "out/DYN.VHD") + " " + (tree / "out/dyn.raw")),
      0);
  EXPECT_TRUE(Capture("mtype -i " + (tree / "out/dyn.raw") + "@@1048576 ::PART.COM") ==
              originals[0]);
  EXPECT_EQ(Capture("ls -A " + (tree / "drive")), "DISKS.ZIP\nIMAGES\n");
}

std::uint64_t Be(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST_F(DiskImages, VhdImagesFixedAndDynamicAreHealedThroughTheirLayout) {
  if (std::system("command -v qemu-img >/dev/null 2>&1") != 0) GTEST_SKIP() << "no qemu-img";
  std::string raw = tree / "raw.img";
  std::vector<std::string> originals = Disk(raw, "start=2048,size=16384,type=6\\n", {{1, 2048}});
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc " + raw + " " + (tree / "drive/IMAGES/DYN.VHD")), 0);
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc -o subformat=fixed " + raw + " " +
               (tree / "drive/IMAGES/FIXED.VHD")),
            0);
  RunResult run = Run({});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("2 were healed."), std::string::npos) << run.out;
  for (const char* name : {"DYN", "FIXED"}) {
    std::string back = tree / (std::string(name) + ".raw");
    ASSERT_EQ(
        Sh("qemu-img convert -f vpc -O raw " + (tree / "drive/IMAGES/") + name + ".VHD " + back),
        0);
    EXPECT_TRUE(Capture("mtype -i " + back + "@@1048576 ::PART.COM") == originals[0]) << name;
    std::string part = tree / "part";
    ASSERT_EQ(Sh("dd if=" + back + " of=" + part + " bs=512 skip=2048 count=8192"), 0);
    EXPECT_EQ(Sh("fsck.fat -n " + part), 0) << name;
  }
  // A damaged VHD: a footer that fails its checksum, a block table that
  // points past the end of the file, or that puts a block over the VHD's
  // own structures or over another block. The VHD is made anew, its PART.COM
  // infected again, and the block moved is one the disk never wrote (free
  // space of the volume): nothing but the layout check stops a heal.
  ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc " + raw + " " + (tree / "drive/IMAGES/DYN.VHD")), 0);
  std::string dynamic = ReadBytes(tree / "drive/IMAGES/DYN.VHD");
  std::size_t header = Be(dynamic, 16, 8);
  std::size_t table = Be(dynamic, header + 16, 8);
  std::size_t span = 512 + Be(dynamic, header + 32, 4);  // a block and its bitmap
  ASSERT_EQ(Be(dynamic, header + 32, 4), 2u << 20);
  ASSERT_NE(Be(dynamic, table, 4), 0xFFFFFFFFu);      // block 0: the tables and PART.COM
  ASSERT_EQ(Be(dynamic, table + 4, 4), 0xFFFFFFFFu);  // block 1: never written
  auto pointed = [&](std::size_t entry, std::uint64_t sector) {
    std::string image = dynamic;
    for (int i = 0; i < 4; ++i)
      image[table + 4 * entry + i] = static_cast<char>(sector >> (24 - 8 * i));
    return image;
  };
  std::string badFooter = dynamic;
  badFooter[badFooter.size() - 512 + 40] ^= 1;
  const std::string over =
      "the VHD is damaged: its block table puts a block over its footer, "
      "header or table.";
  struct Case {
    std::string image;
    std::string line;
  } cases[] = {
      {badFooter, "the VHD is damaged: its footer fails its checksum."},
      {pointed(0, 0x00FFFF00),
       "the VHD is damaged: its block table points past the end of the "
       "file."},
      {pointed(1, 0), over},  // the footer's copy
      {pointed(1, header / 512), over},
      {pointed(1, table / 512), over},
      {pointed(1, (dynamic.size() - span) / 512), over},  // the footer
      {pointed(1, Be(dynamic, table, 4)),
       "the VHD is damaged: its block table puts two blocks over the same bytes."},
  };
  ::unlink((tree / "drive/IMAGES/FIXED.VHD").c_str());
  for (const Case& c : cases) {
    tree.File("drive/IMAGES/DYN.VHD", c.image);
    std::string line = "Cannot enter directory D:\\IMAGES\\DYN.VHD: " + c.line;
    RunResult damaged = Run({});
    EXPECT_EQ(damaged.status, 2) << damaged.out;
    EXPECT_NE(damaged.out.find(line), std::string::npos) << line << "\n" << damaged.out;
    EXPECT_TRUE(ReadBytes(tree / "drive/IMAGES/DYN.VHD") == c.image) << line;
    tree.File("DYN.VHD", c.image);
    RunResult drive = RunBinary({"--drive", "A=" + (tree / "DYN.VHD"), "A:"}, tree.Path());
    EXPECT_EQ(drive.status, 2) << drive.out;
    EXPECT_NE(drive.err.find(c.line.substr(0, c.line.size() - 1)), std::string::npos)
        << c.line << "\n"
        << drive.err;
    EXPECT_TRUE(ReadBytes(tree / "DYN.VHD") == c.image) << c.line;
  }
}

}  // namespace

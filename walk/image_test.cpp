// Disk and CD images found on a drive, walked by the built klaricom, and read
// afterwards by the real tools (isoinfo).
#include <gtest/gtest.h>

#include "testing/fat_image.h"
#include "testing/sample.h"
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
    Sh("genisoimage -quiet -o " + image + " " + (tree / "src"));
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
  RunResult run = RunBinary({"--report-only", "--drive", "D=" + (cd.tree / "drive"), "D:"},
                            cd.tree.Path());
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("D:\\DISCS.ZIP\\DISCS\\CD.ISO\\GAMES\\DEEP\r\n            MORE.COM  <--- "
                         "A `1701 VIRUS'.  Left as it is (report only).\r\n"),
            std::string::npos)
      << run.out;
  RunResult off = RunBinary({"--no-archives", "--drive", "D=" + (cd.tree / "drive"), "D:"},
                            cd.tree.Path());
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
       "Cannot read directory D:\\CD.ISO\\GAMES: the CD image is damaged: an extent lies past its "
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
  // A file named as an image that holds none is an ordinary file.
  cd.tree.File("drive/CD.ISO", "not a CD at all");
  RunResult plain = RunBinary({"--drive", "D=" + (cd.tree / "drive"), "D:"}, cd.tree.Path());
  EXPECT_EQ(plain.status, 0) << plain.out;
}

}  // namespace

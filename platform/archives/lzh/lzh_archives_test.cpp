// LZH archives on a drive, walked, checked and repaired inside by the built
// klaricom, and checked afterwards by lhasa: the archives jlha makes at each
// header level, and one behind a self-extractor's program.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "testing/fat_image.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/seam.h"
#include "testing/transcript.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

bool HaveLzhTools() {
  return std::system("command -v jlha lhasa >/dev/null 2>&1") == 0;
}

struct Programs {
  std::string original = ProgramBytes(4000, 21);
  std::string infected = InfectedCopy(original);
  std::string clean = ProgramBytes(3000, 22);
};

// What lhasa extracts of a member (it spells DOS names in lower case).
std::string Unpacked(const TempTree& tree, const std::string& archive, const std::string& name) {
  std::system(("rm -rf " + tree / "x" + " && mkdir " + tree / "x").c_str());
  Sh("cd " + tree / "x" + " && lhasa xf " + archive);
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string path = Exists(tree / ("x/" + name)) ? tree / ("x/" + name) : tree / ("x/" + lower);
  return Exists(path) ? ReadBytes(path) : "(missing)";
}

// A DOS program's stand-in, as a self-extractor's first part.
std::string Program() {
  std::string program = "MZ" + ProgramBytes(1200, 4);
  for (std::size_t at = 0; (at = program.find("-l", at)) != std::string::npos;) program[at] = '+';
  return program;
}

struct Form {
  const char* title;
  const char* file;
  const char* options;  // of jlha
  bool selfExtracting;
};

const Form Forms[] = {
    {"level 0", "L0.LZH", "a0", false},           {"level 1", "L1.LHA", "a1", false},
    {"level 2", "L2.LZH", "a2", false},           {"level 1, -lh7-", "L7.LZH", "a1o7", false},
    {"self-extracting", "GAMES.EXE", "a2", true},
};

std::string Made(const TempTree& tree, const Programs& p, const Form& form) {
  tree.File("src/GAME/PLAY.COM", p.infected);
  tree.File("src/CLEAN.COM", p.clean);
  tree.Directory("drive");
  EXPECT_EQ(Sh("cd " + tree / "src" + " && jlha " + form.options + " ../A.LZH CLEAN.COM GAME"), 0);
  std::string archive = ReadBytes(tree / "A.LZH");
  if (form.selfExtracting) archive = Program() + archive;
  tree.File(std::string("drive/") + form.file, archive);
  return tree / (std::string("drive/") + form.file);
}

TEST(LzhArchives, AnInfectedMemberIsHealedInsideAndLhasaTestsTheArchiveClean) {
  if (!HaveLzhTools()) GTEST_SKIP() << "jlha and lhasa are not installed";
  Programs p;
  for (const Form& form : Forms) {
    SCOPED_TRACE(form.title);
    TempTree tree;
    std::string archive = Made(tree, p, form);
    std::string before = ReadBytes(archive);
    RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("D:\\" + std::string(form.file) +
                           "\\GAME\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Healing bytes: "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("           CLEAN.COM  is ok.\r\n"), std::string::npos) << run.out;
    EXPECT_EQ(Sh("lhasa t " + archive), 0);
    EXPECT_TRUE(Unpacked(tree, archive, "GAME/PLAY.COM") == p.original);
    EXPECT_TRUE(Unpacked(tree, archive, "CLEAN.COM") == p.clean);
    if (form.selfExtracting) {
      std::string program = Program();
      EXPECT_TRUE(ReadBytes(archive).substr(0, program.size()) == program);
    }
    EXPECT_EQ(Capture("ls -A " + (tree / "drive")), std::string(form.file) + "\n");
    RunResult again = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(before, ReadBytes(archive));
  }
}

TEST(LzhArchives, QuarantineRenamesTheMemberInsideTheArchive) {
  if (!HaveLzhTools()) GTEST_SKIP() << "jlha and lhasa are not installed";
  Programs p;
  for (const Form& form : Forms) {
    SCOPED_TRACE(form.title);
    TempTree tree;
    std::string archive = Made(tree, p, form);
    RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "/Q", "D:"}, tree.Path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("PLAY.COM  <--- A `1701 VIRUS'.  Quarantined as PLAY.VIR\r\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Sh("lhasa t " + archive), 0);
    EXPECT_TRUE(Unpacked(tree, archive, "GAME/PLAY.VIR") == p.infected);
    EXPECT_EQ(Unpacked(tree, archive, "GAME/PLAY.COM"), "(missing)");
    EXPECT_TRUE(Unpacked(tree, archive, "CLEAN.COM") == p.clean);
  }
}

// The layout's own arithmetic, for the hostile archives below: a level 0
// header is its length (of what follows the first two bytes), the sum of
// those bytes, the method, the packed and unpacked sizes, the stamp, the
// attribute, the level, the name's length and the name, then the CRC-16.
std::uint32_t Le(const std::string& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
  return v;
}

void SetLe(std::string& b, std::size_t at, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

void SumLevel0(std::string& b, std::size_t at) {
  unsigned sum = 0;
  for (std::size_t i = at + 2; i < at + 2 + static_cast<unsigned char>(b[at]); ++i)
    sum += static_cast<unsigned char>(b[i]);
  b[at + 1] = static_cast<char>(sum);
}

// Where the headers of a level 0 or 2 archive start.
std::vector<std::size_t> Headers(const std::string& b) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + 21 < b.size() && b[at] != 0;) {
    starts.push_back(at);
    std::size_t length = b[at + 20] == 2 ? Le(b, at, 2) : 2 + static_cast<unsigned char>(b[at]);
    at += length + Le(b, at + 7, 4);
  }
  return starts;
}

// The first member's name in a level 0 archive, replaced.
std::string Renamed(std::string b, const std::string& name) {
  std::size_t was = static_cast<unsigned char>(b[21]);
  b.replace(22, was, name);
  b[21] = static_cast<char>(name.size());
  b[0] = static_cast<char>(static_cast<unsigned char>(b[0]) + name.size() - was);
  SumLevel0(b, 0);
  return b;
}

// Archives that cannot be trusted, as the walk meets them: each gives its
// line and exit status 2, and stays byte for byte as it was.
TEST(LzhArchives, HostileArchivesGiveTheirLineAndStayAsTheyWere) {
  if (!HaveLzhTools()) GTEST_SKIP() << "jlha and lhasa are not installed";
  Programs p;
  TempTree src;
  src.File("PLAY.COM", p.infected);
  src.File("CLEAN.COM", p.clean);
  src.File("ZEROS.COM", std::string(32u << 20, '\0'));
  for (const char* level : {"0", "2"})
    ASSERT_EQ(
        Sh("cd " + src.Path() + " && jlha a" + level + " L" + level + ".LZH PLAY.COM CLEAN.COM"),
        0);
  ASSERT_EQ(Sh("cd " + src.Path() + " && jlha a0 BOMB.LZH ZEROS.COM"), 0);
  const std::string l0 = ReadBytes(src / "L0.LZH"), l2 = ReadBytes(src / "L2.LZH");
  const std::string bomb = ReadBytes(src / "BOMB.LZH");
  ASSERT_LT(bomb.size(), 1u << 20);
  const std::vector<std::size_t> h0 = Headers(l0), h2 = Headers(l2);
  ASSERT_EQ(h0.size(), 2u);
  ASSERT_EQ(h2.size(), 2u);
  ASSERT_EQ(l2[h2[1] + 20], 2);
  auto level0 = [&](std::size_t field, std::uint32_t value, int width) {
    std::string b = l0;
    SetLe(b, field, value, width);
    SumLevel0(b, 0);
    return b;
  };
  std::string sumWrong = l0, crcWrong = l2;
  sumWrong[h0[1] + 12] ^= 0x10;  // the second header's unpacked size
  crcWrong[h2[1] + 15] ^= 0x01;  // the second header's stamp, under its CRC-16
  const std::string damaged = "Cannot enter directory D:\\A.LZH: the archive is damaged: ";
  struct Case {
    const char* title;
    std::string bytes;
    std::string line;
  } cases[] = {
      {"cut short", l0.substr(0, h0[1] + 60), damaged + "a member runs past the end of the file."},
      {"cut in a header", l0.substr(0, h0[1] + 10), damaged + "a header is cut short."},
      {"header checksum wrong", sumWrong, damaged + "a header fails its checksum."},
      {"header CRC wrong", crcWrong, damaged + "a header fails its CRC check."},
      {"a member claiming 4 GiB packed", level0(7, 0xFFFFFFF0u, 4),
       damaged + "a member runs past the end of the file."},
      {"a member claiming 4 GiB unpacked", level0(11, 0xFFFFFFF0u, 4),
       "PLAY.COM  could not be checked: the archive "},
      {"a decoder bomb", bomb,
       "ZEROS.COM  could not be checked: the archive unpacks to more than the limit for one "
       "archive (--unpack-limit)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempTree one;
    one.File("drive/A.LZH", c.bytes);
    RunResult run =
        RunBinary({"--unpack-limit", "16", "--drive", "D=" + (one / "drive"), "D:"}, one.Path());
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    EXPECT_TRUE(ReadBytes(one / "drive/A.LZH") == c.bytes);
    EXPECT_EQ(Capture("ls -A " + (one / "drive")), "A.LZH\n");
  }

  // A member whose path would lead out of the archive is one name at its
  // root: healed inside the archive, and nothing is written outside it.
  TempTree one;
  const std::string climbs = Renamed(l0, "..\\X.COM");
  one.File("drive/A.LZH", climbs);
  RunResult run = RunBinary({"--drive", "D=" + (one / "drive"), "D:"}, one.Path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find(Crlf("D:\\A.LZH\n" + Field("../X.COM") + Infected +
                              Healed(p.original.substr(0, 3)))),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Capture("ls -A " + one.Path()), "drive\n");
  EXPECT_EQ(Capture("ls -A " + (one / "drive")), "A.LZH\n");
  EXPECT_EQ(Sh("lhasa t " + (one / "drive/A.LZH")), 0);
}

// Each write of the rewrites failing in turn, then a flush and a rename:
// the run says the member was not healed, exits 2, and leaves an archive
// that is whole: the old one byte for byte, or, where only the cut of the
// body failed, the one with the first bytes back (as a program on a disk
// whose cut fails is left). The next run heals it.
TEST(LzhArchives, AFailedRewriteLeavesTheOldArchiveAndASecondRunHealsIt) {
  if (!HaveLzhTools()) GTEST_SKIP() << "jlha and lhasa are not installed";
  Programs p;
  TempTree src;
  const std::string big = ProgramBytes(300000, 23);  // copied in more than one write
  src.File("PLAY.COM", p.infected);
  src.File("BIG.DAT", big);
  ASSERT_EQ(Sh("cd " + src.Path() + " && jlha a2 A.LZH PLAY.COM BIG.DAT"), 0);
  const std::string before = ReadBytes(src / "A.LZH");
  std::string firstBack = p.infected;
  firstBack.replace(0, 3, p.original, 0, 3);
  std::vector<std::pair<const char*, int>> faults = {{"fdatasync", 1}, {"renameat", 1}};
  for (int nth = 1; nth <= 40; ++nth) faults.emplace_back("pwrite", nth);
  int oldKept = 0;
  for (auto [call, nth] : faults) {
    std::string where = std::string(call) + " #" + std::to_string(nth);
    SCOPED_TRACE(where);
    TempTree tree;
    tree.File("drive/A.LZH", before);
    std::string archive = tree / "drive/A.LZH";
    bool fired = false;
    RunResult failed;
    {
      Seam seam(call, nth, [&fired] {
        fired = true;
        return EIO;
      });
      failed = RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    }
    if (!fired) {
      // Past the last write of the heal: it healed the archive untouched.
      EXPECT_STREQ(call, "pwrite");
      EXPECT_EQ(failed.status, 1) << failed.out;
      break;
    }
    EXPECT_EQ(failed.status, 2) << failed.out;
    EXPECT_NE(failed.out.find("Not healed: "), std::string::npos) << failed.out;
    EXPECT_EQ(failed.out.find("Healing bytes"), std::string::npos) << failed.out;
    EXPECT_EQ(Capture("ls -A " + (tree / "drive")), "A.LZH\n");
    if (ReadBytes(archive) == before) {
      ++oldKept;
    } else {
      EXPECT_EQ(Sh("lhasa t " + archive), 0);
      EXPECT_TRUE(Unpacked(tree, archive, "PLAY.COM") == firstBack);
      EXPECT_TRUE(Unpacked(tree, archive, "BIG.DAT") == big);
    }
    RunResult healed = RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(healed.status, 1) << healed.out;
    EXPECT_EQ(Sh("lhasa t " + archive), 0);
    EXPECT_TRUE(Unpacked(tree, archive, "PLAY.COM") == p.original);
    EXPECT_TRUE(Unpacked(tree, archive, "BIG.DAT") == big);
  }
  // The first rewrite's writes, its flush and its rename all kept the old archive.
  EXPECT_GE(oldKept, 5);
}

}  // namespace

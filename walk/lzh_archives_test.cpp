// LZH archives on a drive, walked, checked and repaired inside by the built
// klaricom, and checked afterwards by lhasa: the archives jlha makes at each
// header level, and one behind a self-extractor's program.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

bool HaveLzhTools() {
  return std::system("command -v jlha lhasa >/dev/null 2>&1") == 0;
}

// Members are initialised in the order they are declared, so original must stay above infected,
// which is built from it.
struct Programs {
  std::string original = ProgramBytes(4000, 21);
  std::string infected = InfectedCopy(original);
  std::string clean = ProgramBytes(3000, 22);
};

// What lhasa extracts of a member (it spells DOS names in lower case).
std::string Unpacked(const TempTree& tree, const std::string& archive, const std::string& name) {
  // Emptied before each extraction: a file left by an earlier call would otherwise hide that a
  // member is gone, which the quarantine test looks for.
  std::system(("rm -rf " + tree / "x" + " && mkdir " + tree / "x").c_str());
  Sh("cd " + tree / "x" + " && lhasa xf " + archive);
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The name as given is tried first, then all of it in lower case, folders too: GAME/PLAY.COM may
  // lie at x/game/play.com. If neither exists, the result is "(missing)".
  std::string path = Exists(tree / ("x/" + name)) ? tree / ("x/" + name) : tree / ("x/" + lower);
  return Exists(path) ? ReadBytes(path) : "(missing)";
}

// A DOS program's stand-in, as a self-extractor's first part.
std::string Program() {
  std::string program = "MZ" + ProgramBytes(1200, 4);
  // LZH method ids such as -lh5- start with "-l", so none may be left in the program to pass for a
  // member's header. Each hit loses its '-', so the search can go on from the same place and still
  // ends.
  for (std::size_t at = 0; (at = program.find("-l", at)) != std::string::npos;) program[at] = '+';
  return program;
}

struct Form {
  const char* title;
  const char* file;
  const char* options;  // of jlha
  bool selfExtracting;
};

// The digit after "a" is the header level, and o7 selects -lh7-. The self-extracting row makes a
// plain level 2 archive, which Made puts behind Program().
const Form Forms[] = {
    {"level 0", "L0.LZH", "a0", false},       {"level 1", "L1.LHA", "a1", false},
    {"level 2", "L2.LZH", "a2", false},       {"level 1, -lh7-", "L7.LZH", "a1o7", false},
    {"self-extracting", "GAMES.EXE", "a2", true},
};

// The archive is made beside the drive and only the finished file is put on it, because a test
// expects to find nothing else there. CLEAN.COM lies at the archive's root and PLAY.COM in GAME.
std::string Made(const TempTree& tree, const Programs& p, const Form& form) {
  tree.File("src/GAME/PLAY.COM", p.infected);
  tree.File("src/CLEAN.COM", p.clean);
  tree.Directory("drive");
  // EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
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
    // Compared inside EXPECT_TRUE, so that a failure does not print the programs' binary bytes.
    EXPECT_TRUE(Unpacked(tree, archive, "GAME/PLAY.COM") == p.original);
    EXPECT_TRUE(Unpacked(tree, archive, "CLEAN.COM") == p.clean);
    if (form.selfExtracting) {
      // Made called Program() too; the comparison relies on both calls giving the same bytes.
      std::string program = Program();
      EXPECT_TRUE(ReadBytes(archive).substr(0, program.size()) == program);
    }
    // No temporary or backup file may remain beside the archive.
    EXPECT_EQ(Capture("ls -A " + (tree / "drive")), std::string(form.file) + "\n");
    // Status 1 above meant an infection was found; a second run over the healed archive must give
    // 0.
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
    // Quarantine changes the member's name only: its bytes are still the infected ones.
    EXPECT_TRUE(Unpacked(tree, archive, "GAME/PLAY.VIR") == p.infected);
    EXPECT_EQ(Unpacked(tree, archive, "GAME/PLAY.COM"), "(missing)");
    EXPECT_TRUE(Unpacked(tree, archive, "CLEAN.COM") == p.clean);
  }
}

}  // namespace

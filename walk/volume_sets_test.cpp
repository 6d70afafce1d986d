// Archives split into volumes by their own tools, walked as one archive
// under the first volume's name; a set with a volume missing or out of
// place says what is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/transcript.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

struct Split {
  const char* first;    // the first volume, as made
  const char* shown;    // as the walk names it
  const char* command;  // in src, making the volumes in ../drive
  std::vector<const char*> volumes;
};

const Split Splits[] = {
    {"G.7z.001",
     "G.7Z.001",
     "7z a -bd -mx0 -v4k ../drive/G.7z GAME.COM CLEAN.COM >/dev/null",
     {"G.7z.001", "G.7z.002", "G.7z.003"}},
    {"G.zip.001",
     "G.ZIP.001",
     "7z a -bd -tzip -mx0 -v4k ../drive/G.zip GAME.COM CLEAN.COM >/dev/null",
     {"G.zip.001", "G.zip.002", "G.zip.003"}},
};

// Each member spans volumes: the infected one is found, and not healed or
// quarantined, and no volume changes; the set is one directory, and its
// later volumes have no line.
TEST(VolumeSets, AByteSplitIsWalkedAsOneArchiveAndStaysAsItWas) {
  if (std::system("command -v 7z >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs 7z";
  const std::string original = ProgramBytes(5000, 91);
  const std::string clean = ProgramBytes(3000, 92);
  for (const Split& split : Splits) {
    for (bool heal : {true, false}) {
      SCOPED_TRACE(std::string(split.first) + (heal ? " healed" : " quarantined"));
      TempTree tree;
      tree.File("src/GAME.COM", InfectedCopy(original));
      tree.File("src/CLEAN.COM", clean);
      tree.Directory("drive");
      ASSERT_EQ(Sh("cd " + (tree / "src") + " && " + split.command), 0);
      std::vector<std::string> made;
      for (const char* volume : split.volumes)
        made.push_back(ReadBytes(tree / "drive" + "/" + volume));
      ASSERT_FALSE(Exists(tree / "drive/G.7z.004") || Exists(tree / "drive/G.zip.004"));
      std::vector<std::string> words = {"--drive", "D=" + (tree / "drive")};
      if (!heal) words.push_back("/Q");
      words.push_back("D:");
      RunResult run = RunBinary(words, tree.Path());
      EXPECT_EQ(Count(run.out, "D:\\" + std::string(split.shown) + "\r\n"), 1u) << run.out;
      EXPECT_EQ(Count(run.out, ".00"), 1u) << run.out;  // no other volume has a line
      EXPECT_NE(run.out.find(Field("CLEAN.COM") + "is ok."), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(Field("GAME.COM") + Infected +
                             (heal ? "  Not healed: " : "  Not quarantined: ") +
                             "the member lies across volumes of a set."),
                std::string::npos)
          << run.out;
      EXPECT_EQ(run.status, 2) << run.out;
      for (std::size_t k = 0; k < made.size(); ++k)
        EXPECT_TRUE(ReadBytes(tree / "drive" + "/" + split.volumes[k]) == made[k])
            << split.volumes[k];
      EXPECT_EQ(Sh("7z t " + (tree / "drive") + "/" + split.first + " >/dev/null"), 0);
    }
  }
}

// A volume taken away or put in another's place: one line names what is
// missing, on the set's first volume present, and nothing of it is walked.
TEST(VolumeSets, ASetWithAVolumeMissingOrOutOfPlaceSaysWhatIsMissing) {
  if (std::system("command -v 7z >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs 7z";
  struct Fault {
    const char* name;
    const char* change;  // in drive
    const char* line;
  };
  const Fault faults[] = {
      {"middle gone", "rm G.7z.002",
       "Cannot enter directory D:\\G.7Z.001: the set's volume G.7z.002 is missing, so the files "
       "in it were not checked."},
      {"first gone", "rm G.7z.001",
       "Cannot enter directory D:\\G.7Z.002: the set's volume G.7z.001 is missing, so the files "
       "in it were not checked."},
      {"last two swapped", "mv G.7z.002 x && mv G.7z.003 G.7z.002 && mv x G.7z.003",
       "Cannot enter directory D:\\G.7Z.001: the set's volume G.7z.002 is shorter than G.7z.001 "
       "though volumes follow it, so a volume is missing or out of order, so the files in it were "
       "not checked."},
      {"last gone", "rm G.7z.003", "Cannot enter directory D:\\G.7Z.001: the archive is damaged"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    TempTree tree;
    tree.File("src/GAME.COM", InfectedCopy(ProgramBytes(5000, 93)));
    tree.Directory("drive");
    ASSERT_EQ(
        Sh("cd " + (tree / "src") + " && 7z a -bd -mx0 -v3k ../drive/G.7z GAME.COM >/dev/null"), 0);
    ASSERT_EQ(Sh("cd " + (tree / "drive") + " && " + fault.change), 0);
    RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(Count(run.out, "Cannot enter directory"), 1u) << run.out;
    EXPECT_NE(run.out.find(fault.line), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(Infected), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 2) << run.out;
  }
}

}  // namespace

// Faults and races during the check and the remedies, through the
// platform's seam. Whatever fails, a file ends untouched, healed, or with its
// original first bytes back and the body still attached (which the next run
// heals), and no line claims what did not happen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "testing/fat_image.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/seam.h"
#include "testing/transcript.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

enum class Ends { Untouched, FirstBytesBack, Healed };

struct FaultCase {
  const char* title;
  const char* call;
  int nth;  // the check opens, reads and closes the file first
  Ends ends;
  const char* lineEnd;  // what follows the infection notice
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.title;
}

class HealFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HealFaults, LeaveAFileTheNextRunHeals) {
  const FaultCase& c = GetParam();
  TempTree tree;
  std::string original = ProgramBytes(5000, 1);
  std::string infected = InfectedCopy(original);
  tree.File("game.com", infected);
  RunResult run;
  {
    Seam seam(c.call, c.nth, [] { return EIO; });
    run = RunInProcess({"C:"}, tree.Path());
  }
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Field("GAME.COM") + Infected + c.lineEnd + "\n\n" +
                          "1 files found.\n1 were infected with the `1701 virus'.\n" + Reboot));
  EXPECT_EQ(run.status, 2);

  std::string now = ReadBytes(tree / "game.com");
  switch (c.ends) {
    case Ends::Untouched:
      EXPECT_EQ(now, infected);
      break;
    case Ends::FirstBytesBack:
      EXPECT_EQ(now, original.substr(0, 3) + infected.substr(3));
      break;
    case Ends::Healed:
      EXPECT_EQ(now, original);
      break;
  }
  RunResult again = RunInProcess({"C:"}, tree.Path());
  EXPECT_LE(again.status, 1);
  EXPECT_EQ(ReadBytes(tree / "game.com"), original);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HealFaults,
    ::testing::Values(
        FaultCase{"Open", "openat", 2, Ends::Untouched, "  Not healed: input/output error."},
        FaultCase{"ReadAgain", "pread", 2, Ends::Untouched,
                  "  Not healed: the file could not be read again (input/output error)."},
        FaultCase{"ReadStoredBytes", "pread", 3, Ends::Untouched,
                  "  Not healed: the stored bytes could not be read."},
        FaultCase{"WriteFirstBytes", "pwrite", 1, Ends::Untouched,
                  "  Not healed: the first bytes could not be written back (input/output error)."},
        FaultCase{
            "FlushFirstBytes", "fdatasync", 1, Ends::FirstBytesBack,
            "  Not healed: the first bytes could not be flushed to the disk (input/output error)."},
        FaultCase{"CutBody", "ftruncate", 1, Ends::FirstBytesBack,
                  "  Not healed: the first bytes are back, but the virus body could not be cut off "
                  "(input/output error)."},
        FaultCase{"Close", "close", 2, Ends::Healed,
                  "  Not healed: closing the file failed (input/output error)."}),
    [](const ::testing::TestParamInfo<FaultCase>& param) {
      return std::string(param.param.title);
    });

TEST(CheckFaults, AFileThatCannotBeReadIsReportedAndLeftAlone) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 2));
  tree.File("a.com", infected);
  tree.File("b.com", infected);
  RunResult run;
  {
    Seam seam("openat", 1, [] { return EIO; });
    run = RunInProcess({"/Q", "C:"}, tree.Path());
  }
  EXPECT_EQ(
      run.out,
      Crlf(Banner + "C:\\\n" + Field("A.COM") + "Problem opening this file... DOS problem?\n" +
           Field("B.COM") + Infected + "  Quarantined as B.VIR\n\n" +
           "2 files found.\n1 were infected with the `1701 virus'.\n1 were quarantined.\n" +
           Reboot));
  EXPECT_EQ(run.status, 2);
  {
    Seam seam("pread", 1, [] { return EIO; });
    run = RunInProcess({"C:"}, tree.Path());
  }
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Field("A.COM") +
                          "could not be read, so it was not checked.\n\n" +
                          "1 files found.\n0 were infected with the `1701 virus'.\n"));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "a.com"), infected);
}

TEST(QuarantineFaults, AFailedRenameKeepsTheFile) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 3));
  tree.File("game.com", infected);
  RunResult run;
  {
    Seam seam("renameat2", 1, [] { return EIO; });
    run = RunInProcess({"/Q", "C:"}, tree.Path());
  }
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Field("GAME.COM") + Infected +
                          "  Not quarantined: input/output error.\n\n" +
                          "1 files found.\n1 were infected with the `1701 virus'.\n" + Reboot));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "game.com"), infected);
  EXPECT_FALSE(Exists(tree / "game.vir"));
}

TEST(QuarantineFaults, WithoutRenameNoReplaceALinkStillNeverReplaces) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 12));
  tree.File("game.com", infected);
  tree.File("sub/other.com", infected);
  tree.File("sub/OTHER.VIR", "taken");
  RunResult run;
  {
    // A file system without RENAME_NOREPLACE answers EINVAL: link, then unlink.
    SetFaultHook([](const char* call) { return std::string(call) == "renameat2" ? EINVAL : 0; });
    run = RunInProcess({"/Q", "C:"}, tree.Path());
    SetFaultHook(nullptr);
  }
  EXPECT_NE(run.out.find(Crlf(Field("GAME.COM") + Infected + "  Quarantined as GAME.VIR\n")),
            std::string::npos);
  EXPECT_NE(run.out.find(Crlf(Field("OTHER.COM") + Infected +
                              "  Not quarantined: OTHER.VIR exists already.\n")),
            std::string::npos);
  EXPECT_EQ(ReadBytes(tree / "game.vir"), infected);
  EXPECT_FALSE(Exists(tree / "game.com"));
  EXPECT_EQ(ReadBytes(tree / "sub/other.com"), infected);
  EXPECT_EQ(ReadBytes(tree / "sub/OTHER.VIR"), "taken");
}

struct RaceCase {
  const char* title;
  int nth;  // which open of the file the change comes before: 1 the check, 2 the heal
  void (*change)(const TempTree& tree, const std::string& outside);
  const char* lineEnd;  // all of the line after the name field
};

void PrintTo(const RaceCase& c, std::ostream* out) {
  *out << c.title;
}

class Races : public ::testing::TestWithParam<RaceCase> {};

TEST_P(Races, NothingIsWrittenUnlessCheckAndHealSawTheSameFile) {
  const RaceCase& c = GetParam();
  // On the walk alone, and with workers that check the file ahead of it.
  for (const char* jobs : {"1", "8"}) {
    TempTree outside;
    std::string foreign = InfectedCopy(ProgramBytes(4000, 4));
    outside.File("victim.com", foreign);
    TempTree tree;
    tree.File("game.com", InfectedCopy(ProgramBytes(3000, 5)));
    RunResult run;
    {
      Seam seam("openat", c.nth, [&] {
        c.change(tree, outside / "victim.com");
        return 0;
      });
      run = RunInProcess({"--jobs", jobs, "C:"}, tree.Path());
    }
    bool line = run.out.find(Crlf(Field("GAME.COM") + c.lineEnd)) != std::string::npos;
    // Where a worker's open met the change, the walk, reaching the file
    // later, finds it as it now is: its run is that of the walk alone then.
    if (!line && c.nth == 1 && jobs[0] == '8') {
      RunResult now = RunInProcess({"--jobs", "1", "C:"}, tree.Path());
      EXPECT_EQ(run.out, now.out);
      EXPECT_EQ(run.status, now.status);
    } else {
      EXPECT_TRUE(line) << jobs << run.out;
      EXPECT_EQ(run.status, 2);
    }
    EXPECT_EQ(run.out.find("Healing bytes"), std::string::npos);
    EXPECT_EQ(ReadBytes(outside / "victim.com"), foreign);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, Races,
    ::testing::Values(
        RaceCase{"GrowsBeforeTheCheck", 1,
                 [](const TempTree& tree, const std::string&) {
                   std::FILE* file = std::fopen((tree / "game.com").c_str(), "ab");
                   std::fputc('x', file);
                   std::fclose(file);
                 },
                 "has changed since it was listed, so it was not checked.\n"},
        RaceCase{"ShrinksBeforeTheCheck", 1,
                 [](const TempTree& tree, const std::string&) {
                   ASSERT_EQ(::truncate((tree / "game.com").c_str(), 100), 0);
                 },
                 "has changed since it was listed, so it was not checked.\n"},
        RaceCase{
            "VanishesBeforeTheCheck", 1,
            [](const TempTree& tree, const std::string&) { ::unlink((tree / "game.com").c_str()); },
            "has gone since it was listed, so it was not checked.\n"},
        RaceCase{"BecomesALinkOutsideBeforeTheHeal", 2,
                 [](const TempTree& tree, const std::string& outside) {
                   ::unlink((tree / "game.com").c_str());
                   ASSERT_EQ(::symlink(outside.c_str(), (tree / "game.com").c_str()), 0);
                 },
                 "<--- A `1701 VIRUS'.  Not healed: it is a symbolic link.\n"},
        RaceCase{"IsReplacedBeforeTheHeal", 2,
                 [](const TempTree& tree, const std::string&) {
                   tree.File("other", InfectedCopy(ProgramBytes(3000, 6)));
                   ASSERT_EQ(::rename((tree / "other").c_str(), (tree / "game.com").c_str()), 0);
                 },
                 "<--- A `1701 VIRUS'.  Not healed: the file was replaced while it was being "
                 "opened.\n"}),
    [](const ::testing::TestParamInfo<RaceCase>& param) { return std::string(param.param.title); });

TEST(Races, ADirectorySwappedForALinkIsNotEntered) {
  TempTree outside;
  std::string foreign = InfectedCopy(ProgramBytes(4000, 7));
  outside.File("far/victim.com", foreign);
  TempTree tree;
  tree.File("sub/x.com", ProgramBytes(2000, 8));
  RunResult run;
  {
    Seam seam("opendir", 1, [&] {
      ::rename((tree / "sub").c_str(), (tree / "moved").c_str());
      return ::symlink((outside / "far").c_str(), (tree / "sub").c_str()) == 0 ? 0 : EIO;
    });
    run = RunInProcess({"C:"}, tree.Path());
  }
  EXPECT_EQ(run.out,
            Crlf(Banner + "C:\\\nCannot enter directory C:\\SUB: it is a symbolic link.\n" +
                 "0 files found.\n"));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(outside / "far/victim.com"), foreign);
}

TEST(Signals, AStopWaitsForTheFileBeingHealed) {
  TempTree tree;
  std::string first = ProgramBytes(3000, 9);
  std::string second = InfectedCopy(ProgramBytes(3000, 10));
  tree.File("a.com", InfectedCopy(first));
  tree.File("b.com", second);
  RunResult run;
  {
    // The stop comes in the middle of healing A.COM.
    Seam seam("ftruncate", 1, [] {
      std::raise(SIGTERM);
      return 0;
    });
    run = RunInProcess({"C:"}, tree.Path());
  }
  EXPECT_EQ(
      run.out,
      Crlf(Banner + "C:\\\n" + Field("A.COM") + Infected + Healed(FirstThree(first)) + "\n" +
           "1 files found.\n1 were infected with the `1701 virus'.\n1 were healed.\n" + Reboot));
  EXPECT_NE(run.err.find("stopped by a signal; the file being changed was finished first"),
            std::string::npos);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "a.com"), first);
  EXPECT_EQ(ReadBytes(tree / "b.com"), second);
}

TEST(Signals, AStopOfARunThatOnlyReportsSaysThatNothingWasChanged) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 12));
  tree.File("a.com", infected);
  tree.File("b.com", infected);
  RunResult run;
  {
    Seam seam("openat", 1, [] {
      std::raise(SIGTERM);
      return 0;
    });
    run = RunInProcess({"--jobs", "1", "--report-only", "C:"}, tree.Path());
  }
  EXPECT_EQ(run.err, "klaricom: stopped by a signal; nothing was changed (report only)\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "a.com"), infected);
}

TEST(BrokenOutput, NoRemedyStartsOnceTheOutputIsGone) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 11));
  tree.File("a.com", infected);
  tree.File("b.com", infected);
  RunResult run = RunBinaryIntoClosedPipe({"C:"}, tree.Path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("standard output failed"), std::string::npos) << run.err;
  EXPECT_EQ(ReadBytes(tree / "a.com"), infected);
  EXPECT_EQ(ReadBytes(tree / "b.com"), infected);
}

}  // namespace

namespace {

// Where a remedy's directory went while the walk was in it.
struct MovedCase {
  const char* title;
  std::vector<std::string> words;
  const char* lineEnd;
};

void PrintTo(const MovedCase& c, std::ostream* out) {
  *out << c.title;
}

class DirectoryMoved : public ::testing::TestWithParam<MovedCase> {};

TEST_P(DirectoryMoved, OutOfTheDriveNothingIsChanged) {
  const MovedCase& c = GetParam();
  TempTree outside;
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 13));
  tree.File("sub/x.com", infected);
  RunResult run;
  {
    // Moved away between the check's open and the remedy: the walk still
    // holds the directory's descriptor, but it is no longer part of the drive.
    Seam seam("openat", 1, [&] {
      return ::rename((tree / "sub").c_str(), (outside / "sub").c_str()) == 0 ? 0 : EIO;
    });
    run = RunInProcess(c.words, tree.Path());
  }
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + "C:\\SUB\n" + Field("X.COM") + Infected + c.lineEnd +
                          "\n\n1 files found.\n1 were infected with the `1701 virus'.\n" + Reboot));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(outside / "sub/x.com"), infected);
  EXPECT_FALSE(Exists(outside / "sub/x.vir"));
}

INSTANTIATE_TEST_SUITE_P(
    Remedies, DirectoryMoved,
    ::testing::Values(
        MovedCase{
            "Heal", {"C:"}, "  Not healed: its directory has moved since the walk entered it."},
        MovedCase{"Quarantine",
                  {"/Q", "C:"},
                  "  Not quarantined: its directory has moved since the walk entered it."}),
    [](const ::testing::TestParamInfo<MovedCase>& param) {
      return std::string(param.param.title);
    });

// A level of the path swapped after a heal in the directory found the whole
// path in place: the next remedy there finds the level gone, wherever it is.
struct SwappedCase {
  const char* title;
  const char* level;  // below the root
  bool symlink;       // a symlink to it put in its place
};

void PrintTo(const SwappedCase& c, std::ostream* out) {
  *out << c.title;
}

class LevelSwapped : public ::testing::TestWithParam<SwappedCase> {};

TEST_P(LevelSwapped, AfterAHealTheNextRemedyThereStops) {
  const SwappedCase& c = GetParam();
  TempTree tree;
  std::string first = ProgramBytes(3000, 25);
  std::string infected = InfectedCopy(ProgramBytes(2800, 26));
  tree.File("l1/l2/l3/l4/l5/a.com", InfectedCopy(first));
  tree.File("l1/l2/l3/l4/l5/b.com", infected);
  std::string level = tree / c.level;
  std::string aside = level + "x";
  RunResult run;
  {
    Seam seam("ftruncate", 1, [&] {
      if (::rename(level.c_str(), aside.c_str()) != 0) return EIO;
      return !c.symlink || ::symlink(aside.c_str(), level.c_str()) == 0 ? 0 : EIO;
    });
    run = RunInProcess({"C:"}, tree.Path());
  }
  std::string moved = aside + std::string("l1/l2/l3/l4/l5").substr(std::strlen(c.level));
  EXPECT_EQ(
      run.out,
      Crlf(Banner + "C:\\\n" + "C:\\L1\n" + "C:\\L1\\L2\n" + "C:\\L1\\L2\\L3\n" +
           "C:\\L1\\L2\\L3\\L4\n" + "C:\\L1\\L2\\L3\\L4\\L5\n" + Field("A.COM") + Infected +
           Healed(FirstThree(first)) + Field("B.COM") + Infected +
           "  Not healed: its directory has moved since the walk entered it.\n\n" +
           "2 files found.\n2 were infected with the `1701 virus'.\n1 were healed.\n" + Reboot));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(moved + "/a.com"), first);
  EXPECT_EQ(ReadBytes(moved + "/b.com"), infected);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelSwapped,
    ::testing::Values(SwappedCase{"TopRenamed", "l1", false},
                      SwappedCase{"TopSymlinked", "l1", true},
                      SwappedCase{"MiddleRenamed", "l1/l2/l3", false},
                      SwappedCase{"MiddleSymlinked", "l1/l2/l3", true},
                      SwappedCase{"AboveTheFileRenamed", "l1/l2/l3/l4/l5", false},
                      SwappedCase{"AboveTheFileSymlinked", "l1/l2/l3/l4/l5", true}),
    [](const ::testing::TestParamInfo<SwappedCase>& param) {
      return std::string(param.param.title);
    });

TEST(Races, ADirectoryRenamedAfterItsListingIsReported) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 14));
  tree.File("a/x.com", ProgramBytes(2000, 15));
  tree.File("b/y.com", infected);
  RunResult run;
  {
    // While A is entered, B is renamed: the root's listing still names B.
    Seam seam("opendir", 1,
              [&] { return ::rename((tree / "b").c_str(), (tree / "b2").c_str()) == 0 ? 0 : EIO; });
    run = RunInProcess({"C:"}, tree.Path());
  }
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + "C:\\A\n" + Field("X.COM") + Ok + "\n" +
                          "Cannot enter directory C:\\B: it has gone since it was listed.\n" +
                          "1 files found.\n0 were infected with the `1701 virus'.\n"));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "b2/y.com"), infected);
}

TEST(Races, BytesAppendedDuringTheHealAreNeverCutOff) {
  TempTree tree;
  std::string original = ProgramBytes(3000, 16);
  std::string infected = InfectedCopy(original);
  tree.File("game.com", infected);
  RunResult run;
  {
    // Another program appends while the first bytes are being flushed.
    Seam seam("fdatasync", 1, [&] {
      std::FILE* file = std::fopen((tree / "game.com").c_str(), "ab");
      std::fputs("appended", file);
      std::fclose(file);
      return 0;
    });
    run = RunInProcess({"C:"}, tree.Path());
  }
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Field("GAME.COM") + Infected +
                          "  Not healed: the first bytes are back, but the file grew or shrank "
                          "meanwhile, so the virus body was not cut off.\n\n" +
                          "1 files found.\n1 were infected with the `1701 virus'.\n" + Reboot));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "game.com"), original.substr(0, 3) + infected.substr(3) + "appended");
}

TEST(Signals, AStopEndsARunWhoseOutputNobodyReads) {
  TempTree tree;
  // Enough lines to fill a pipe several times over.
  for (int i = 0; i < 4000; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    tree.File(name + ".com", "tiny");
  }
  std::string infected = InfectedCopy(ProgramBytes(3000, 17));
  tree.File("zz.com", infected);
  RunResult run = RunBinaryIntoStuckPipe({"C:"}, tree.Path(), SIGTERM);
  EXPECT_EQ(run.status, 2) << "a status of 137 means the run had to be killed";
  EXPECT_NE(run.err.find("stopped by a signal"), std::string::npos) << run.err;
  EXPECT_EQ(ReadBytes(tree / "zz.com"), infected);
}

// The walk's run with the change made at its first heal: on the walk alone,
// and with workers (one, as on 2 cores, and seven) held to have prepared all
// they may ahead of it first.
RunResult ChangedAtTheFirstHeal(const char* jobs, const TempTree& tree,
                                const std::function<int()>& change) {
  std::vector<std::string> words = {"--jobs", jobs, "C:"};
  if (std::string(jobs) == "1") {
    Seam seam("ftruncate", 1, change);
    return RunInProcess(words, tree.Path());
  }
  HoldForWorkers hold("ftruncate", 1, change);
  RunResult run = RunInProcess(words, tree.Path());
  EXPECT_EQ(hold.Held(), 1) << "the workers never ran out of work";
  return run;
}

constexpr const char* Jobs[] = {"1", "2", "8"};

// The workers list B while the walk is still healing in A; what changes in B
// meanwhile is walked as the walk's own listing then shows it.
TEST(Workers, ADirectoryChangedAfterItWasPreparedIsWalkedAsItIsThen) {
  std::string first = ProgramBytes(3000, 19);
  std::string added = ProgramBytes(2500, 20);
  std::string outputs[3];
  for (int run = 0; run < 3; ++run) {
    TempTree tree;
    tree.File("a/a.com", InfectedCopy(first));
    tree.File("b/y.com", ProgramBytes(2000, 21));
    for (int i = 0; i < 20; ++i) {
      std::string name = "b/c";
      name += std::to_string(i);
      name += "/f.com";
      tree.File(name, "tiny");
    }
    RunResult result = ChangedAtTheFirstHeal(Jobs[run], tree, [&] {
      tree.File("b/x.com", InfectedCopy(added));
      return 0;
    });
    EXPECT_NE(result.out.find(Crlf(Field("X.COM") + Infected + Healed(FirstThree(added)))),
              std::string::npos)
        << result.out;
    EXPECT_EQ(ReadBytes(tree / "b/x.com"), added);
    outputs[run] = result.out;
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
}

// A directory that the workers entered and listed is swapped for another
// before the walk reaches it: the walk enters what the name leads to then, as
// it does on its own, and says that the other one's name has gone.
TEST(Workers, ADirectorySwappedAfterItWasPreparedIsEnteredAsItIsThen) {
  std::string outputs[3];
  for (int run = 0; run < 3; ++run) {
    TempTree tree;
    std::string program = ProgramBytes(2500, 22);
    std::string kept = ProgramBytes(2000, 24);
    tree.File("top/a/a.com", InfectedCopy(ProgramBytes(3000, 23)));
    tree.File("top/b/y.com", kept);
    tree.File("top/other/z.com", InfectedCopy(program));
    RunResult result = ChangedAtTheFirstHeal(Jobs[run], tree, [&] {
      ::rename((tree / "top/b").c_str(), (tree / "top/old").c_str());
      return ::rename((tree / "top/other").c_str(), (tree / "top/b").c_str()) == 0 ? 0 : EIO;
    });
    EXPECT_NE(result.out.find(
                  Crlf("C:\\TOP\\B\n" + Field("Z.COM") + Infected + Healed(FirstThree(program)))),
              std::string::npos)
        << result.out;
    EXPECT_NE(
        result.out.find("Cannot enter directory C:\\TOP\\OTHER: it has gone since it was listed."),
        std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("Y.COM"), std::string::npos) << result.out;
    EXPECT_EQ(ReadBytes(tree / "top/b/z.com"), program);
    EXPECT_EQ(ReadBytes(tree / "top/old/y.com"), kept);
    outputs[run] = result.out;
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
}

TEST(Workers, AFailedReadInAWorkerIsTheFilesLine) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 18));
  tree.File("game.com", infected);
  RunResult run;
  {
    Seam seam("pread", 1, [] { return EIO; });
    run = RunInProcess({"--jobs", "8", "C:"}, tree.Path());
  }
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Field("GAME.COM") +
                          "could not be read, so it was not checked.\n\n" +
                          "1 files found.\n0 were infected with the `1701 virus'.\n"));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "game.com"), infected);
}

}  // namespace

namespace {

// Kills in the middle of a heal on a FAT image, at every write in turn: the
// run dies (in a child process) just before its nth write reaches the image,
// or the archive that holds the image.
enum class Held {
  OnImage,           // GAME.COM is a file of the image, which is the drive
  ImageInArchive,    // the image is a member of a ZIP archive on a drive
  InArchiveOnImage,  // GAME.COM is a member of GAMES.ZIP, a file of the image
};

struct KillCase {
  const char* title;
  const char* options;  // for mkfs.fat
  const char* blocks;   // the volume's size in KiB
  Held held;
  int writes;  // at least so many writes: so many kills
};

void PrintTo(const KillCase& c, std::ostream* out) {
  *out << c.title;
}

// What fsck.fat -n finds on an image, one line for each finding: its banner,
// its summary and what it would do about each finding left out.
std::vector<std::string> FsckFindings(const std::string& image) {
  std::istringstream out(Capture("fsck.fat -n " + image));
  std::vector<std::string> findings;
  for (std::string line; std::getline(out, line);) {
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.rfind("  ", 0) == 0 ||
        line == "Leaving filesystem unchanged." || line.rfind(image + ": ", 0) == 0)
      continue;
    findings.push_back(line);
  }
  return findings;
}

// Whether fsck.fat finds at worst lost clusters: clusters that nothing uses
// (and the free-cluster count that they put out), a free-cluster count left
// unknown, and where copiesMayDiffer, FAT copies that differ (in such
// clusters, which the next run mends).
bool AtWorstLostClusters(const std::vector<std::string>& findings, bool copiesMayDiffer) {
  bool lost = false;
  for (const std::string& finding : findings) lost = lost || finding.rfind("Reclaimed ", 0) == 0;
  for (const std::string& finding : findings) {
    bool allowed = finding.rfind("Reclaimed ", 0) == 0 ||
                   finding.rfind("Free cluster summary uninitialized", 0) == 0 ||
                   (lost && finding.rfind("Free cluster summary wrong", 0) == 0) ||
                   (copiesMayDiffer && finding == "FATs differ but appear to be intact.");
    if (!allowed) return false;
  }
  return true;
}

class HealKills : public ::testing::TestWithParam<KillCase> {};

TEST_P(HealKills, LeaveAtWorstLostClustersAndTheNextRunFinishesTheHeal) {
  const KillCase& c = GetParam();
  if (!HaveTools() || Sh("command -v zip unzip") != 0)
    GTEST_SKIP() << "needs dosfstools, mtools, zip and unzip";
  std::string original = ProgramBytes(3000, 40);
  std::string infected = InfectedCopy(original);
  std::string firstBytesBack = original.substr(0, 3) + infected.substr(3);
  std::string pristine;
  {
    TempTree made;
    std::string image = made / "DISK.IMG";
    ASSERT_EQ(Sh(std::string("mkfs.fat ") + c.options + " -C " + image + " " + c.blocks), 0);
    made.File("put", ProgramBytes(2000, 41));
    ASSERT_EQ(Sh("mcopy -i " + image + " " + (made / "put") + " ::FIRST.COM"), 0);
    made.File("GAME.COM", infected);
    if (c.held == Held::InArchiveOnImage) {
      ASSERT_EQ(Sh("cd " + made.Path() + " && zip -q GAMES.ZIP GAME.COM"), 0);
      ASSERT_EQ(Sh("mcopy -i " + image + " " + (made / "GAMES.ZIP") + " ::GAMES.ZIP"), 0);
    } else {
      ASSERT_EQ(Sh("mcopy -i " + image + " " + (made / "GAME.COM") + " ::GAME.COM"), 0);
    }
    pristine = ReadBytes(image);
  }
  int kills = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("killed before write " + std::to_string(nth));
    TempTree tree;
    tree.Directory("drive");
    tree.Directory("tmp");
    tree.Directory("out");
    std::string image = tree / "DISK.IMG";
    std::string archive = tree / "drive/DISKS.ZIP";
    tree.File("DISK.IMG", pristine, 0666);
    std::vector<std::string> words = {"--drive", "D=" + image, "D:"};
    if (c.held == Held::ImageInArchive) {
      ASSERT_EQ(Sh("cd " + tree.Path() + " && zip -q " + archive + " DISK.IMG"), 0);
      words = {"--drive", "D=" + (tree / "drive"), "D:"};
    }
    // The image as the archive holds it now.
    auto volume = [&] {
      if (c.held != Held::ImageInArchive) return image;
      EXPECT_EQ(Sh("unzip -tq " + archive), 0) << "the archive is not whole";
      EXPECT_EQ(Sh("cd " + (tree / "out") + " && unzip -oq " + archive), 0);
      return tree / "out/DISK.IMG";
    };
    // GAME.COM as it lies there now.
    auto game = [&](const std::string& on) {
      if (c.held != Held::InArchiveOnImage) return Capture("mtype -i " + on + " ::GAME.COM");
      std::string games = tree / "out/GAMES.ZIP";
      EXPECT_EQ(Sh("mcopy -o -i " + on + " ::GAMES.ZIP " + games), 0);
      EXPECT_EQ(Sh("unzip -tq " + games), 0) << "the archive is not whole";
      return Capture("unzip -p " + games + " GAME.COM");
    };
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::setenv("TMPDIR", (tree / "tmp").c_str(), 1);
      Seam seam("pwrite", nth, []() -> int { ::_exit(99); });
      RunInProcess(words, tree.Path());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    std::string killed = volume();
    if (WEXITSTATUS(status) != 99) {
      // The heal wrote less than n times: it ran to its end.
      EXPECT_EQ(Sh("fsck.fat -n " + killed), 0) << Capture("fsck.fat -n " + killed);
      EXPECT_TRUE(game(killed) == original);
      break;
    }
    ++kills;
    EXPECT_TRUE(AtWorstLostClusters(FsckFindings(killed), true))
        << Capture("fsck.fat -n " + killed);
    std::string left = game(killed);
    EXPECT_TRUE(left == infected || left == firstBytesBack || left == original)
        << "GAME.COM is " << left.size() << " bytes";
    EXPECT_TRUE(Capture("mtype -i " + killed + " ::FIRST.COM") == ProgramBytes(2000, 41));

    RunResult again = RunInProcess(words, tree.Path());
    EXPECT_LE(again.status, 1) << again.out;
    EXPECT_EQ(again.out.find("Not healed"), std::string::npos) << again.out;
    std::string healed = volume();
    EXPECT_TRUE(AtWorstLostClusters(FsckFindings(healed), false))
        << Capture("fsck.fat -n " + healed);
    EXPECT_TRUE(game(healed) == original);
  }
  EXPECT_GE(kills, c.writes);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, HealKills,
    ::testing::Values(KillCase{"Fat12Floppy", "", "1440", Held::OnImage, 12},
                      KillCase{"Fat16", "-F 16", "20000", Held::OnImage, 8},
                      KillCase{"Fat16OneClusterKept", "-F 16 -s 16", "40000", Held::OnImage, 2},
                      KillCase{"Fat32", "-F 32 -s 1", "40000", Held::OnImage, 14},
                      KillCase{"Fat12FloppyInAnArchive", "", "360", Held::ImageInArchive, 10},
                      KillCase{"ArchiveOnAFat16Image", "-F 16", "20000", Held::InArchiveOnImage,
                               14}),
    [](const ::testing::TestParamInfo<KillCase>& param) { return std::string(param.param.title); });

}  // namespace

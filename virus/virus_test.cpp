// The check and the remedies, end to end, on samples built from the layout of
// an infected file.
#include <gtest/gtest.h>

#include "testing/sample.h"
#include "testing/transcript.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

std::string Summary(unsigned files, unsigned infected, unsigned healed, unsigned quarantined) {
  std::string text = std::to_string(files) + " files found.\n" + std::to_string(infected) +
                     " were infected with the `1701 virus'.\n";
  if (healed) text += std::to_string(healed) + " were healed.\n";
  if (quarantined) text += std::to_string(quarantined) + " were quarantined.\n";
  return infected ? text + Reboot : text;
}

TEST(Healing, GivesBackTheOriginalAcrossLengths) {
  // Original lengths; the size word wraps past 65535, and programs shorter
  // than three bytes come back as their three stored bytes.
  const std::vector<std::size_t> lengths = {1, 2, 3, 4, 4000, 63834, 63835, 65536, 70000, 200000};
  TempTree tree;
  std::string expected = Banner + "C:\\\n";
  std::vector<std::string> originals;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    originals.push_back(ProgramBytes(lengths[i], static_cast<std::uint32_t>(100 + i)));
    std::string name = "p" + std::to_string(i) + ".com";
    tree.File(name, InfectedCopy(originals.back()));
    expected +=
        Field("P" + std::to_string(i) + ".COM") + Infected + Healed(FirstThree(originals.back()));
  }
  expected += "\n" + Summary(10, 10, 10, 0);
  RunResult run = RunBinary({"C:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(expected));
  EXPECT_EQ(run.status, 1);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(ReadBytes(tree / ("p" + std::to_string(i) + ".com")), HealedForm(originals[i]))
        << "original length " << lengths[i];
  }
}

TEST(Check, SizeAndSignaturePlaceDecide) {
  TempTree tree;
  std::string signatureOnly = std::string(1702, 'x');
  signatureOnly.replace(1702 - 1674, 7, "141$FLu");
  tree.File("a1701.com", std::string(1701, 'x'));
  tree.File("a1702.com", signatureOnly);
  tree.File("decoy.com", DecoyBytes(5000));
  std::string nulled = InfectedCopy(ProgramBytes(3000, 1));
  nulled[nulled.size() - 1674 + 3] = '\0';
  tree.File("nulled.com", nulled);
  RunResult run = RunBinary({"/Q", "C:"}, tree.Path());
  std::string expected = Banner + "C:\\\n" + Field("A1701.COM") + TooSmall + Field("A1702.COM") +
                         Infected + "  Quarantined as A1702.VIR\n" + Field("DECOY.COM") + Ok +
                         Field("NULLED.COM") + Ok + "\n" + Summary(4, 1, 0, 1);
  EXPECT_EQ(run.out, Crlf(expected));
  EXPECT_EQ(ReadBytes(tree / "a1702.vir"), signatureOnly);
}

TEST(Healing, ReadOnlyFileIsLeftAloneAndSaysWhy) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 2));
  tree.File("ro.com", infected, 0444);
  RunResult run = RunBinary({"C:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Field("RO.COM") + Infected +
                          "  Not healed: the file is read-only.\n\n" + Summary(1, 1, 0, 0)));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "ro.com"), infected);
}

TEST(Healing, FileTheUserMayNotWriteIsLeftAlone) {
  if (!CanDropPrivileges())
    GTEST_SKIP() << "needs root and setpriv to test as an unprivileged user";
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 3));
  tree.File("root.com", infected, 0644);  // owned by root, readable by all
  RunResult run = RunBinary({"C:"}, tree.Path(), true);
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Field("ROOT.COM") + Infected +
                          "  Not healed: permission denied.\n\n" + Summary(1, 1, 0, 0)));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "root.com"), infected);
}

TEST(Quarantine, NewNameKeepsTheLetterCaseOfTheOld) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(2000, 4));
  tree.File("lower.com", infected);
  tree.File("UPPER.COM", infected);
  tree.File("Mixed.Com", infected);
  tree.File("ro.com", infected, 0444);
  tree.File("my.game.com", infected);
  RunResult run = RunBinary({"/Q", "C:"}, tree.Path());
  std::string expected = Banner + "C:\\\n" + Field("LOWER.COM") + Infected +
                         "  Quarantined as LOWER.VIR\n" + Field("MIXED.COM") + Infected +
                         "  Quarantined as MIXED.VIR\n" + Field("MY.GAME.COM") + Infected +
                         "  Quarantined as MY.GAME.VIR\n" + Field("RO.COM") + Infected +
                         "  Quarantined as RO.VIR\n" + Field("UPPER.COM") + Infected +
                         "  Quarantined as UPPER.VIR\n\n" + Summary(5, 5, 0, 5);
  EXPECT_EQ(run.out, Crlf(expected));
  EXPECT_EQ(run.status, 1);
  for (const char* name : {"lower.vir", "UPPER.VIR", "MIXED.VIR", "ro.vir", "my.game.vir"}) {
    EXPECT_EQ(ReadBytes(tree / name), infected) << name;
  }
  // Quarantined files are no COM files for a later run.
  RunResult later = RunBinary({"C:"}, tree.Path());
  EXPECT_EQ(later.out, Crlf(Banner + "C:\\\n0 files found.\n"));
}

TEST(Quarantine, ExistingNameInAnotherCaseStopsIt) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(2000, 5));
  tree.File("game.com", infected);
  tree.File("Game.Vir", "someone else's file");
  RunResult run = RunBinary({"/Q", "C:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Field("GAME.COM") + Infected +
                          "  Not quarantined: GAME.VIR exists already.\n\n" + Summary(1, 1, 0, 0)));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "game.com"), infected);
  EXPECT_EQ(ReadBytes(tree / "Game.Vir"), "someone else's file");
  EXPECT_FALSE(Exists(tree / "game.vir"));
}

}  // namespace

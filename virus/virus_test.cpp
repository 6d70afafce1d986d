// The check and the remedies, end to end, on samples built from the layout of
// an infected file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// "p3.com" for prefix "p", 3 and ".com". Built by appending: GCC 12 at -O3
// warns falsely (-Wrestrict) about a literal added in front of a temporary.
std::string Numbered(const char* prefix, std::size_t number, const char* suffix) {
  std::string name = prefix;
  name += std::to_string(number);
  name += suffix;
  return name;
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
    tree.File(Numbered("p", i, ".com"), InfectedCopy(originals.back()));
    expected += Field(Numbered("P", i, ".COM"));
    expected += Infected;
    expected += Healed(FirstThree(originals.back()));
  }
  expected += '\n';
  expected += Summary(10, 10, 10, 0);
  RunResult run = RunBinary({"C:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(expected));
  EXPECT_EQ(run.status, 1);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(ReadBytes(tree / Numbered("p", i, ".com")), HealedForm(originals[i]))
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
  tree.File("x.COM.com", infected);
  RunResult run = RunBinary({"/Q", "C:"}, tree.Path());
  std::string expected =
      Banner + "C:\\\n" + Field("LOWER.COM") + Infected + "  Quarantined as LOWER.VIR\n" +
      Field("MIXED.COM") + Infected + "  Quarantined as MIXED.VIR\n" + Field("MY.GAME.COM") +
      Infected + "  Quarantined as MY.GAME.VIR\n" + Field("RO.COM") + Infected +
      "  Quarantined as RO.VIR\n" + Field("UPPER.COM") + Infected + "  Quarantined as UPPER.VIR\n" +
      Field("X.COM.COM") + Infected + "  Quarantined as X.COM.VIR\n\n" + Summary(6, 6, 0, 6);
  EXPECT_EQ(run.out, Crlf(expected));
  EXPECT_EQ(run.status, 1);
  // The host spelling of the name stays; the new extension takes the old one's case.
  for (const char* name :
       {"lower.vir", "UPPER.VIR", "Mixed.Vir", "ro.vir", "my.game.vir", "x.COM.vir"}) {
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

TEST(Quarantine, ATakenNameIsNamedAsTheDriveShowsIt) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(2000, 6));
  // Names that fold alike show as the host spells them.
  tree.File("GAME.com", infected);
  tree.File("game.com", infected);
  RunResult run = RunBinary({"/Q", "C:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Field("GAME.com") + Infected +
                          "  Quarantined as GAME.VIR\n" + Field("game.com") + Infected +
                          "  Not quarantined: GAME.VIR exists already.\n\n" + Summary(2, 2, 0, 1)));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "GAME.vir"), infected);
  EXPECT_EQ(ReadBytes(tree / "game.com"), infected);
}

// Sparse infected files around the 32-bit limit of a DOS file's size.
struct HugeCase {
  std::uint64_t length;
  bool healed;
};

void PrintTo(const HugeCase& c, std::ostream* out) {
  *out << c.length << " bytes";
}

class HugeFiles : public ::testing::TestWithParam<HugeCase> {};

TEST_P(HugeFiles, AreHealedExactlyOrLeftAsTheyAre) {
  const std::uint64_t length = GetParam().length;
  TempTree tree;
  std::string path = tree / "big.com";
  const std::string three = "\xEB\x3C\x90";
  std::string body = InfectedBody(length, three);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  bool made = ::pwrite(fd, "\xE9\x12\x34", 3, 0) == 3 &&
              ::pwrite(fd, body.data(), body.size(), static_cast<off_t>(length - body.size())) ==
                  static_cast<ssize_t>(body.size());
  ::close(fd);
  if (!made) GTEST_SKIP() << "the test file system takes no sparse file this long";

  RunResult run = RunBinary({"C:"}, tree.Path());
  std::string line = Field("BIG.COM") + Infected;
  line += GetParam().healed ? Healed(three)
                            : "  Left as it is: the file is 4 GiB or longer, more than a DOS "
                              "file can be.\n";
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + line + "\n1 files found.\n" +
                          "1 were infected with the `1701 virus'.\n" +
                          (GetParam().healed ? "1 were healed.\n" : "") + Reboot));
  EXPECT_EQ(run.status, GetParam().healed ? 1 : 2);

  fd = ::open(path.c_str(), O_RDONLY);
  char first[3] = {};
  struct stat st {};
  EXPECT_EQ(::pread(fd, first, 3, 0), 3);
  EXPECT_EQ(::fstat(fd, &st), 0);
  std::string tail(body.size(), '\0');
  if (!GetParam().healed) {
    EXPECT_EQ(::pread(fd, tail.data(), tail.size(), static_cast<off_t>(length - tail.size())),
              static_cast<ssize_t>(tail.size()));
  }
  ::close(fd);
  if (GetParam().healed) {
    EXPECT_EQ(std::string(first, 3), three);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), length - 1701);
  } else {
    EXPECT_EQ(std::string(first, 3), "\xE9\x12\x34");
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), length);
    EXPECT_EQ(tail, body);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, HugeFiles,
                         ::testing::Values(HugeCase{0xFFFFFFFFull, true},
                                           HugeCase{0x100000000ull, false},
                                           HugeCase{0x100000000ull + 1702, false},
                                           HugeCase{0x140000000ull, false}),
                         [](const ::testing::TestParamInfo<HugeCase>& param) {
                           return std::to_string(param.param.length);
                         });

}  // namespace

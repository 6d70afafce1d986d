// Archives split into volumes by their own tools, walked as one archive
// under the first volume's name; a set with a volume missing or out of
// place says what is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/cab_maker.h"
#include "testing/fat_image.h"
#include "testing/rar_maker.h"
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
  // Why the infected member is not remedied, or null where it is, in the
  // last volume alone.
  const char* refused;
};

// 7z puts FILL.DAT before GAME.COM: with 16 KiB volumes, GAME.COM and the
// central directory lie wholly in the second.
const Split Splits[] = {
    {"G.7z.001",
     "G.7Z.001",
     "7z a -bd -mx0 -v4k ../drive/G.7z GAME.COM CLEAN.COM >/dev/null",
     {"G.7z.001", "G.7z.002", "G.7z.003"},
     "klaricom cannot write 7z archives."},
    {"G.zip.001",
     "G.ZIP.001",
     "7z a -bd -tzip -mx0 -v4k ../drive/G.zip GAME.COM CLEAN.COM >/dev/null",
     {"G.zip.001", "G.zip.002", "G.zip.003"},
     "the member lies across volumes of a set."},
    {"G.zip.001",
     "G.ZIP.001",
     "7z a -bd -tzip -mx0 -v16k ../drive/G.zip FILL.DAT GAME.COM >/dev/null",
     {"G.zip.001", "G.zip.002"},
     nullptr},
};

// Where a member spans volumes (or a ZIP's member and its central
// directory lie in different ones), the infected one is found, and not
// healed or quarantined, and no volume changes; where both lie in the last
// volume, that volume alone is written anew, and 7z still tests the set and
// extracts every member as it should be. The set is one directory, and its
// later volumes have no line.
TEST(VolumeSets, AByteSplitIsWalkedAsOneArchiveAndChangedOnlyWithinOneVolume) {
  if (std::system("command -v 7z >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs 7z";
  const std::string original = ProgramBytes(5000, 91);
  const std::string clean = ProgramBytes(3000, 92);
  const std::string fill = ProgramBytes(20000, 93);
  for (const Split& split : Splits) {
    for (bool heal : {true, false}) {
      SCOPED_TRACE(std::string(split.command) + (heal ? " healed" : " quarantined"));
      TempTree tree;
      tree.File("src/GAME.COM", InfectedCopy(original));
      tree.File("src/CLEAN.COM", clean);
      tree.File("src/FILL.DAT", fill);
      tree.Directory("drive");
      ASSERT_EQ(Sh("cd " + (tree / "src") + " && " + split.command), 0);
      std::vector<std::string> made;
      for (const char* volume : split.volumes)
        made.push_back(ReadBytes(tree / "drive" + "/" + volume));
      const std::string next =
          std::string(split.first)
              .replace(std::string(split.first).size() - 1, 1, std::to_string(made.size() + 1));
      ASSERT_FALSE(Exists(tree / "drive/" + next)) << next;
      std::vector<std::string> words = {"--drive", "D=" + (tree / "drive")};
      if (!heal) words.push_back("/Q");
      words.push_back("D:");
      RunResult run = RunBinary(words, tree.Path());
      EXPECT_EQ(Count(run.out, "D:\\" + std::string(split.shown) + "\r\n"), 1u) << run.out;
      EXPECT_EQ(Count(run.out, ".00"), 1u) << run.out;  // no other volume has a line
      std::string remedy =
          split.refused != nullptr
              ? std::string(heal ? "  Not healed: " : "  Not quarantined: ") + split.refused
              : std::string(heal ? "  Healing bytes:" : "  Quarantined as GAME.VIR");
      EXPECT_NE(run.out.find(Field("GAME.COM") + Infected + remedy), std::string::npos) << run.out;
      EXPECT_EQ(run.status, split.refused != nullptr ? 2 : 1) << run.out;
      std::size_t last = made.size() - 1;
      for (std::size_t k = 0; k < made.size(); ++k)
        EXPECT_EQ(ReadBytes(tree / "drive" + "/" + split.volumes[k]) == made[k],
                  split.refused != nullptr || k < last)
            << split.volumes[k];
      EXPECT_EQ(Sh("7z t " + (tree / "drive") + "/" + split.first + " >/dev/null"), 0);
      if (split.refused != nullptr) continue;
      tree.Directory("out");
      ASSERT_EQ(Sh("cd " + (tree / "out") + " && 7z x -bd " + (tree / "drive") + "/" + split.first +
                   " >/dev/null"),
                0);
      EXPECT_TRUE(ReadBytes(tree / "out/FILL.DAT") == fill);
      EXPECT_TRUE(ReadBytes(tree / (heal ? "out/GAME.COM" : "out/GAME.VIR")) ==
                  (heal ? original : InfectedCopy(original)));
      EXPECT_EQ(Exists(tree / "out/GAME.COM"), heal);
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

// zip -s: each member's place counts from the start of its own volume, and
// the central directory and its end lie in the last. The set is walked
// under its first volume's name. An infected member in the last volume is
// healed or quarantined there, that volume alone written anew with the
// offsets of its members and central directory on their disk; one in the
// first volume is refused, as its heal would change the central directory
// in another. The tool's own test still passes on the set joined, every
// member extracts as it should, and a volume gone gives one line.
TEST(VolumeSets, AnInfoZipSplitIsReadThroughItsDisksHealedWithinOneAndAMissingVolumeIsNamed) {
  if (std::system("command -v zip unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs zip, unzip";
  const std::string original = ProgramBytes(5000, 94);
  const std::string early = ProgramBytes(4000, 99);
  const std::string clean = ProgramBytes(3000, 95);
  std::vector<std::string> fills;
  for (int k = 1; k <= 3; ++k) fills.push_back(ProgramBytes(50000, 96 + k));
  struct Case {
    const char* name;
    const char* change;  // in drive, after the split is made
    const char* line;    // the set's line, or null where it is walked
    bool quarantine;
  };
  const Case cases[] = {
      {"healed", "true", nullptr, false},
      {"quarantined", "true", nullptr, true},
      {"first gone", "rm G.z01",
       "Cannot enter directory D:\\G.Z02: the set's volume G.z01 is missing, so the files in it "
       "were not checked.",
       false},
      {"last gone", "rm G.zip",
       "Cannot enter directory D:\\G.Z01: the set's last volume G.zip is missing, so the files in "
       "it were not checked.",
       false},
      {"last split gone", "rm G.z02",
       "Cannot enter directory D:\\G.Z01: the archive is damaged: its end record is on disk 3, and "
       "the set has 2 volumes.",
       false},
      {"two swapped", "mv G.z01 x && mv G.z02 G.z01 && mv x G.z02",
       "Cannot enter directory D:\\G.Z01: the archive is damaged", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    // Three fillers, each across one end of a volume at most: Info-ZIP's
    // own join (zip -s 0) miscopies a member that spans three.
    for (int k = 1; k <= 3; ++k) tree.File("src/FILL" + std::to_string(k) + ".DAT", fills[k - 1]);
    tree.File("src/EARLY.COM", InfectedCopy(early));
    tree.File("src/GAME.COM", InfectedCopy(original));
    tree.File("src/CLEAN.COM", clean);
    tree.Directory("drive");
    ASSERT_EQ(Sh("cd " + (tree / "src") +
                 " && zip -q -0 -s 64k ../drive/G.zip EARLY.COM FILL?.DAT GAME.COM CLEAN.COM"),
              0);
    ASSERT_TRUE(Exists(tree / "drive/G.z02") && !Exists(tree / "drive/G.z03"));
    const std::vector<std::string> names = {"G.z01", "G.z02", "G.zip"};
    std::vector<std::string> made;
    for (const std::string& name : names) made.push_back(ReadBytes(tree / "drive/" + name));
    ASSERT_EQ(Sh("cd " + (tree / "drive") + " && " + c.change), 0);
    std::vector<std::string> words = {"--drive", "D=" + (tree / "drive")};
    if (c.quarantine) words.push_back("/Q");
    words.push_back("D:");
    RunResult run = RunBinary(words, tree.Path());
    EXPECT_EQ(run.status, 2) << run.out;
    if (c.line != nullptr) {
      EXPECT_EQ(Count(run.out, "Cannot enter directory"), 1u) << run.out;
      EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find(Infected), std::string::npos) << run.out;
      continue;
    }
    EXPECT_EQ(Count(run.out, "D:\\G.Z01\r\n"), 1u) << run.out;
    EXPECT_EQ(run.out.find("G.Z02"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("G.ZIP"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(Field("CLEAN.COM") + "is ok."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(Field("GAME.COM") + Infected +
                           (c.quarantine ? "  Quarantined as GAME.VIR" : "  Healing bytes:")),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(Field("EARLY.COM") + Infected +
                           (c.quarantine ? "  Not quarantined: " : "  Not healed: ") +
                           "the member lies across volumes of a set."),
              std::string::npos)
        << run.out;
    for (std::size_t k = 0; k + 1 < names.size(); ++k)
      EXPECT_TRUE(ReadBytes(tree / "drive/" + names[k]) == made[k]) << names[k];
    EXPECT_FALSE(ReadBytes(tree / "drive/G.zip") == made.back());
    EXPECT_EQ(Sh("cd " + (tree / "drive") + " && 7z t G.zip >/dev/null"), 0)
        << "7z reads the split as it stands";
    ASSERT_EQ(Sh("cd " + (tree / "drive") + " && zip -q -s 0 G.zip --out ../J.zip"), 0);
    EXPECT_EQ(Sh("unzip -tq " + (tree / "J.zip")), 0);
    tree.Directory("out");
    ASSERT_EQ(Sh("cd " + (tree / "out") + " && unzip -q ../J.zip"), 0);
    for (int k = 1; k <= 3; ++k)
      EXPECT_TRUE(ReadBytes(tree / "out/FILL" + std::to_string(k) + ".DAT") == fills[k - 1]) << k;
    EXPECT_TRUE(ReadBytes(tree / "out/CLEAN.COM") == clean);
    EXPECT_TRUE(ReadBytes(tree / "out/EARLY.COM") == InfectedCopy(early));
    EXPECT_TRUE(ReadBytes(tree / (c.quarantine ? "out/GAME.VIR" : "out/GAME.COM")) ==
                (c.quarantine ? InfectedCopy(original) : original));
    EXPECT_EQ(Exists(tree / "out/GAME.COM"), !c.quarantine);
  }
}

// arj a -v: each volume an archive of its own, a member that goes on in
// the next volume continued there in a part of its own, with its own CRC.
// An infected member within the first volume is healed there, or
// quarantined, that volume written anew and every other byte for byte; one
// that spans two volumes is found and refused. arj still tests the set and
// extracts every member as it went in; a volume gone gives one line.
TEST(VolumeSets, AnArjSetIsReadAcrossItsVolumesHealedWithinOneAndAMissingVolumeIsNamed) {
  if (std::system("command -v arj >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs arj";
  const std::string original = ProgramBytes(5000, 101);
  const std::string spanning = ProgramBytes(45000, 105);
  const std::string clean = ProgramBytes(3000, 102);
  const std::string fill = ProgramBytes(50000, 103);
  struct Case {
    const char* name;
    const char* change;  // in drive, after the set is made
    const char* line;    // the set's line, or null where it is walked
    bool quarantine;
  };
  const Case cases[] = {
      {"healed", "true", nullptr, false},
      {"quarantined", "true", nullptr, true},
      {"first gone", "rm G.ARJ",
       "Cannot enter directory D:\\G.A01: the set's first volume G.ARJ is missing, so the files in "
       "it were not checked.",
       false},
      {"middle gone", "rm G.A01",
       "Cannot enter directory D:\\G.ARJ: the set's volume G.A01 is missing, so the files in it "
       "were not checked.",
       false},
      {"last gone", "rm G.A02",
       "Cannot enter directory D:\\G.ARJ: the archive is damaged: its last volume says that "
       "another "
       "follows it.",
       false},
      {"last two swapped", "mv G.A01 x && mv G.A02 G.A01 && mv x G.A02",
       "Cannot enter directory D:\\G.ARJ: the archive is damaged: a member's part in the next "
       "volume does not go on where it stopped.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.File("src/GAME.COM", InfectedCopy(original));
    tree.File("src/FILL.DAT", fill);
    tree.File("src/SPAN.COM", InfectedCopy(spanning));
    tree.File("src/CLEAN.COM", clean);
    tree.Directory("drive");
    ASSERT_EQ(Sh("cd " + (tree / "src") +
                 " && arj a -y -m0 -v50K ../drive/G.ARJ GAME.COM FILL.DAT SPAN.COM CLEAN.COM"),
              0);
    ASSERT_TRUE(Exists(tree / "drive/G.A02") && !Exists(tree / "drive/G.A03"));
    const std::vector<std::string> names = {"G.ARJ", "G.A01", "G.A02"};
    std::vector<std::string> made;
    for (const std::string& name : names) made.push_back(ReadBytes(tree / "drive/" + name));
    ASSERT_EQ(Sh("cd " + (tree / "drive") + " && " + c.change), 0);
    std::vector<std::string> words = {"--drive", "D=" + (tree / "drive")};
    if (c.quarantine) words.push_back("/Q");
    words.push_back("D:");
    RunResult run = RunBinary(words, tree.Path());
    EXPECT_EQ(run.status, 2) << run.out;
    if (c.line != nullptr) {
      EXPECT_EQ(Count(run.out, "Cannot enter directory"), 1u) << run.out;
      EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find(Infected), std::string::npos) << run.out;
      continue;
    }
    EXPECT_EQ(Count(run.out, "D:\\G.ARJ\r\n"), 1u) << run.out;
    EXPECT_EQ(run.out.find("G.A0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(Field("CLEAN.COM") + "is ok."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(Field("GAME.COM") + Infected +
                           (c.quarantine ? "  Quarantined as GAME.VIR" : "  Healing bytes:")),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(Field("SPAN.COM") + Infected +
                           (c.quarantine ? "  Not quarantined: " : "  Not healed: ") +
                           "the member lies across volumes of a set."),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(ReadBytes(tree / "drive/G.ARJ") == made[0]);
    for (std::size_t k = 1; k < names.size(); ++k)
      EXPECT_TRUE(ReadBytes(tree / "drive/" + names[k]) == made[k]) << names[k];
    EXPECT_EQ(Sh("cd " + (tree / "drive") + " && arj t -y -v G.ARJ"), 0);
    tree.Directory("out");
    ASSERT_EQ(Sh("cd " + (tree / "out") + " && arj e -y -v ../drive/G.ARJ"), 0);
    EXPECT_TRUE(ReadBytes(tree / "out/FILL.DAT") == fill);
    EXPECT_TRUE(ReadBytes(tree / "out/CLEAN.COM") == clean);
    EXPECT_TRUE(ReadBytes(tree / "out/SPAN.COM") == InfectedCopy(spanning));
    EXPECT_TRUE(ReadBytes(tree / (c.quarantine ? "out/GAME.VIR" : "out/GAME.COM")) ==
                (c.quarantine ? InfectedCopy(original) : original));
    EXPECT_EQ(Exists(tree / "out/GAME.COM"), !c.quarantine);
  }
}

}  // namespace

namespace {

// The name of volume k (from 0) of a RAR set G, as its naming gives it.
std::string RarVolumeName(bool partNaming, std::size_t k) {
  std::string name = "G.";
  if (partNaming) {
    name += "part";
    name += std::to_string(k + 1);
    name += ".rar";
    return name;
  }
  if (k == 0) return "G.rar";
  name += k <= 10 ? "r0" : "r";
  name += std::to_string(k - 1);
  return name;
}

// RAR volumes, written here from the format's description as no Debian
// tool writes them: both formats, both namings. The set is walked as one
// archive under its first volume's name, a member found whether it lies in
// one volume or across two, and never written; 7z, unar and libarchive (over
// the volumes one after the other) read the same set. A volume missing or
// out of place gives one line.
TEST(VolumeSets, ARarSetIsReadAsOneArchiveInEitherFormatAndNamingAndAFaultIsNamed) {
  if (std::system("command -v 7z lsar bsdtar >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs 7z, lsar, bsdtar";
  const std::string original = ProgramBytes(5000, 111);
  const std::string spanning = InfectedCopy(ProgramBytes(20000, 112));
  const std::string clean = ProgramBytes(3000, 113);
  const std::string fill = ProgramBytes(4000, 114);
  // 12000 bytes of data a volume: FILL.DAT and GAME.COM in the first,
  // SPAN.COM from the first through the second into the third, CLEAN.COM in
  // the third.
  const std::vector<RarMember> members = {{"FILL.DAT", fill},
                                          {"GAME.COM", InfectedCopy(original)},
                                          {"SPAN.COM", spanning},
                                          {"CLEAN.COM", clean}};
  struct Case {
    bool five;
    bool partNaming;
    const char* change;  // in drive, after the set is made
    const char* line;    // the set's line, or null where it is walked
  };
  const Case cases[] = {
      {false, false, "true", nullptr},
      {false, true, "true", nullptr},
      {true, true, "true", nullptr},
      {true, false, "true", nullptr},
      {false, false, "rm G.r00",
       "Cannot enter directory D:\\G.RAR: the set's volume G.r00 is missing"},
      {false, false, "rm G.rar",
       "Cannot enter directory D:\\G.R00: the set's first volume G.rar is missing"},
      {false, false, "rm G.r01",
       "Cannot enter directory D:\\G.RAR: the archive is damaged: its last volume says that "
       "another follows it"},
      {false, false, "mv G.r00 x && mv G.r01 G.r00 && mv x G.r01",
       "Cannot enter directory D:\\G.RAR: the archive is damaged: its volume 2 says that it is "
       "the last, and the set has more"},
      {true, true, "rm G.part2.rar",
       "Cannot enter directory D:\\G.PART1.RAR: the set's volume G.part2.rar is missing"},
      {true, true, "rm G.part1.rar",
       "Cannot enter directory D:\\G.PART2.RAR: the set's volume G.part1.rar is missing"},
      {true, true, "rm G.part3.rar",
       "Cannot enter directory D:\\G.PART1.RAR: the archive is damaged: its last volume says "
       "that another follows it"},
      {true, true, "mv G.part2.rar x && mv G.part3.rar G.part2.rar && mv x G.part3.rar",
       "Cannot enter directory D:\\G.PART1.RAR: the archive is damaged: its volume 2 is volume 3 "
       "of the set by its header, so a volume is missing or out of order"},
  };
  for (const Case& c : cases) {
    for (bool quarantine : {false, true}) {
      if (quarantine && c.line != nullptr) continue;
      SCOPED_TRACE(std::string(c.five ? "RAR 5 " : "RAR 4 ") +
                   (c.partNaming ? ".partN.rar " : ".rNN ") + c.change +
                   (quarantine ? " quarantined" : ""));
      TempTree tree;
      std::vector<std::string> volumes = RarVolumes(c.five, members, 12000, c.partNaming);
      ASSERT_EQ(volumes.size(), 3u);
      std::string all;
      for (std::size_t k = 0; k < volumes.size(); ++k) {
        std::string name = RarVolumeName(c.partNaming, k);
        tree.File("drive/" + name, volumes[k]);
        all += ' ';
        all += name;
      }
      const std::string drive = tree / "drive";
      if (c.line == nullptr) {
        // The fixture as the other readers see it.
        EXPECT_EQ(Sh("cd " + drive + " && 7z t " + RarVolumeName(c.partNaming, 0) + " >/dev/null"),
                  0);
        EXPECT_TRUE(Capture("cd " + drive + " && cat" + all + " | bsdtar -xOf - SPAN.COM") ==
                    spanning);
        // unar finds a RAR 5 set's volumes by their part names alone.
        if (!c.five || c.partNaming) {
          EXPECT_EQ(
              Sh("cd " + drive + " && lsar -t " + RarVolumeName(c.partNaming, 0) + " >/dev/null"),
              0);
        }
      }
      ASSERT_EQ(Sh("cd " + drive + " && " + c.change), 0);
      std::vector<std::string> words = {"--drive", "D=" + drive};
      if (quarantine) words.push_back("/Q");
      words.push_back("D:");
      RunResult run = RunBinary(words, tree.Path());
      EXPECT_EQ(run.status, 2) << run.out;
      if (c.line != nullptr) {
        EXPECT_EQ(Count(run.out, "Cannot enter directory"), 1u) << run.out;
        EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(Infected), std::string::npos) << run.out;
        continue;
      }
      std::string first = RarVolumeName(c.partNaming, 0);
      for (char& ch : first) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(Count(run.out, "D:\\" + first + "\r\n"), 1u) << run.out;
      EXPECT_EQ(Count(run.out, "D:\\G."), 1u) << run.out;  // no other volume has a line
      EXPECT_NE(run.out.find(Field("CLEAN.COM") + "is ok."), std::string::npos) << run.out;
      for (const char* infected : {"GAME.COM", "SPAN.COM"})
        EXPECT_NE(run.out.find(Field(infected) + Infected +
                               (quarantine ? "  Not quarantined: " : "  Not healed: ") +
                               "klaricom cannot write RAR archives."),
                  std::string::npos)
            << infected << "\n"
            << run.out;
      for (std::size_t k = 0; k < volumes.size(); ++k)
        EXPECT_TRUE(ReadBytes(drive + "/" + RarVolumeName(c.partNaming, k)) == volumes[k]) << k;
    }
  }
}

}  // namespace

namespace {

// A set of cabinets whose one folder runs on from each into the next,
// written here from the format's description as no Debian tool writes a
// set; cabextract and 7z read it. libarchive does not, so the set is one
// line on its first cabinet that names its cabinets, and its others have
// none; a cabinet missing or out of place is named in that one line. No
// cabinet changes.
TEST(VolumeSets, ACabinetSetHasOneLineThatNamesItsCabinetsOrWhatIsMissing) {
  if (std::system("command -v cabextract 7z >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs cabextract, 7z";
  const std::string spanning = InfectedCopy(ProgramBytes(30000, 121));
  const std::string game = InfectedCopy(ProgramBytes(5000, 122));
  // 40000 bytes of the folder a cabinet: GAME.COM in the first, SPAN.COM
  // from the first into the second, MORE.DAT from the second into the
  // third (cabextract joins no member that spans three).
  const std::vector<CabMember> members = {{"FILL.DAT", ProgramBytes(20000, 123)},
                                          {"GAME.COM", game},
                                          {"SPAN.COM", spanning},
                                          {"CLEAN.COM", ProgramBytes(3000, 124)},
                                          {"MORE.DAT", ProgramBytes(30000, 125)}};
  const std::vector<std::string> names = {"DISK1.CAB", "DISK2.CAB", "DISK3.CAB"};
  const std::vector<std::string> cabinets = CabSet(members, names, 40000);
  ASSERT_EQ(cabinets.size(), 3u);
  struct Case {
    const char* change;  // in drive
    const char* line;
  };
  const Case cases[] = {
      {"true",
       "Cannot enter directory D:\\DISK1.CAB: it is the first of a set of cabinets whose files run "
       "on from one into the next (DISK1.CAB, DISK2.CAB, DISK3.CAB), which klaricom cannot open, "
       "so the files in it were not checked."},
      {"rm DISK2.CAB",
       "Cannot enter directory D:\\DISK1.CAB: the set's cabinet DISK2.CAB is missing, so the files "
       "in it were not checked."},
      {"rm DISK1.CAB",
       "Cannot enter directory D:\\DISK2.CAB: the set's cabinet DISK1.CAB is missing, so the files "
       "in it were not checked."},
      {"rm DISK3.CAB",
       "Cannot enter directory D:\\DISK1.CAB: the set's cabinet DISK3.CAB is missing, so the files "
       "in it were not checked."},
      {"mv DISK2.CAB x && mv DISK3.CAB DISK2.CAB && mv x DISK3.CAB",
       "Cannot enter directory D:\\DISK1.CAB: the set's cabinet DISK2.CAB is not the one after "
       "DISK1.CAB by its header, so a cabinet is missing or out of order, so the files in it were "
       "not checked."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    TempTree tree;
    for (std::size_t k = 0; k < names.size(); ++k) tree.File("drive/" + names[k], cabinets[k]);
    const std::string drive = tree / "drive";
    if (std::string(c.change) == "true") {
      // The fixture as the set's readers see it.
      EXPECT_EQ(Sh("cd " + drive + " && cabextract -t DISK1.CAB"), 0);
      EXPECT_EQ(Sh("cd " + drive + " && 7z t DISK1.CAB"), 0);
      EXPECT_TRUE(Capture("cd " + drive + " && cabextract -p -F SPAN.COM DISK1.CAB") == spanning);
      EXPECT_TRUE(Capture("cd " + drive + " && cabextract -p -F GAME.COM DISK1.CAB") == game);
    }
    ASSERT_EQ(Sh("cd " + drive + " && " + c.change), 0);
    std::vector<std::string> before;
    for (const std::string& name : names)
      before.push_back(Exists(drive + "/" + name) ? ReadBytes(drive + "/" + name) : "");
    RunResult run = RunBinary({"--drive", "D=" + drive, "D:"}, tree.Path());
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(Count(run.out, "Cannot enter directory"), 1u) << run.out;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    EXPECT_EQ(Count(run.out, "DISK"), Count(std::string(c.line), "DISK")) << run.out;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (!before[k].empty()) {
        EXPECT_TRUE(ReadBytes(drive + "/" + names[k]) == before[k]) << k;
      }
    }
  }
}

}  // namespace

// Archives on the host read ahead of the walk by the workers: whatever they
// prepared, and whatever became of an archive after they read it, a run with
// workers prints and leaves byte for byte what the walk alone does.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/seam.h"
#include "testing/fat_image.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/seam.h"
#include "testing/snapshot.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

std::string Program(std::size_t length, std::uint32_t seed, bool infected) {
  std::string program = ProgramBytes(length, seed);
  return infected ? InfectedCopy(program) : program;
}

// A ZIP whose stored member at damaged has one byte of its data changed, so
// that its check value fails when it is unpacked.
std::string ZipWithDamage(const std::vector<ZipMember>& members, std::size_t damaged) {
  ZipLayout layout;
  std::string zip = MakeZip(members, "", &layout);
  std::size_t data = layout.local[damaged] + 30 + members[damaged].name.size();
  zip[data + 100] = static_cast<char>(zip[data + 100] ^ 0x55);
  return zip;
}

// Each archive's members, so that a test can count those the walk checks.
std::vector<ZipMember> MembersOfB() {
  return {{"B1.COM", Program(5000, 21, false), 8},
          {"B2.COM", Program(6100, 22, true), 8},
          {"NOTES.TXT", "not a program", 8},
          {"B3.COM", Program(2300, 23, false), 0},
          {"B4.COM", Program(9000, 24, true), 8}};
}
constexpr int CheckedInB = 4;

// The tree: A.ZIP first, with an archive inside it (which the walk opens
// itself, so that its first unpacking is there), a damaged member, a
// stored one, one too small to check and a subdirectory; then archives
// beside it and below a host directory, fewer than the workers hold open
// ahead at a time.
void Fill(const TempTree& tree) {
  std::string inner =
      MakeZip({{"IN1.COM", Program(4400, 11, true), 8}, {"IN2.COM", Program(3300, 12, false), 8}});
  tree.File("A.ZIP", ZipWithDamage({{"INNER.ZIP", inner, 0},
                                    {"A1.COM", Program(7000, 13, false), 8},
                                    {"A2.COM", Program(4100, 14, true), 8},
                                    {"BAD.COM", Program(3000, 15, false), 0},
                                    {"S.COM", Program(2800, 16, true), 0},
                                    {"TINY.COM", Program(900, 17, false), 8},
                                    {"SUB/A3.COM", Program(5200, 18, true), 8}},
                                   3));
  tree.File("B.ZIP", MakeZip(MembersOfB()));
  tree.File("C.ZIP", MakeZip({{"C1.COM", Program(3900, 31, true), 8}}));
  tree.File("D/E.ZIP", MakeZip({{"E1.COM", Program(4700, 41, false), 8},
                                {"DEEP/E2.COM", Program(5100, 42, true), 8}}));
  tree.File("F.ZIP", MakeZip({{"F1.COM", Program(2500, 51, true), 0}}));
}

// What the walk unpacks itself of that tree when the workers have prepared
// all of it: the archive inside A.ZIP as it enters it, and the damaged
// member, which the walk finds damaged for itself; and where it came to
// A.ZIP before a worker had read it, that archive inside as it looks at it
// too (else the worker that read A.ZIP told what it holds).
constexpr int WalkUnpacksAlone = 3;
constexpr int WalkUnpacksTakenFromAWorker = 2;

std::vector<std::string> With(std::vector<std::string> words, const char* jobs) {
  words.insert(words.begin(), {"--jobs", jobs});
  return words;
}

TEST(PreparedArchives, TheWalkTakesWhatTheWorkersUnpackedAndPrintsTheSame) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--report-only", "C:"}, {"C:"}, {"/Q", "C:"}}) {
    TempTree one, many;
    Fill(one);
    Fill(many);
    RunResult alone = RunInProcess(With(words, "1"), one.Path());
    RunResult parallel;
    int walkUnpacks = 0;
    int walkReadsHeaders = 0;
    {
      // Each time the walk unpacks, the workers first prepare all they may.
      HoldForWorkers hold("unpack", 0);
      parallel = RunInProcess(With(words, "16"), many.Path());
      EXPECT_GT(hold.Held(), 0);
      EXPECT_EQ(hold.Missed(), 0);
      walkUnpacks = hold.WalkCalls("unpack");
      walkReadsHeaders = hold.WalkCalls("headers");
    }
    // The walk reads the headers of the archive inside A.ZIP itself, and of
    // A.ZIP where it came to it before a worker had read it; every other
    // archive it takes as a worker read it, on its own handle.
    EXPECT_GE(walkReadsHeaders, 1) << words.front();
    EXPECT_LE(walkReadsHeaders, 2) << words.front();
    EXPECT_EQ(parallel.out, alone.out) << words.front();
    EXPECT_EQ(parallel.status, alone.status);
    EXPECT_TRUE(Contents(one.Path()) == Contents(many.Path())) << words.front();
    EXPECT_NE(alone.out.find("C:\\A.ZIP\\INNER.ZIP\r\n"), std::string::npos) << alone.out;
    EXPECT_NE(alone.out.find("could not be checked"), std::string::npos) << alone.out;
    // Reporting, the walk unpacked nothing the workers had checked.
    if (words.front() == "--report-only") {
      EXPECT_GE(walkUnpacks, WalkUnpacksTakenFromAWorker);
      EXPECT_LE(walkUnpacks, WalkUnpacksAlone);
    }
  }
}

// The unpacking limit of one archive is reached at the same member, and
// past it every member says so, with workers as without.
TEST(PreparedArchives, TheUnpackLimitStopsAtTheSameMember) {
  auto fill = [](const TempTree& tree) {
    std::vector<ZipMember> members = {
        {"INNER.ZIP", MakeZip({{"IN.COM", Program(3000, 60, true), 8}}), 0}};
    for (int i = 0; i < 9; ++i)
      members.push_back({"BIG" + std::to_string(i) + ".COM",
                         Program(300000, 61u + static_cast<std::uint32_t>(i), i % 3 == 1), 8});
    tree.File("A.ZIP", MakeZip(members));
    tree.File("B.ZIP", MakeZip({{"AFTER.COM", Program(3000, 70, true), 8}}));
  };
  TempTree one, many;
  fill(one);
  fill(many);
  std::vector<std::string> words = {"--report-only", "--unpack-limit", "1", "C:"};
  RunResult alone = RunInProcess(With(words, "1"), one.Path());
  RunResult parallel;
  {
    HoldForWorkers hold("unpack", 0);
    parallel = RunInProcess(With(words, "16"), many.Path());
    EXPECT_EQ(hold.Missed(), 0);
    // The walk unpacks only the archive inside, which it enters itself
    // (and looks at too, where no worker read A.ZIP before it): the members
    // within the limit the workers gave it, and those past it it refuses
    // before unpacking them, as alone.
    EXPECT_GE(hold.WalkCalls("unpack"), 1);
    EXPECT_LE(hold.WalkCalls("unpack"), 2);
  }
  EXPECT_EQ(parallel.out, alone.out);
  EXPECT_EQ(parallel.status, alone.status);
  EXPECT_NE(alone.out.find("--unpack-limit"), std::string::npos) << alone.out;
  EXPECT_NE(alone.out.find("AFTER.COM"), std::string::npos) << alone.out;
}

// An archive changed after the workers read it, or one they could not read,
// is read by the walk as it is then: the same transcript and files as a run
// without workers to which the same happens at the same point of the walk.
TEST(PreparedArchives, AnArchiveChangedOrUnreadAheadIsReadAsItIsNow) {
  struct Case {
    const char* what;
    std::function<void(const TempTree&)> change;  // at the walk's first unpacking
    const char* failing;                          // a call failed for the workers alone
    int alsoUnpacked;                             // what the walk then unpacks itself too
  };
  const std::vector<Case> cases = {
      {"unchanged", nullptr, nullptr, 0},
      {"swapped for another",
       [](const TempTree& tree) {
         tree.File("B.new", MakeZip({{"OTHER.COM", Program(4000, 80, true), 8},
                                     {"B1.COM", Program(5000, 81, false), 8}}));
         std::rename((tree / "B.new").c_str(), (tree / "B.ZIP").c_str());
       },
       nullptr, 2},
      {"rewritten in place",
       [](const TempTree& tree) {
         std::vector<ZipMember> members = MembersOfB();
         members[0].data = Program(5000, 90, true);
         tree.File("B.ZIP", MakeZip(members));
       },
       nullptr, CheckedInB},
      // Bytes of the same length, whose reading differs only in a stored
      // member's check value: the file's look alone tells them apart.
      {"rewritten in place to the same length",
       [](const TempTree& tree) {
         std::vector<ZipMember> members = MembersOfB();
         members[3].data = Program(2300, 92, false);
         tree.File("B.ZIP", MakeZip(members));
         ASSERT_EQ(Sh("touch -d @1000000000 " + (tree / "B.ZIP")), 0);
       },
       nullptr, CheckedInB},
      {"removed", [](const TempTree& tree) { std::remove((tree / "B.ZIP").c_str()); }, nullptr, 0},
      {"unpacking fails for the workers", nullptr, "unpack", -1},
      {"reading fails for the workers", nullptr, "pread", -1},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--report-only", "C:"}, {"C:"}}) {
      TempTree one, many;
      Fill(one);
      Fill(many);
      RunResult alone;
      {
        Seam at("unpack", 1, [&] {
          if (c.change) c.change(one);
          return 0;
        });
        alone = RunInProcess(With(words, "1"), one.Path());
      }
      RunResult parallel;
      int walkUnpacks = 0;
      if (c.failing == nullptr) {
        HoldForWorkers hold("unpack", 1, [&] {
          if (c.change) c.change(many);
          return 0;
        });
        parallel = RunInProcess(With(words, "16"), many.Path());
        EXPECT_EQ(hold.Held(), 1) << c.what;
        walkUnpacks = hold.WalkCalls("unpack");
      } else {
        std::thread::id walk = std::this_thread::get_id();
        std::atomic<int> unpacks{0};
        SetFaultHook([&](const char* call) {
          bool mine = std::this_thread::get_id() == walk;
          if (mine && std::strcmp(call, "unpack") == 0) ++unpacks;
          return !mine && std::strcmp(call, c.failing) == 0 ? EIO : 0;
        });
        parallel = RunInProcess(With(words, "16"), many.Path());
        SetFaultHook(nullptr);
        walkUnpacks = unpacks;
      }
      EXPECT_EQ(parallel.out, alone.out) << c.what << " " << words.front();
      EXPECT_EQ(parallel.status, alone.status) << c.what;
      EXPECT_TRUE(Contents(one.Path()) == Contents(many.Path())) << c.what << " " << words.front();
      if (words.front() != "--report-only") continue;
      if (c.alsoUnpacked >= 0) {
        EXPECT_GE(walkUnpacks, WalkUnpacksTakenFromAWorker + c.alsoUnpacked) << c.what;
        EXPECT_LE(walkUnpacks, WalkUnpacksAlone + c.alsoUnpacked) << c.what;
      } else {
        // Every member the walk checks it unpacked itself, as alone.
        EXPECT_GT(walkUnpacks, WalkUnpacksAlone + CheckedInB) << c.what;
      }
    }
  }
}

}  // namespace

namespace {

// Archives of every kind that the workers read ahead, each made by its own
// tool: the walk takes each that a worker has read as the worker read it,
// reading its headers no more, and prints and leaves what the walk alone
// does, reporting, healing and quarantining.
TEST(PreparedArchives, EveryKindReadAheadIsTakenAsTheWalkAloneReadsIt) {
  struct Kind {
    const char* tool;
    const char* name;     // of each archive, below D
    const char* command;  // run in the members' directory; @ is the archive
  };
  const std::vector<Kind> kinds = {
      {"zip", "Z.ZIP", "zip -q -r @ ."},
      {"arj", "J.ARJ", "arj a -r -y @ '*.*' >/dev/null"},
      {"arc", "C.ARC", "arc a @ PLAY.COM CLEAN.COM NOTE.TXT </dev/null >/dev/null"},
      {"jlha", "L.LZH", "jlha a @ PLAY.COM CLEAN.COM GAME >/dev/null"},
      {"tar", "T.TAR", "tar cf @ PLAY.COM CLEAN.COM GAME"},
  };
  if (Sh("command -v zip arj arc jlha tar >/dev/null") != 0)
    GTEST_SKIP() << "zip, arj, arc, jlha or tar is not installed";
  for (const Kind& kind : kinds) {
    TempTree made;
    for (int n = 0; n < 3; ++n) {
      std::string src = "src" + std::to_string(n);
      auto seed = static_cast<std::uint32_t>(150 + 10 * n);
      made.File(src + "/PLAY.COM", Program(4000, seed, true));
      made.File(src + "/CLEAN.COM", Program(3500, seed + 1, false));
      made.File(src + "/NOTE.TXT", "a note");
      made.File(src + "/GAME/RUN.COM", Program(5000, seed + 2, n != 1));
      std::string archive = made / ("D/" + std::to_string(n) + kind.name);
      std::string command = kind.command;
      command.replace(command.find('@'), 1, archive);
      made.Directory("D");
      ASSERT_EQ(Sh("cd " + (made / src) + " && " + command), 0) << kind.tool;
      Sh("rm -rf " + (made / src));
    }
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--report-only", "C:"}, {"C:"}, {"/Q", "C:"}}) {
      TempTree one, many;
      for (const auto& [path, bytes] : Contents(made.Path())) {
        one.File(path, bytes);
        many.File(path, bytes);
      }
      RunResult alone = RunInProcess(With(words, "1"), one.Path());
      RunResult parallel;
      int walkReadsHeaders = 0;
      {
        // Where the walk comes to the first archive before a worker has read
        // it, it reads it itself, and waits there until the workers have read
        // all they may.
        HoldForWorkers hold("headers", 1);
        parallel = RunInProcess(With(words, "16"), many.Path());
        EXPECT_EQ(hold.Missed(), 0) << kind.tool;
        walkReadsHeaders = hold.WalkCalls("headers");
      }
      EXPECT_LE(walkReadsHeaders, 1) << kind.tool << " " << words.front();
      EXPECT_EQ(parallel.out, alone.out) << kind.tool << " " << words.front();
      EXPECT_EQ(parallel.status, alone.status) << kind.tool;
      EXPECT_TRUE(Contents(one.Path()) == Contents(many.Path()))
          << kind.tool << " " << words.front();
      EXPECT_NE(alone.out.find("PLAY.COM"), std::string::npos) << kind.tool << alone.out;
    }
  }
}

// Disk images on the host and inside an archive, prepared ahead by the
// workers in a run that only reports, and left to the walk in one that
// heals: the same transcript and files as the walk alone, and reporting,
// the walk reads no program on them itself.
TEST(PreparedImages, AreCheckedAheadWhereTheRunOnlyReports) {
  if (!HaveTools()) GTEST_SKIP() << "mkfs.fat and mtools are not installed";
  constexpr int OnTheFloppy = 6;
  auto fill = [](const TempTree& tree) {
    std::string floppy = tree / "floppy.img";
    ASSERT_EQ(Sh("mkfs.fat -C " + floppy + " 1440"), 0);
    for (int i = 0; i < OnTheFloppy; ++i) {
      tree.File("put", Program(6000 + 512 * static_cast<std::size_t>(i), 100u + i, i % 2 == 0));
      ASSERT_EQ(
          Sh("mcopy -i " + floppy + " " + (tree / "put") + " ::P" + std::to_string(i) + ".COM"), 0);
    }
    std::remove((tree / "put").c_str());
    // A.ZIP first, with the archive inside it where the walk is held.
    tree.File("A.ZIP", MakeZip({{"INNER.ZIP", MakeZip({{"IN.COM", Program(3000, 90, true), 8}}), 0},
                                {"DISK.IMG", ReadBytes(floppy), 8}}));
  };
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--report-only", "C:"}, {"C:"}}) {
    // The second tree a copy of the first, byte for byte: mkfs.fat and
    // mcopy put the time and a serial of their own in each image.
    TempTree one, many;
    fill(one);
    for (const auto& [path, bytes] : Contents(one.Path())) many.File(path, bytes);
    std::thread::id walk = std::this_thread::get_id();
    std::atomic<int> reads{0};
    SetFaultHook([&](const char* call) {
      if (std::this_thread::get_id() == walk && std::strcmp(call, "pread") == 0) ++reads;
      return 0;
    });
    RunResult alone = RunInProcess(With(words, "1"), one.Path());
    SetFaultHook(nullptr);
    RunResult parallel;
    int walkReads = 0;
    {
      HoldForWorkers hold("unpack", 0);
      parallel = RunInProcess(With(words, "16"), many.Path());
      EXPECT_EQ(hold.Missed(), 0);
      walkReads = hold.WalkCalls("pread");
    }
    EXPECT_EQ(parallel.out, alone.out) << words.front();
    EXPECT_EQ(parallel.status, alone.status);
    EXPECT_TRUE(Contents(one.Path()) == Contents(many.Path())) << words.front();
    EXPECT_NE(alone.out.find("C:\\FLOPPY.IMG\r\n"), std::string::npos) << alone.out;
    if (words.front() == "--report-only") {
      EXPECT_LE(walkReads, reads - OnTheFloppy) << reads;
    }
  }
}

}  // namespace

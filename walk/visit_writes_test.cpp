// Heals inside a disk image or an archive that lies in an archive: the
// archive around them is written anew once per visit, as the walk leaves,
// and is whole at every moment. Checked with the real tools (unzip,
// fsck.fat, mtools).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/base/seam.h"
#include "report/figures.h"
#include "testing/fat_image.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/seam.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

constexpr int Count = 12;

// Half the programs in the root, half in GAMES, so that the walk enters and
// leaves a directory inside the container too.
std::string ProgramPath(int i) {
  std::string name = "P" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + ".COM";
  return i < Count / 2 ? name : "GAMES/" + name;
}

std::string Original(int i) {
  return ProgramBytes(3000 + 97 * static_cast<std::size_t>(i), 60 + static_cast<std::uint32_t>(i));
}

bool HaveTools() {
  return testing_support::HaveTools() && std::system("command -v zip unzip >/dev/null 2>&1") == 0;
}

// What holds the programs, innermost first: "IMG" a FAT floppy, "ZIP" an
// archive. The outermost lies on the drive as DISKS.ZIP.
struct Nest {
  const char* title;
  std::vector<std::string> layers;
};

std::string LayerFile(const Nest& nest, std::size_t k) {
  if (k + 1 == nest.layers.size()) return "DISKS.ZIP";
  return nest.layers[k] == "IMG" ? "FLOPPY.IMG" : "INNER" + std::to_string(k) + ".ZIP";
}

// Packs the contents of directory from into file, as layer.
void Pack(const std::string& layer, const std::string& from, const std::string& file) {
  if (layer == "IMG") {
    ASSERT_EQ(Sh("mkfs.fat -C " + file + " 1440"), 0);
    ASSERT_EQ(Sh("mcopy -s -i " + file + " " + from + "/* ::"), 0);
  } else {
    ASSERT_EQ(Sh("cd " + from + " && zip -q -r " + file + " ."), 0);
  }
}

// The drive, with DISKS.ZIP holding the infected programs in the nest.
void Make(const TempTree& tree, const Nest& nest) {
  std::string dir = tree / "made0";
  for (int i = 0; i < Count; ++i) tree.File("made0/" + ProgramPath(i), InfectedCopy(Original(i)));
  for (std::size_t k = 0; k < nest.layers.size(); ++k) {
    std::string next = tree / ("made" + std::to_string(k + 1));
    tree.Directory("made" + std::to_string(k + 1));
    Pack(nest.layers[k], dir, next + "/" + LayerFile(nest, k));
    dir = next;
  }
  tree.Directory("drive");
  ASSERT_EQ(Sh("mv " + dir + "/DISKS.ZIP " + (tree / "drive/DISKS.ZIP")), 0);
  ASSERT_EQ(Sh("rm -rf " + (tree / "made*")), 0);
}

// Unpacks DISKS.ZIP layer by layer with the real tools, each checked whole
// (unzip -t, fsck.fat -n), and gives each program as it lies there now.
std::vector<std::string> Contents(const TempTree& tree, const Nest& nest) {
  std::string file = tree / "drive/DISKS.ZIP";
  Sh("rm -rf " + (tree / "out"));
  for (std::size_t k = nest.layers.size(); k-- > 0;) {
    std::string into = tree / ("out/" + std::to_string(k));
    Sh("mkdir -p " + into);
    if (nest.layers[k] == "IMG") {
      EXPECT_EQ(Sh("fsck.fat -n " + file), 0) << Capture("fsck.fat -n " + file);
      EXPECT_EQ(Sh("mcopy -s -n -i " + file + " '::*' " + into), 0);
    } else {
      EXPECT_EQ(Sh("unzip -tq " + file), 0) << file << " is not whole";
      EXPECT_EQ(Sh("unzip -q " + file + " -d " + into), 0);
    }
    if (k > 0) file = into + "/" + LayerFile(nest, k - 1);
  }
  std::vector<std::string> programs;
  for (int i = 0; i < Count; ++i) programs.push_back(ReadBytes(tree / ("out/0/" + ProgramPath(i))));
  return programs;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const Nest Nests[] = {
    {"FloppyInAZip", {"IMG", "ZIP"}},
    {"ZipInAZip", {"ZIP", "ZIP"}},
    {"FloppyInAZipInAZip", {"IMG", "ZIP", "ZIP"}},
};

class VisitWrites : public ::testing::TestWithParam<Nest> {};

TEST_P(VisitWrites, TwelveHealsRenameTheArchiveOnceAndEveryProgramIsItsOriginal) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools, zip and unzip";
  const Nest& nest = GetParam();
  TempTree tree;
  Make(tree, nest);
  std::mutex mutex;
  int renames = 0;
  SetFaultHook([&](const char* call) {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::strcmp(call, "renameat") == 0) ++renames;
    return 0;
  });
  RunResult run = RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  SetFaultHook(nullptr);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(Occurrences(run.out, "Healing bytes: "), static_cast<std::size_t>(Count)) << run.out;
  EXPECT_NE(run.out.find("12 were healed."), std::string::npos) << run.out;
  EXPECT_EQ(renames, 1);
  std::vector<std::string> programs = Contents(tree, nest);
  for (int i = 0; i < Count; ++i) EXPECT_TRUE(programs[i] == Original(i)) << ProgramPath(i);
  EXPECT_EQ(Capture("ls -A " + (tree / "drive")), "DISKS.ZIP\n");
}

// The one write at the end of the visit fails: no heal of the visit is
// counted, each says so, and the archive stays as it was; the next run
// heals them all.
TEST_P(VisitWrites, AFailedWriteAtTheEndUndoesEveryHealAndQuarantineOfTheVisit) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools, zip and unzip";
  const Nest& nest = GetParam();
  // The final write's flush and rename are the run's last.
  std::map<std::string, int> counts;
  {
    TempTree tree;
    Make(tree, nest);
    std::mutex mutex;
    SetFaultHook([&](const char* call) {
      std::lock_guard<std::mutex> lock(mutex);
      ++counts[call];
      return 0;
    });
    RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    SetFaultHook(nullptr);
  }
  ASSERT_EQ(counts["renameat"], 1);
  for (const char* call : {"renameat", "fdatasync"}) {
    SCOPED_TRACE(call);
    TempTree tree;
    Make(tree, nest);
    std::string archive = tree / "drive/DISKS.ZIP";
    std::string before = ReadBytes(archive);
    RunResult failed;
    {
      Seam seam(call, counts[call], [] { return EIO; });
      failed = RunInProcess({"--log", tree / "log.json", "--drive", "D=" + (tree / "drive"), "D:"},
                            tree.Path());
    }
    EXPECT_EQ(failed.status, 2) << failed.out;
    EXPECT_EQ(failed.out.find("were healed."), std::string::npos) << failed.out;
    // The log says so too: its report counts none of them healed.
    report::Run logged;
    std::string error;
    ASSERT_TRUE(report::ReadRun({tree / "log.json"}, logged, error)) << error;
    EXPECT_EQ(logged.totals.healed, 0u);
    ASSERT_EQ(logged.infected.size(), static_cast<std::size_t>(Count));
    for (const auto& [kind, figures] : logged.byKind) EXPECT_EQ(figures.healed, 0u) << kind;
    for (const report::InfectedFile& file : logged.infected) {
      EXPECT_EQ(file.action, "undone") << file.path;
      EXPECT_NE(file.detail.find("could not be written anew"), std::string::npos) << file.detail;
    }
    std::string held = nest.layers.size() == 2
                           ? "D:\\DISKS.ZIP\\" + LayerFile(nest, 0)
                           : "D:\\DISKS.ZIP\\" + LayerFile(nest, 1) + "\\" + LayerFile(nest, 0);
    for (int i = 0; i < Count; ++i) {
      std::string path = held + "\\" + ProgramPath(i);
      std::replace(path.begin(), path.end(), '/', '\\');
      std::string line =
          "Not healed after all: " + path +
          ": the archive around it could not be written anew (input/output error).\r\n";
      EXPECT_NE(failed.out.find(line), std::string::npos) << line << failed.out;
    }
    EXPECT_NE(failed.out.find(std::to_string(Count) + " were infected"), std::string::npos);
    EXPECT_TRUE(ReadBytes(archive) == before);
    EXPECT_EQ(Capture("ls -A " + (tree / "drive")), "DISKS.ZIP\n");

    RunResult again = RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(again.status, 1) << again.out;
    std::vector<std::string> programs = Contents(tree, nest);
    for (int i = 0; i < Count; ++i) EXPECT_TRUE(programs[i] == Original(i)) << ProgramPath(i);
  }
  // Quarantines, the same.
  TempTree tree;
  Make(tree, nest);
  std::string before = ReadBytes(tree / "drive/DISKS.ZIP");
  RunResult failed;
  {
    Seam seam("renameat", 1, [] { return EIO; });
    failed = RunInProcess({"--drive", "D=" + (tree / "drive"), "/Q", "D:"}, tree.Path());
  }
  EXPECT_EQ(failed.status, 2) << failed.out;
  EXPECT_EQ(Occurrences(failed.out, "Quarantined as "), static_cast<std::size_t>(Count));
  EXPECT_EQ(Occurrences(failed.out, "Not quarantined after all: D:\\DISKS.ZIP\\"),
            static_cast<std::size_t>(Count))
      << failed.out;
  EXPECT_EQ(failed.out.find("were quarantined."), std::string::npos) << failed.out;
  EXPECT_TRUE(ReadBytes(tree / "drive/DISKS.ZIP") == before);
}

// A stop in the middle of the visit: the file being healed is finished, the
// walk ends, and the archive takes the heals done so far as it is left.
TEST_P(VisitWrites, AStopWritesTheHealsDoneSoFar) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools, zip and unzip";
  const Nest& nest = GetParam();
  TempTree tree;
  Make(tree, nest);
  // In the third heal: its cut on the image, or its second write of the
  // inner archive.
  bool image = nest.layers[0] == "IMG";
  const char* stopAt = image ? "ftruncate" : "tmpfile";
  int nth = image ? 3 : 6;
  std::mutex mutex;
  std::map<std::string, int> counts;
  SetFaultHook([&](const char* call) {
    std::lock_guard<std::mutex> lock(mutex);
    if (++counts[call] == nth && std::strcmp(call, stopAt) == 0) std::raise(SIGTERM);
    return 0;
  });
  RunResult run = RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  SetFaultHook(nullptr);
  EXPECT_EQ(counts["renameat"], 1);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.err.find("stopped by a signal"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("after all"), std::string::npos) << run.out;
  std::size_t healed = Occurrences(run.out, "Healing bytes: ");
  EXPECT_EQ(healed, 3u) << run.out;
  EXPECT_NE(run.out.find(std::to_string(healed) + " were healed."), std::string::npos) << run.out;
  std::vector<std::string> programs = Contents(tree, nest);
  for (int i = 0; i < Count; ++i) {
    std::string name = ProgramPath(i).substr(ProgramPath(i).rfind('/') + 1);
    bool said = run.out.find(name + "  <--- A `1701 VIRUS'.  Healing bytes") != std::string::npos;
    EXPECT_TRUE(programs[i] == (said ? Original(i) : InfectedCopy(Original(i)))) << name;
  }
}

// Killed at seeded random calls of the platform's seam (every one that
// reaches the host), the archive is whole every time and holds either
// every program infected or every one healed; the next run heals them all.
TEST_P(VisitWrites, AKillAtAnyPointLosesAtMostTheVisitAndTheNextRunHealsIt) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools, zip and unzip";
  const Nest& nest = GetParam();
  std::vector<std::string> infected;
  for (int i = 0; i < Count; ++i) infected.push_back(InfectedCopy(Original(i)));
  // How many calls a whole run makes.
  int calls = 0;
  {
    TempTree tree;
    Make(tree, nest);
    std::mutex mutex;
    SetFaultHook([&](const char*) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      return 0;
    });
    RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    SetFaultHook(nullptr);
  }
  ASSERT_GT(calls, 20);
  // Points over the whole run, and more over its end, where the archive is
  // written.
  std::mt19937 random(1701);
  std::vector<int> points;
  for (int k = 0; k < 8; ++k) points.push_back(1 + static_cast<int>(random() % calls));
  for (int k = 0; k < 12; ++k) points.push_back(calls - static_cast<int>(random() % 40));
  int healedAtKill = 0;
  for (int nth : points) {
    if (nth < 1) continue;
    SCOPED_TRACE("killed at call " + std::to_string(nth) + " of " + std::to_string(calls));
    TempTree tree;
    Make(tree, nest);
    tree.Directory("tmp");
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::setenv("TMPDIR", (tree / "tmp").c_str(), 1);
      std::atomic<int> seen{0};
      SetFaultHook([&](const char*) {
        if (++seen == nth) ::raise(SIGKILL);
        return 0;
      });
      RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<std::string> left = Contents(tree, nest);
    bool allInfected = left == infected;
    bool allHealed = true;
    for (int i = 0; i < Count; ++i) allHealed = allHealed && left[i] == Original(i);
    EXPECT_TRUE(allInfected || allHealed);
    healedAtKill += allHealed ? 1 : 0;

    RunResult again = RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_LE(again.status, 1) << again.out;
    EXPECT_EQ(again.out.find("Not healed"), std::string::npos) << again.out;
    std::vector<std::string> healed = Contents(tree, nest);
    for (int i = 0; i < Count; ++i) EXPECT_TRUE(healed[i] == Original(i)) << ProgramPath(i);
    EXPECT_EQ(Capture("ls -A " + (tree / "drive")), "DISKS.ZIP\n");
  }
  // Some kills fell before the rename and some at its very end.
  EXPECT_LT(healedAtKill, static_cast<int>(points.size()));
}

INSTANTIATE_TEST_SUITE_P(Nests, VisitWrites, ::testing::ValuesIn(Nests),
                         [](const ::testing::TestParamInfo<Nest>& param) {
                           return std::string(param.param.title);
                         });

}  // namespace

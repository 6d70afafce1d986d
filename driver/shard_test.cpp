// Runs split into shares with --shard: together the shares examine every COM
// file exactly once, with the verdicts and remedies of one whole run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/snapshot.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr int Shares = 4;

// A collection: host directories of COM files, some infected, ZIP archives
// among them, and a floppy image where the tools are there. Shares are made
// of directories: ten at the first level, a hundred and sixty below them.
void MakeCollection(const TempTree& tree, const std::string& top) {
  for (int d = 0; d < 40; ++d) {
    std::string group = top + "/g" + std::to_string(d % 10) + "/d" + std::to_string(d);
    std::string dir = group + "s0";
    for (int f = 0; f < 8; ++f) {
      std::string program = ProgramBytes(1800 + 37 * f + d, static_cast<std::uint32_t>(d * 8 + f));
      tree.File(group + "s" + std::to_string(f % 4) + "/p" + std::to_string(f) + ".com",
                (f + d) % 4 == 0 ? InfectedCopy(program) : program);
    }
    if (d % 8 == 0) {
      std::vector<ZipMember> members;
      for (int m = 0; m < 5; ++m) {
        std::string program = ProgramBytes(2100 + m, static_cast<std::uint32_t>(900 + d + m));
        members.push_back(
            {"GAME" + std::to_string(m) + ".COM", m % 2 == 0 ? InfectedCopy(program) : program});
      }
      tree.File(dir + "/games.zip", MakeZip(members));
    }
  }
  std::string image = tree / (top + "/floppy.img");
  if (HaveTools()) {
    ASSERT_EQ(Sh("mkfs.fat -C " + image + " 1440"), 0);
    tree.File("put.com", InfectedCopy(ProgramBytes(3000, 77)));
    ASSERT_EQ(Sh("mcopy -i " + image + " " + (tree / "put.com") + " ::DISK.COM"), 0);
    ASSERT_EQ(Sh("mcopy -i " + image + " " + (tree / "put.com") + " ::OTHER.COM"), 0);
    fs::remove(tree / "put.com");
  }
}

// The log's file records, path to verdict and action, and its totals.
struct Logged {
  std::map<std::string, std::string> files;
  // A map would fold a path logged twice into one entry; the list lets the caller catch it.
  std::vector<std::string> paths;  // in order, repeats kept
  nlohmann::json totals;
  // Every share name found in the log: one for a share's run, none for a whole run.
  std::set<std::string> shards;
};

Logged ReadLog(const std::string& file) {
  Logged logged;
  std::istringstream lines(ReadBytes(file));
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line);
    if (record.contains("shard")) logged.shards.insert(record["shard"].get<std::string>());
    if (record.contains("totals")) logged.totals = record["totals"];
    if (!record.contains("verdict")) continue;
    std::string path = record["path"].get<std::string>();
    logged.paths.push_back(path);
    // A clean file has no action, so its entry is "ok " with the blank kept; runs compared with
    // each other all get it the same way.
    logged.files[path] = record["verdict"].get<std::string>() + " " +
                         (record.contains("action") ? record["action"].get<std::string>() : "");
  }
  return logged;
}

// Shares count from 1, so the first of four is "1/4".
std::string Share(int i) {
  return std::to_string(i) + "/" + std::to_string(Shares);
}

TEST(Shards, TogetherExamineEveryFileOnceWithTheVerdictsOfOneRun) {
  TempTree tree;
  MakeCollection(tree, "c");
  std::map<std::string, std::string> made = Contents(tree / "c");
  RunResult whole = RunBinary(
      {"--report-only", "--log", tree / "whole.json", "--drive", "D=" + (tree / "c"), "D:"},
      tree.Path());
  ASSERT_EQ(whole.status, 1) << whole.err;
  Logged all = ReadLog(tree / "whole.json");
  // The 320 plain host files alone would not pass this; archive members must have been examined
  // too.
  ASSERT_GT(all.files.size(), 330u);
  EXPECT_TRUE(all.shards.empty());

  std::map<std::string, std::string> together;
  std::vector<std::size_t> sizes;
  std::uint64_t files = 0;
  for (int i = 1; i <= Shares; ++i) {
    std::string log = tree / ("share" + std::to_string(i) + ".json");
    RunResult run = RunBinary(
        {"--report-only", "--log", log, "--shard", Share(i), "--drive", "D=" + (tree / "c"), "D:"},
        tree.Path());
    EXPECT_EQ(run.err, "");
    Logged share = ReadLog(log);
    EXPECT_EQ(share.shards, std::set<std::string>{Share(i)});
    for (const std::string& path : share.paths) {
      // emplace refuses a path already there, whether an earlier share or this one logged it, so
      // an overlap shows up at the file where it happens.
      EXPECT_TRUE(together.emplace(path, share.files[path]).second) << path << " examined twice";
    }
    sizes.push_back(share.paths.size());
    files += share.totals["files"].get<std::uint64_t>();
    EXPECT_EQ(share.totals["files"].get<std::size_t>(), share.paths.size());
    // Every path line of a share's output heads a file it examined.
    std::istringstream lines(run.out);
    std::string line, previous;
    // line trails next by one, so each path line is checked against the line after it, which must
    // be a file's line, indented by a space.
    for (std::string next; std::getline(lines, next); previous = line, line = next) {
      if (line.rfind("D:\\", 0) == 0) {
        EXPECT_EQ(next.rfind(" ", 0), 0u) << "the path line " << line << " heads no file";
      }
    }
  }
  EXPECT_EQ(together, all.files);
  EXPECT_EQ(files, all.totals["files"].get<std::uint64_t>());
  auto [fewest, most] = std::minmax_element(sizes.begin(), sizes.end());
  // Whole-number division: 345 or 347 files give 86 a share and then 28, so the largest and
  // smallest share must differ by fewer than 28 files.
  EXPECT_LT(*most - *fewest, all.files.size() / Shares / 3) << "shares of uneven size";
  EXPECT_TRUE(Contents(tree / "c") == made);
}

// The paths below a and b whose bytes differ, or that only one holds.
std::vector<std::string> Differences(const std::string& a, const std::string& b) {
  // Paths from a come first, then those only in b, each named once; an empty result means the same
  // paths with the same bytes.
  std::map<std::string, std::string> left = Contents(a), right = Contents(b);
  std::vector<std::string> differ;
  for (const auto& [path, bytes] : left) {
    auto other = right.find(path);
    if (other == right.end() || other->second != bytes) differ.push_back(path);
  }
  for (const auto& [path, bytes] : right)
    if (left.count(path) == 0) differ.push_back(path);
  return differ;
}

TEST(Shards, HealingRunsOfTheSharesLeaveTheFilesOfOneHealingRun) {
  for (const char* remedy : {"/H", "/Q"}) {
    SCOPED_TRACE(remedy);
    TempTree tree;
    // Copies of one collection: a volume made twice would differ in its serial.
    MakeCollection(tree, "original");
    for (const char* copy : {"whole", "shared"}) {
      ASSERT_EQ(Sh("cp -a " + (tree / "original") + " " + (tree / copy)), 0);
    }
    RunResult whole = RunBinary({"--drive", "D=" + (tree / "whole"), remedy, "D:"}, tree.Path());
    EXPECT_EQ(whole.status, 1) << whole.err;
    // The shares work on one tree in turn, so a later one walks files that earlier ones have
    // already changed. The split must still hand every file to one share, or an infected one would
    // be left behind.
    for (int i = 1; i <= Shares; ++i) {
      RunResult run = RunBinary(
          {"--shard", Share(i), "--drive", "D=" + (tree / "shared"), remedy, "D:"}, tree.Path());
      // Status 1 also demands that each share find something infected.
      EXPECT_EQ(run.status, 1) << run.err;
    }
    EXPECT_EQ(Differences(tree / "shared", tree / "whole"), std::vector<std::string>{});
    // The runs did remedy what they found.
    EXPECT_FALSE(Differences(tree / "shared", tree / "original").empty());
  }
}

// The lines of a run's output that tell of a problem.
std::vector<std::string> ProblemLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);)
    if (line.rfind("Cannot ", 0) == 0) lines.push_back(line);
  return lines;
}

// A problem of a directory above the shared level (one that cannot be
// entered) is met by every share, which walks it; below it, and inside an
// archive, only the share that holds it meets it. Either way one share alone
// reports and counts it.
TEST(Shards, EachProblemIsReportedAndCountedByOneShareAlone) {
  if (!CanDropPrivileges())
    GTEST_SKIP() << "needs root and setpriv to test as an unprivileged user";
  TempTree tree;
  MakeCollection(tree, "c");
  for (int d = 0; d < 12; ++d) {
    std::string locked = "c/locked" + std::to_string(d);
    tree.File(locked + "/x.com", ProgramBytes(1900, static_cast<std::uint32_t>(500 + d)));
    ::chmod((tree / locked).c_str(), 0600);  // listable but not searchable
  }
  std::string damaged = MakeZip({{"PLAY.COM", InfectedCopy(ProgramBytes(2000, 31))}});
  damaged.resize(damaged.size() - 22);  // its end record lost
  for (int d = 0; d < 6; ++d) {
    tree.File("c/d" + std::to_string(d) + "/bad.zip", damaged);
    tree.File("c/d" + std::to_string(d + 20) + "/outer.zip",
              MakeZip({{"INNER.ZIP", damaged}, {"OK.COM", ProgramBytes(1800, 41)}}));
  }
  tree.Directory("logs", 0777);
  auto run = [&](const std::string& log, const std::vector<std::string>& share) {
    std::vector<std::string> words = {"--report-only", "--log", log};
    words.insert(words.end(), share.begin(), share.end());
    words.insert(words.end(), {"--drive", "D=" + (tree / "c"), "D:"});
    return RunBinary(words, tree.Path(), true);
  };
  RunResult whole = run(tree / "logs/whole.json", {});
  ASSERT_EQ(whole.status, 2) << whole.err;
  std::vector<std::string> problems = ProblemLines(whole.out);
  ASSERT_EQ(problems.size(), 24u) << whole.out;
  std::uint64_t counted = ReadLog(tree / "logs/whole.json").totals["problems"].get<std::uint64_t>();
  EXPECT_EQ(counted, problems.size());

  std::multiset<std::string> reported;
  std::uint64_t sum = 0;
  for (int i = 1; i <= Shares; ++i) {
    std::string log = tree / ("logs/share" + std::to_string(i) + ".json");
    RunResult share = run(log, {"--shard", Share(i)});
    for (const std::string& line : ProblemLines(share.out)) reported.insert(line);
    std::uint64_t mine = ReadLog(log).totals["problems"].get<std::uint64_t>();
    EXPECT_EQ(mine, ProblemLines(share.out).size()) << Share(i);
    EXPECT_EQ(share.status == 2, mine != 0) << Share(i);
    sum += mine;
  }
  EXPECT_EQ(reported, std::multiset<std::string>(problems.begin(), problems.end()));
  EXPECT_EQ(sum, counted);
}

// The host directories that each share's run listed, by any thread.
std::vector<std::set<std::string>> ListedByShare(const TempTree& tree, const std::string& top) {
  std::vector<std::set<std::string>> listed;
  for (int i = 1; i <= Shares; ++i) {
    std::string trace = tree / ("trace" + std::to_string(i));
    // The leak checker stops under a tracer: a sanitized build runs without it.
    EXPECT_LE(Sh("cd " + tree.Path() + " && ASAN_OPTIONS=detect_leaks=0 strace -f -y -e " +
                 "trace=getdents64 -o " + trace + " " + KLARICOM_BINARY +
                 " --report-only --shard " + Share(i) + " --drive D=" + top + " D:"),
              1);
    std::set<std::string> dirs;
    std::istringstream lines(ReadBytes(trace));
    static const std::regex call(R"(getdents64\(\d+<([^>]*)>)");
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, call)) dirs.insert(match[1].str());
    }
    listed.push_back(std::move(dirs));
  }
  return listed;
}

TEST(Shards, EachDirectoryBelowTheSharedLevelIsListedByOneShareAlone) {
  TempTree tree;
  MakeCollection(tree, "c");
  std::string top = fs::canonical(tree / "c").string();
  std::vector<std::set<std::string>> listed = ListedByShare(tree, top);
  std::size_t shared = 0;
  for (const auto& group : fs::directory_iterator(top)) {
    if (!group.is_directory()) continue;
    std::string above = group.path().string();
    for (const auto& share : listed) EXPECT_EQ(share.count(above), 1u) << above;
    for (const auto& below : fs::directory_iterator(above)) {
      std::string dir = below.path().string();
      std::size_t listers = 0;
      for (const auto& share : listed) listers += share.count(dir);
      EXPECT_EQ(listers, 1u) << dir;
      ++shared;
    }
  }
  EXPECT_EQ(shared, 160u);
}

// Which share examined each file, from each share's log.
std::map<std::string, int> ShareOfEachFile(const TempTree& tree, const std::string& top,
                                           const std::string& round) {
  std::map<std::string, int> owner;
  for (int i = 1; i <= Shares; ++i) {
    std::string log = tree / (round + std::to_string(i) + ".json");
    RunBinary({"--report-only", "--log", log, "--shard", Share(i), "--drive", "D=" + top, "D:"},
              tree.Path());
    for (const std::string& path : ReadLog(log).paths) {
      EXPECT_TRUE(owner.emplace(path, i).second) << path << " examined twice";
    }
  }
  return owner;
}

TEST(Shards, FilesAddedMoveNoFileToAnotherShare) {
  TempTree tree;
  MakeCollection(tree, "c");
  std::map<std::string, int> before = ShareOfEachFile(tree, tree / "c", "before");
  // New files in the directories above the shared level and below it.
  for (int g = 0; g < 10; ++g) {
    tree.File("c/g" + std::to_string(g) + "/NEW.COM", ProgramBytes(2000, 500 + g));
    tree.File("c/g" + std::to_string(g) + "/d" + std::to_string(g) + "s1/NEW.COM",
              ProgramBytes(2000, 600 + g));
  }
  tree.File("c/TOP.COM", ProgramBytes(2000, 700));
  std::map<std::string, int> after = ShareOfEachFile(tree, tree / "c", "after");
  EXPECT_EQ(after.size(), before.size() + 21);
  for (const auto& [path, share] : before) EXPECT_EQ(after[path], share) << path;
}

TEST(Shards, AMalformedShareIsAHostOptionError) {
  TempTree tree;
  // Below 1, above N, no slash, no shares, no numbers, trailing text and a negative share, in that
  // order.
  for (const char* bad : {"0/4", "5/4", "1", "1/0", "a/b", "1/4x", "-1/4"}) {
    RunResult run = RunBinary({"--shard", bad, "C:"}, tree.Path());
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_NE(run.err.find("--shard takes I/N"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << bad;
  }
}

}  // namespace

// Runs that remember (--state): what an earlier run found of a file that has
// not changed is taken again with the transcript of a whole run, a killed
// run resumes, and a state file that is not one is refused before the walk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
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

// The log's file records: path to whether it came from the state file.
std::map<std::string, bool> Remembered(const std::string& log) {
  std::map<std::string, bool> files;
  std::istringstream lines(ReadBytes(log));
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line);
    if (!record.contains("verdict")) continue;
    files[record["path"].get<std::string>()] = record.value("from_state", false);
  }
  return files;
}

std::set<std::string> FromState(const std::string& log) {
  std::set<std::string> taken;
  for (const auto& [path, remembered] : Remembered(log))
    if (remembered) taken.insert(path);
  return taken;
}

// What the sqlite3 shell prints for a query of the database.
std::string Query(const std::string& database, const std::string& sql) {
  return Capture("sqlite3 " + database + " \"" + sql + "\"");
}

void MakeCollection(const TempTree& tree, const std::string& top) {
  tree.File(top + "/CLEAN.COM", ProgramBytes(3000, 1));
  tree.File(top + "/SMALL.COM", ProgramBytes(900, 2));
  tree.File(top + "/a/SICK.COM", InfectedCopy(ProgramBytes(3100, 3)));
  tree.File(top + "/a/TOUCHED.COM", ProgramBytes(3200, 4));
  tree.File(top + "/a/SWAPPED.COM", ProgramBytes(3300, 5));
  tree.File(top + "/b/SAME.COM", ProgramBytes(3400, 6));
  tree.File(top + "/b/KEPT.COM", ProgramBytes(3500, 7));
  tree.File(top + "/games.zip", MakeZip({{"IN.COM", ProgramBytes(3600, 8)}}));
}

// A change to a file that leaves its size and modification time as they
// were: only its change time tells.
void ChangeKeepingTimes(const std::string& path, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(before.st_size));
  {
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(State, ASecondRunTakesAgainOnlyWhatIsUnchangedAndCleanWithTheTranscriptOfAWholeRun) {
  TempTree tree;
  MakeCollection(tree, "top");
  std::vector<std::string> words = {"--report-only", "--state", "run.state", "--drive", "D=top"};
  auto run = [&](const std::string& log) {
    std::vector<std::string> all = words;
    all.insert(all.end(), {"--log", log, "D:"});
    return RunBinary(all, tree.Path());
  };
  RunResult first = run("first.json");
  ASSERT_EQ(first.status, 1) << first.err;
  EXPECT_EQ(FromState(tree / "first.json"), std::set<std::string>{});
  // The database is one that sqlite3 reads, whole, in WAL mode.
  EXPECT_EQ(Query(tree / "run.state", "PRAGMA integrity_check; PRAGMA journal_mode"), "ok\nwal\n");

  // Changed behind the run's back, in every way a look can tell.
  ChangeKeepingTimes(tree / "top/a/TOUCHED.COM", InfectedCopy(ProgramBytes(1499, 9)));
  std::string swapped = ReadBytes(tree / "top/a/SWAPPED.COM");
  fs::remove(tree / "top/a/SWAPPED.COM");
  tree.File("top/a/SWAPPED.COM", swapped);
  tree.File("top/b/NEW.COM", ProgramBytes(3700, 10));

  RunResult second = run("second.json");
  EXPECT_EQ(second.status, 1) << second.err;
  RunResult plain = RunBinary({"--report-only", "--drive", "D=top", "D:"}, tree.Path());
  EXPECT_EQ(second.out, plain.out);
  EXPECT_NE(second.out.find("TOUCHED.COM  <--- A `1701 VIRUS'."), std::string::npos);
  // Clean and unchanged, a file or an archive all of whose files were:
  // taken again. Infected, changed, new, or too small to be read: examined.
  EXPECT_EQ(FromState(tree / "second.json"),
            (std::set<std::string>{"D:\\CLEAN.COM", "D:\\B\\KEPT.COM", "D:\\B\\SAME.COM",
                                   "D:\\GAMES.ZIP\\IN.COM"}));

  RunResult third = run("third.json");
  EXPECT_EQ(third.out, plain.out);
  EXPECT_EQ(FromState(tree / "third.json"),
            (std::set<std::string>{"D:\\CLEAN.COM", "D:\\A\\SWAPPED.COM", "D:\\B\\KEPT.COM",
                                   "D:\\B\\NEW.COM", "D:\\B\\SAME.COM", "D:\\GAMES.ZIP\\IN.COM"}));
}

TEST(State, RecordsOfAnotherReaderVersionAreNeverTakenAgain) {
  TempTree tree;
  MakeCollection(tree, "top");
  std::vector<std::string> words = {"--report-only", "--state", "run.state", "--log",
                                    "log.json",      "--drive", "D=top",     "D:"};
  ASSERT_EQ(RunBinary(words, tree.Path()).status, 1);
  ASSERT_EQ(Sh("sqlite3 " + (tree / "run.state") +
               " \"UPDATE meta SET value = '0' WHERE key = 'reader'\""),
            0);
  // Each run a log of its own: a log is never written over.
  ::unlink((tree / "log.json").c_str());
  ASSERT_EQ(RunBinary(words, tree.Path()).status, 1);
  EXPECT_EQ(FromState(tree / "log.json"), std::set<std::string>{});
  ::unlink((tree / "log.json").c_str());
  ASSERT_EQ(RunBinary(words, tree.Path()).status, 1);
  EXPECT_EQ(FromState(tree / "log.json").size(), 6u);
}

// Many programs, a few infected, so that a run is still going when it is
// killed.
void MakeLargeCollection(const TempTree& tree, const std::string& top) {
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 100; ++f) {
      std::string program = ProgramBytes(1800 + f, static_cast<std::uint32_t>(d * 100 + f));
      tree.File(top + "/d" + std::to_string(d) + "/p" + std::to_string(f) + ".com",
                f % 25 == 3 ? InfectedCopy(program) : program);
    }
  }
}

// A run that heals, and one that quarantines, whose renamed files the
// resumed run shows by the names they had.
class KilledRuns : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(KilledRuns, ARunKilledMidwayIsResumedWithTheTranscriptAndFilesOfOneWholeRun) {
  const std::vector<std::string>& switches = GetParam();
  std::string dosWords;
  for (const std::string& word : switches) dosWords += " " + word;
  auto with = [&](std::vector<std::string> words) {
    words.insert(words.end() - 1, switches.begin(), switches.end());
    return words;
  };
  TempTree tree;
  MakeLargeCollection(tree, "original");
  ASSERT_EQ(Sh("cp -a " + (tree / "original") + " " + (tree / "whole")), 0);
  ASSERT_EQ(Sh("cp -a " + (tree / "original") + " " + (tree / "killed")), 0);
  RunResult whole = RunBinary(with({"--drive", "D=whole", "D:"}), tree.Path());
  ASSERT_EQ(whole.status, 1) << whole.err;

  // Its output a pipe that is read only once it has been killed: the run
  // stops writing when the pipe is full, and is killed, waiting there, once
  // the state file holds some of what it did. (A kill in the midst of a heal,
  // the file healed and its record not yet made, is tested on its own below.)
  std::string state = tree / "run.state";
  tree.File("kill.sh", std::string("(") + KLARICOM_BINARY + " --state run.state --drive D=killed" +
                           dosWords +
                           " D: & echo $! >pid; wait) | {\n"
                           "  until [ -s run.state ] && [ \"$(sqlite3 run.state 'SELECT "
                           "count(*) FROM files' 2>/dev/null || echo 0)\" -ge 1024 ] && "
                           "case \"$(cat /proc/$(cat pid)/wchan 2>/dev/null)\" in *pipe_write) "
                           "true ;; *) false ;; esac; do "
                           "n=$((n + 1)); [ $n -lt 3000 ] || break; sleep 0.02; done\n"
                           "  kill -KILL $(cat pid); cat >/dev/null\n"
                           "}\n");
  ASSERT_EQ(Sh("cd " + tree.Path() + " && bash kill.sh"), 0);
  EXPECT_EQ(Query(state, "SELECT value FROM meta WHERE key = 'finished'"), "0\n");
  EXPECT_EQ(Query(state, "PRAGMA integrity_check"), "ok\n");
  std::size_t recorded = std::stoul(Query(state, "SELECT count(*) FROM files"));
  EXPECT_GE(recorded, 1024u);
  EXPECT_LT(recorded, 4000u);

  RunResult resumed =
      RunBinary(with({"--state", "run.state", "--log", "log.json", "--drive", "D=killed", "D:"}),
                tree.Path());
  EXPECT_EQ(resumed.status, 1) << resumed.err;
  EXPECT_EQ(resumed.out, whole.out);
  EXPECT_TRUE(Contents(tree / "killed") == Contents(tree / "whole"));
  // What the killed run recorded is taken again, and nothing else.
  EXPECT_EQ(FromState(tree / "log.json").size(), recorded);
  EXPECT_EQ(Query(state, "SELECT value FROM meta WHERE key = 'finished'"), "1\n");

  // Some remedies were made before the kill, and replayed.
  EXPECT_GE(std::stoul(Query(state, "SELECT count(*) FROM files WHERE action <> ''")), 1u);
  // A run after a finished one starts anew: the healed files are clean now,
  // the quarantined ones no COM files.
  RunResult after =
      RunBinary(with({"--state", "run.state", "--log", "after.json", "--drive", "D=killed", "D:"}),
                tree.Path());
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out.find("VIRUS"), std::string::npos);
  std::size_t healed = 40 * 4;  // or quarantined
  EXPECT_EQ(FromState(tree / "after.json").size(), 4000 - healed);
}

INSTANTIATE_TEST_SUITE_P(State, KilledRuns,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"/Q"}),
                         [](const auto& param) {
                           return param.param.empty() ? std::string("Healing")
                                                      : std::string("Quarantining");
                         });

TEST(State, ASecondRunOnAStateFileInUseIsRefused) {
  TempTree tree;
  MakeLargeCollection(tree, "top");
  std::string state = tree / "run.state";
  // The first run stays in the middle of its walk, its output pipe full,
  // until the second has been tried.
  tree.File("both.sh", std::string("(") + KLARICOM_BINARY +
                           " --report-only --state run.state --drive D=top D: & echo $! >pid; "
                           "wait) | {\n"
                           "  until [ -s pid ] && [ -s run.state ] && [ \"$(sqlite3 run.state "
                           "'SELECT count(*) FROM meta' 2>/dev/null || echo 0)\" -ge 1 ]; do "
                           "n=$((n + 1)); [ $n -lt 3000 ] || break; sleep 0.02; done\n  " +
                           KLARICOM_BINARY +
                           " --report-only --state run.state --drive D=top D: >second.out "
                           "2>second.err\n"
                           "  echo $? >second.status; kill -KILL $(cat pid); cat >/dev/null\n"
                           "}\n");
  ASSERT_EQ(Sh("cd " + tree.Path() + " && bash both.sh"), 0);
  EXPECT_EQ(ReadBytes(tree / "second.status"), "2\n");
  EXPECT_EQ(ReadBytes(tree / "second.out"), "");
  EXPECT_EQ(ReadBytes(tree / "second.err"),
            "klaricom: --state run.state: another run is using it\n");
}

TEST(State, AStateFileThatIsNoneOfKlaricomsIsRefusedBeforeTheWalk) {
  TempTree tree;
  MakeCollection(tree, "top");
  tree.File("text.state", "not a database at all, only text");
  ASSERT_EQ(
      Sh("sqlite3 " + (tree / "other.state") + " 'CREATE TABLE t(a); INSERT INTO t VALUES(1)'"), 0);
  ASSERT_EQ(
      RunBinary({"--report-only", "--state", "old.state", "--drive", "D=top", "D:"}, tree.Path())
          .status,
      1);
  ASSERT_EQ(Sh("cp " + (tree / "old.state") + " " + (tree / "layout.state") + " && sqlite3 " +
               (tree / "layout.state") + " 'PRAGMA user_version = 7'"),
            0);
  // A state file of many pages, cut short.
  MakeLargeCollection(tree, "large");
  ASSERT_EQ(
      RunBinary({"--report-only", "--state", "cut.state", "--drive", "D=large", "D:"}, tree.Path())
          .status,
      1);
  ASSERT_EQ(Sh("truncate -s 8192 " + (tree / "cut.state")), 0);
  struct Case {
    const char* file;
    const char* why;
  } cases[] = {
      {"text.state", "it is not a state file of klaricom (no SQLite database)"},
      {"other.state", "it is an SQLite database of another program"},
      {"layout.state", "it was made by a klaricom whose state files this one does not read"},
      {"cut.state", "it is damaged"},
      {"top", "it is not a regular file"},
      {"top/inside.state", "inside drive D:"},
  };
  for (const Case& bad : cases) {
    RunResult run =
        RunBinary({"--report-only", "--state", bad.file, "--drive", "D=top", "D:"}, tree.Path());
    EXPECT_EQ(run.status, 2) << bad.file;
    EXPECT_EQ(run.out, "") << bad.file;
    EXPECT_EQ(run.err.rfind(std::string("klaricom: --state ") + bad.file + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(bad.why), std::string::npos) << run.err;
  }
  EXPECT_FALSE(Exists(tree / "top/inside.state"));
}

}  // namespace

// Containers: one whose files were all found clean is taken whole by a run
// of the same scope, with a whole run's transcript; any other is read.
void MakeContainers(const TempTree& tree, const std::string& top) {
  tree.File(top + "/CLEAN.ZIP",
            MakeZip({{"A.COM", ProgramBytes(3000, 21)},
                     {"SUB/B.COM", ProgramBytes(3100, 22)},
                     {"INNER.ZIP", MakeZip({{"C.COM", ProgramBytes(3200, 23)}})},
                     {"TINY.COM", ProgramBytes(100, 24)}}));
  tree.File(top + "/SICK.ZIP", MakeZip({{"D.COM", InfectedCopy(ProgramBytes(3300, 25))},
                                        {"E.COM", ProgramBytes(3400, 26)}}));
  tree.File(top + "/LATER.ZIP", MakeZip({{"F.COM", ProgramBytes(3500, 27)}}));
  tree.File("put", ProgramBytes(3600, 28));
  tree.File("sick", InfectedCopy(ProgramBytes(3700, 29)));
  std::string image = tree / (top + "/FLOPPY.IMG");
  ASSERT_EQ(Sh("mkfs.fat -C " + image + " 1440 >/dev/null"), 0);
  ASSERT_EQ(Sh("mmd -i " + image + " ::GAMES"), 0);
  ASSERT_EQ(Sh("mcopy -i " + image + " " + (tree / "put") + " ::GAMES/PLAY.COM"), 0);
  std::string healed = tree / (top + "/HEALED.IMG");
  ASSERT_EQ(Sh("mkfs.fat -C " + healed + " 1440 >/dev/null"), 0);
  ASSERT_EQ(Sh("mcopy -i " + healed + " " + (tree / "sick") + " ::SICK.COM"), 0);
}

// The files of containers that the log says were taken from the state.
std::set<std::string> ContainersFromState(const std::string& log) {
  std::set<std::string> taken;
  std::istringstream lines(ReadBytes(log));
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line);
    if (record.contains("verdict") && record.value("from_state", false) &&
        record.value("container", "") != "host")
      taken.insert(record["path"].get<std::string>());
  }
  return taken;
}

TEST(State, AContainerFoundCleanIsTakenWholeByARunOfTheSameScopeAndAnyOtherIsRead) {
  if (!HaveTools()) GTEST_SKIP() << "mkfs.fat and mtools are needed";
  TempTree tree;
  MakeContainers(tree, "top");
  auto run = [&](std::vector<std::string> options, const std::string& log) {
    options.insert(options.end(), {"--state", "run.state", "--log", log, "--drive", "D=top", "D:"});
    return RunBinary(options, tree.Path());
  };
  auto plain = [&](std::vector<std::string> options, const std::string& top) {
    options.insert(options.end(), {"--drive", "D=" + top, "D:"});
    return RunBinary(options, tree.Path()).out;
  };
  RunResult first = run({"--report-only"}, "first.json");
  ASSERT_EQ(first.status, 1) << first.err;
  EXPECT_EQ(FromState(tree / "first.json"), std::set<std::string>{});
  // The clean ones, as sqlite3 reads the file.
  EXPECT_EQ(Query(tree / "run.state", "SELECT count(*) FROM containers"), "3\n");
  fs::last_write_time(tree / "top/LATER.ZIP",
                      fs::last_write_time(tree / "top/LATER.ZIP") + std::chrono::seconds(1));

  const std::set<std::string> clean = {"D:\\CLEAN.ZIP\\A.COM", "D:\\CLEAN.ZIP\\SUB\\B.COM",
                                       "D:\\CLEAN.ZIP\\INNER.ZIP\\C.COM",
                                       "D:\\FLOPPY.IMG\\GAMES\\PLAY.COM"};
  std::set<std::string> later = clean;
  later.insert("D:\\LATER.ZIP\\F.COM");
  std::set<std::string> healed = later;
  healed.insert({"D:\\SICK.ZIP\\D.COM", "D:\\SICK.ZIP\\E.COM", "D:\\HEALED.IMG\\SICK.COM"});
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::set<std::string> taken;
  };
  // In turn: the touched archive is read again, and the infected ones; a
  // healing run takes the clean ones and heals the infected, which are then
  // other files, read again once, and then taken too. Another scope reads all.
  const Case cases[] = {
      {"the same scope", {"--report-only"}, clean},
      {"a run that heals", {}, later},
      {"after the heals", {"--report-only"}, later},
      {"the healed containers known", {"--report-only"}, healed},
      {"another depth", {"--report-only", "--archive-depth", "1"}, {}},
      {"another filter", {"--report-only", "--exclude", "B.COM"}, {}},
      {"names alone", {"--report-only", "--by-name"}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log = std::to_string(n++) + ".json";
    std::string expected;
    if (c.options.empty()) {
      fs::copy(tree / "top", tree / "copy", fs::copy_options::recursive);
      expected = plain(c.options, "copy");
    } else {
      expected = plain(c.options, "top");
    }
    RunResult again = run(c.options, log);
    EXPECT_EQ(again.out, expected);
    EXPECT_EQ(ContainersFromState(tree / log), c.taken);
  }
}

// A state file of an earlier layout, as sqlite3 leaves one: its records are
// taken again, and it gains the tables it lacks.
TEST(State, AStateFileOfAnEarlierLayoutGainsWhatItLacksAndKeepsItsRecords) {
  struct Layout {
    const char* what;
    const char* sql;
    bool keepsContainers;
  };
  const Layout layouts[] = {
      {"no containers",
       "DROP TABLE containers; DROP TABLE quarantines; DROP TABLE heals; DROP TABLE plain;"
       " PRAGMA user_version=1",
       false},
      {"no quarantines",
       "DROP TABLE quarantines; DROP TABLE heals; DROP TABLE plain; PRAGMA user_version=2", true},
      {"no heals", "DROP TABLE heals; DROP TABLE plain; PRAGMA user_version=3", true},
      {"no plain files", "DROP TABLE plain; PRAGMA user_version=4", true},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    TempTree tree;
    MakeCollection(tree, "top");
    std::vector<std::string> words = {"--report-only", "--state", "run.state", "--drive", "D=top"};
    auto run = [&](const std::string& log) {
      std::vector<std::string> all = words;
      all.insert(all.end(), {"--log", log, "D:"});
      return RunBinary(all, tree.Path());
    };
    ASSERT_EQ(run("first.json").status, 1);
    ASSERT_EQ(Sh("sqlite3 " + (tree / "run.state") + " \"" + layout.sql + "\""), 0);
    RunResult second = run("second.json");
    EXPECT_EQ(second.status, 1) << second.err;
    std::set<std::string> taken = {"D:\\CLEAN.COM", "D:\\A\\TOUCHED.COM", "D:\\A\\SWAPPED.COM",
                                   "D:\\B\\KEPT.COM", "D:\\B\\SAME.COM"};
    if (layout.keepsContainers) taken.insert("D:\\GAMES.ZIP\\IN.COM");
    EXPECT_EQ(FromState(tree / "second.json"), taken);
    EXPECT_EQ(Query(tree / "run.state",
                    "PRAGMA user_version; SELECT count(*) FROM containers;"
                    " SELECT count(*) FROM quarantines; SELECT count(*) FROM heals"),
              "5\n1\n0\n0\n");
  }
}

// A run killed once a heal is on the disk but before its record is
// committed: what it had recorded it was about to do tells the resumed run
// that the file it finds is that heal's. The state file is left by hand as
// such a kill leaves it, so that no test races a kill.
TEST(State, AHealMadeButNotRecordedIsToldByTheFileItLeft) {
  TempTree tree;
  tree.File("top/A.COM", InfectedCopy(ProgramBytes(3000, 41)));
  tree.File("top/B.COM", InfectedCopy(ProgramBytes(3100, 42)));
  tree.File("top/C.COM", ProgramBytes(3200, 43));
  ASSERT_EQ(Sh("cp -a " + (tree / "top") + " " + (tree / "copy")), 0);
  RunResult whole = RunBinary({"--drive", "D=copy", "D:"}, tree.Path());
  ASSERT_EQ(whole.status, 1) << whole.err;
  std::vector<std::string> words = {"--state", "run.state", "--drive", "D=top", "D:"};
  ASSERT_EQ(RunBinary(words, tree.Path()).status, 1);
  EXPECT_EQ(Query(tree / "run.state", "SELECT count(*) FROM heals"), "2\n");
  ASSERT_EQ(Sh("sqlite3 " + (tree / "run.state") +
               " \"UPDATE meta SET value = '0' WHERE key = 'finished';"
               " DELETE FROM files WHERE action = 'healed'\""),
            0);
  // B.COM then changed, its length kept: no heal of ours left it so.
  std::string b = ReadBytes(tree / "top/B.COM");
  b[0] = static_cast<char>(b[0] ^ 0x55);
  tree.File("top/B.COM", b);

  RunResult resumed = RunBinary(words, tree.Path());
  EXPECT_EQ(resumed.status, 1) << resumed.err;
  // A.COM's line is the whole run's; B.COM is examined as it is now.
  auto lineOf = [](const std::string& out, const std::string& name) {
    std::size_t at = out.find(name + "  ");
    return at == std::string::npos ? std::string()
                                   : out.substr(at, out.find_first_of("\r\n", at) - at);
  };
  EXPECT_NE(lineOf(whole.out, "A.COM").find("Healing bytes"), std::string::npos);
  EXPECT_EQ(lineOf(resumed.out, "A.COM"), lineOf(whole.out, "A.COM"));
  EXPECT_EQ(lineOf(resumed.out, "B.COM"), "B.COM  is ok.");
  EXPECT_EQ(lineOf(resumed.out, "C.COM"), "C.COM  is ok.");
}

// A host file whose contents showed no archive or image is not opened again
// while it is as it was; changed in any way its look tells, it is told again.
TEST(State, AFileFoundToHoldNoContainerIsToldAgainOnlyOnceItChanged) {
  TempTree tree;
  std::string zip = MakeZip({{"IN.COM", InfectedCopy(ProgramBytes(3000, 51))}});
  std::string noise(zip.size(), '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  tree.File("top/KEPT.DAT", noise);
  tree.File("top/SWAPPED.DAT", noise);
  tree.File("top/RUN.COM", ProgramBytes(3100, 52));
  std::vector<std::string> words = {"--report-only", "--state", "run.state",
                                    "--drive",       "D=top",   "D:"};
  RunResult first = RunBinary(words, tree.Path());
  ASSERT_EQ(first.status, 0) << first.err;
  // Both, as sqlite3 reads the file.
  EXPECT_EQ(Query(tree / "run.state", "SELECT count(*) FROM plain"), "2\n");
  EXPECT_EQ(RunBinary(words, tree.Path()).out, first.out);

  // Its size and modification time kept: only its change time tells.
  ChangeKeepingTimes(tree / "top/SWAPPED.DAT", zip);
  RunResult second = RunBinary(words, tree.Path());
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_EQ(second.out, RunBinary({"--report-only", "--drive", "D=top", "D:"}, tree.Path()).out);
  EXPECT_NE(second.out.find("D:\\SWAPPED.DAT"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("IN.COM  <--- A `1701 VIRUS'."), std::string::npos) << second.out;
}

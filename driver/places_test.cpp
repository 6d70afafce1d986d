// Where backups and the log may go: below the backup directory alone, and
// never inside a drive the run walks, whatever path (a member's name, a
// link, a bind mount) leads there; through the built klaricom.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/snapshot.h"
#include "testing/transcript.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Whether this run may make bind mounts in a mount namespace of its own.
bool CanBindMount() {
  return ::geteuid() == 0 && std::system("unshare -m true >/dev/null 2>&1") == 0;
}

// Runs klaricom with the words in cwd from a shell script, after the lines
// of before (in a mount namespace of its own where privateMounts), stopped
// after a minute: a run that would hang ends with status 124.
RunResult RunScripted(const std::vector<std::string>& words, const std::string& cwd,
                      const std::string& before = "", bool privateMounts = false) {
  TempTree capture;
  std::string script =
      "set -e\n" + before + "cd " + Quoted(cwd) + "\nset +e\ntimeout 60 " + Quoted(KLARICOM_BINARY);
  for (const std::string& word : words) script.append(" ").append(Quoted(word));
  script.append(" >").append(Quoted(capture / "out")).append(" 2>");
  script.append(Quoted(capture / "err")).append("\nstatus=$?\n");
  script += "wait\nexit $status\n";
  capture.File("script", script);
  std::string command =
      (privateMounts ? "unshare -m --propagation private sh " : "sh ") + Quoted(capture / "script");
  int status = std::system(command.c_str());
  RunResult run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadBytes(capture / "out");
  run.err = ReadBytes(capture / "err");
  return run;
}

std::vector<nlohmann::json> Records(const std::string& text) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

// A DOS date and time as the host's local time, from the fields' layout.
std::time_t LocalTime(std::uint16_t date, std::uint16_t time) {
  std::tm local{};
  local.tm_year = (date >> 9) + 80;
  local.tm_mon = ((date >> 5) & 15) - 1;
  local.tm_mday = date & 31;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 63;
  local.tm_sec = (time & 31) * 2;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// Drive C, a host tree with two infected files, and somewhere beside it.
class Places : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = ProgramBytes(3000, 41);
    second_ = ProgramBytes(4500, 42);
    tree_.File("c/game.com", InfectedCopy(first_));
    tree_.File("c/sub/tool.com", InfectedCopy(second_));
    tree_.Directory("outside");
  }
  std::vector<std::string> Words(std::vector<std::string> options,
                                 const std::vector<std::string>& dos,
                                 const std::string& drive = "c") const {
    options.insert(options.end(), {"--drive", "C=" + (tree_ / drive)});
    options.insert(options.end(), dos.begin(), dos.end());
    return options;
  }

  TempTree tree_;
  std::string first_, second_;
};

TEST_F(Places, AMemberWhosePathLeadsOutIsBackedUpBelowTheBackupDirectory) {
  // Paths that lead out of the archive: up past the backup directory, and
  // to a place of their own choosing.
  std::string up = ProgramBytes(2500, 43);
  std::string absolute = ProgramBytes(2600, 44);
  std::vector<ZipMember> members = {{"../../../outside/REL.COM", InfectedCopy(up)},
                                    {tree_ / "outside/ABS.COM", InfectedCopy(absolute)}};
  tree_.File("c/a.zip", MakeZip(members));
  std::string backups = tree_ / "backups";
  std::string log = tree_ / "run.json";
  RunResult run = RunBinary(Words({"--backup", backups, "--log", log}, {"C:"}), tree_.Path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(fs::is_empty(tree_ / "outside")) << "a backup went where the archive chose";

  // Each member's backup lies below DIR/C, named in one plain name.
  std::map<std::string, std::string> kept;
  for (const nlohmann::json& record : Records(ReadBytes(log))) {
    if (!record.contains("inside_path")) continue;
    EXPECT_EQ(record["action"], "healed") << record;
    ASSERT_TRUE(record.contains("backup")) << record;
    std::string backup = record["backup"];
    EXPECT_EQ(backup.rfind(backups + "/C/a.zip/", 0), 0u) << backup;
    EXPECT_EQ(fs::path(backup).parent_path(), fs::path(backups + "/C/a.zip")) << backup;
    EXPECT_EQ(fs::canonical(backup).string(), backup);
    kept[record["inside_path"]] = ReadBytes(backup);
  }
  EXPECT_TRUE(kept == (std::map<std::string, std::string>{
                          {"/" + members[0].name, InfectedCopy(up)},
                          {"/" + members[1].name, InfectedCopy(absolute)}}));
  EXPECT_EQ(Contents(backups + "/C/a.zip").size(), 2u);
}

TEST_F(Places, AMembersBackupBearsTheMembersDosTime) {
  std::string game = ProgramBytes(2700, 45);
  ZipMember member{"GAMES/ROCKET.COM", InfectedCopy(game)};
  member.time = (13 << 11) | (37 << 5) | 21;  // 13:37:42
  member.date = ((1991 - 1980) << 9) | (6 << 5) | 15;
  tree_.File("c/a.zip", MakeZip({member}));
  std::string backups = tree_ / "backups";
  RunResult run = RunBinary(Words({"--backup", backups}, {"C:"}), tree_.Path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::string backup = backups + "/C/a.zip/GAMES/ROCKET.COM";
  EXPECT_TRUE(ReadBytes(backup) == InfectedCopy(game));
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, LocalTime(member.date, member.time));
}

TEST_F(Places, ABackupDirectoryThatHoldsADriveIsAHostOptionError) {
  // The drive is DIR/C itself: its backups would be written into it.
  tree_.File("bk/C/game.com", InfectedCopy(first_));
  std::map<std::string, std::string> before = Contents(tree_ / "bk");
  RunResult run = RunBinary(Words({"--backup", tree_ / "bk"}, {"C:"}, "bk/C"), tree_.Path());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "klaricom: --backup " + (tree_ / "bk") + ": drive C: lies inside it\n");
  EXPECT_TRUE(Contents(tree_ / "bk") == before);
}

// A bind mount of the drive, as root in a mount namespace of the test's own.
TEST_F(Places, ABindMountOfADriveIsNoWayAroundTheChecks) {
  if (!CanBindMount()) GTEST_SKIP() << "bind mounts need root and unshare";
  tree_.Directory("mnt");
  tree_.Directory("bk/C");
  tree_.Directory("partly/C/sub");
  std::string bindDrive =
      "mount --bind " + Quoted(tree_ / "c") + " " + Quoted(tree_ / "mnt") + "\n";
  std::string bindSub =
      "mount --bind " + Quoted(tree_ / "c/sub") + " " + Quoted(tree_ / "mnt") + "\n";
  struct Case {
    std::string what, mount;
    std::vector<std::string> options;
    std::string err;
  };
  std::vector<Case> cases = {
      {"DIR in the drive through the mount",
       bindDrive,
       {"--backup", tree_ / "mnt/keep"},
       "klaricom: --backup " + (tree_ / "mnt/keep") + ": it lies inside drive C:\n"},
      {"DIR/C the drive",
       "mount --bind " + Quoted(tree_ / "c") + " " + Quoted(tree_ / "bk/C") + "\n",
       {"--backup", tree_ / "bk"},
       "klaricom: --backup " + (tree_ / "bk") + ": its directory C lies inside drive C:\n"},
      {"the log in the drive through the mount",
       bindDrive,
       {"--log", tree_ / "mnt/run.json"},
       "klaricom: --log " + (tree_ / "mnt/run.json") + ": it lies inside drive C:\n"},
      {"DIR in a mount of the drive's subdirectory",
       bindSub,
       {"--backup", tree_ / "mnt/keep"},
       "klaricom: --backup " + (tree_ / "mnt/keep") + ": it lies inside drive C:\n"},
      {"the log in a mount of the drive's subdirectory",
       bindSub,
       {"--log", tree_ / "mnt/run.json"},
       "klaricom: --log " + (tree_ / "mnt/run.json") + ": it lies inside drive C:\n"},
  };
  std::map<std::string, std::string> before = Contents(tree_ / "c");
  for (const Case& c : cases) {
    RunResult run = RunScripted(Words(c.options, {"C:"}), tree_.Path(), c.mount, true);
    EXPECT_EQ(run.status, 2) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_TRUE(Contents(tree_ / "c") == before) << c.what;
  }

  // A directory below DIR/C that is the drive is found before each backup,
  // and before anything is made inside it.
  std::string deep = ProgramBytes(2800, 46);
  tree_.File("c/sub/deep/more.com", InfectedCopy(deep));
  RunResult run = RunScripted(
      Words({"--backup", tree_ / "partly"}, {"C:"}), tree_.Path(),
      "mount --bind " + Quoted(tree_ / "c") + " " + Quoted(tree_ / "partly/C/sub") + "\n", true);
  EXPECT_EQ(run.status, 2) << run.err;
  std::string refused =
      "  Not healed: the backup could not be written (its directory lies inside drive C:).\n";
  EXPECT_EQ(
      run.out,
      Crlf(Banner + "C:\\\n" + Field("GAME.COM") + Infected + Healed(FirstThree(first_)) +
           "\nC:\\SUB\n" + Field("TOOL.COM") + Infected + refused + "\nC:\\SUB\\DEEP\n" +
           Field("MORE.COM") + Infected + refused +
           "\n3 files found.\n3 were infected with the `1701 virus'.\n1 were healed.\n" + Reboot));
  EXPECT_TRUE(ReadBytes(tree_ / "partly/C/game.com") == InfectedCopy(first_));
  EXPECT_TRUE(ReadBytes(tree_ / "c/sub/tool.com") == InfectedCopy(second_));
  EXPECT_FALSE(Exists(tree_ / "c/tool.com")) << "a backup was made inside the drive";
  EXPECT_FALSE(Exists(tree_ / "c/deep")) << "a directory was made inside the drive";
}

TEST_F(Places, ALogInsideAWalkedDriveIsAHostOptionError) {
  std::string image = tree_ / "floppy.img";
  bool haveImage = HaveTools();
  if (haveImage) {
    ASSERT_EQ(Sh("mkfs.fat -C " + image + " 1440"), 0);
  }
  struct Case {
    std::string log;
    std::vector<std::string> options, dos;
    std::string why;
  };
  std::vector<Case> cases = {
      {tree_ / "c/LOG.COM", {}, {"C:"}, "it lies inside drive C:"},
      {tree_ / "c/sub/run.json", {"--report-only"}, {"C:"}, "it lies inside drive C:"},
      {tree_ / "c/sub/../run.json", {"--report-only"}, {"/C"}, "it lies inside drive C:"},
  };
  if (haveImage)
    cases.push_back({image, {"--drive", "A=" + image}, {"A:"}, "it is the disk image of drive A:"});
  std::map<std::string, std::string> before = Contents(tree_.Path());
  for (const Case& c : cases) {
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--log", c.log});
    RunResult run = RunBinary(Words(options, c.dos), tree_ / "c");
    EXPECT_EQ(run.status, 2) << c.log;
    EXPECT_EQ(run.out, "") << c.log;
    EXPECT_EQ(run.err, "klaricom: --log " + c.log + ": " + c.why + "\n");
    EXPECT_TRUE(Contents(tree_.Path()) == before) << c.log;
  }
  // Standard error as the log, where it is a file inside the drive.
  std::string errors = tree_ / "c/errors.txt";
  std::string command = Quoted(KLARICOM_BINARY) + " --log - --drive C=" + Quoted(tree_ / "c") +
                        " C: >/dev/null 2>" + Quoted(errors);
  int status = std::system(command.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
  EXPECT_EQ(ReadBytes(errors), "klaricom: --log -: it lies inside drive C:\n");
  ::unlink(errors.c_str());
  EXPECT_TRUE(Contents(tree_.Path()) == before);

  // In a drive that the words do not walk, it is a file like any other.
  tree_.Directory("d");
  RunResult run =
      RunBinary(Words({"--drive", "D=" + (tree_ / "d"), "--log", tree_ / "c/run.json"}, {"D:"}),
                tree_.Path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Records(ReadBytes(tree_ / "c/run.json")).back()["exit_status"], 0);
}

TEST_F(Places, ALogThatNobodyCanReadIsRefusedAtOnce) {
  std::string fifo = tree_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunResult unread = RunScripted(Words({"--log", fifo}, {"C:"}), tree_.Path());
  EXPECT_EQ(unread.status, 2);
  EXPECT_EQ(unread.out, "");
  EXPECT_EQ(unread.err, "klaricom: --log " + fifo + ": it is a FIFO that no process reads\n");
  EXPECT_TRUE(ReadBytes(tree_ / "c/game.com") == InfectedCopy(first_));

  // With a reader, every record goes through the FIFO. The reader is there
  // before the run starts (a reader started beside it may come too late, and
  // then wait for a writer for ever); the records fit in the FIFO's buffer.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::map<std::string, std::string> made = Contents(tree_ / "c");
  RunResult read = RunScripted(Words({"--report-only", "--log", fifo}, {"C:"}), tree_.Path());
  EXPECT_EQ(read.status, 1) << read.err;
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  ::close(reader);
  std::vector<nlohmann::json> records = Records(got);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.back()["exit_status"], 1);
  EXPECT_TRUE(Contents(tree_ / "c") == made);

  // Standard error closed at the start: "-" would be /dev/null.
  RunResult closed = RunBinaryWithClosed(Words({"--log", "-"}, {"C:"}), tree_.Path(), {2});
  EXPECT_EQ(closed.status, 2);
  EXPECT_EQ(closed.out, "");
  EXPECT_TRUE(ReadBytes(tree_ / "c/game.com") == InfectedCopy(first_));
}

}  // namespace

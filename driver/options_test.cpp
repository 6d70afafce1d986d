// Looking before changing, keeping what is changed, and the log a script
// acts on: --report-only, --backup and --log, through the built klaricom.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/fat_image.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/seam.h"
#include "testing/snapshot.h"
#include "testing/transcript.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A host tree as drive C and a FAT floppy image as drive A, both with
// infected files.
class MixedDrives : public ::testing::Test {
 protected:
  // Without the FAT tools the fixture holds drive C alone and the tests still run, so expectations
  // about drive A hang on haveImage_. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    first_ = ProgramBytes(3000, 31);
    second_ = ProgramBytes(4500, 32);
    onImage_ = ProgramBytes(5000, 33);
    tree_.File("c/ok.com", ProgramBytes(2500, 34));
    tree_.File("c/game.com", InfectedCopy(first_));
    // The mixed-case name and the odd mode 0604 let the backup test see that both survive the
    // copy; the transcript shows the same file as TOOL.COM.
    tree_.File("c/sub/Tool.Com", InfectedCopy(second_), 0604);
    image_ = tree_ / "floppy.img";
    haveImage_ = HaveTools();
    if (haveImage_) {
      ASSERT_EQ(Sh("mkfs.fat -C " + image_ + " 1440"), 0);
      tree_.File("put", InfectedCopy(onImage_));
      ASSERT_EQ(Sh("mmd -i " + image_ + " ::GAMES"), 0);
      ASSERT_EQ(Sh("mcopy -i " + image_ + " " + (tree_ / "put") + " ::GAMES/DISK.COM"), 0);
      ::unlink((tree_ / "put").c_str());
    }
  }
  // Puts the host options first, then the drives, then the DOS words. Giving a drive does not walk
  // it: only the words in dos choose that.
  std::vector<std::string> Words(std::vector<std::string> options,
                                 const std::vector<std::string>& dos) const {
    options.insert(options.end(), {"--drive", "C=" + (tree_ / "c")});
    if (haveImage_) options.insert(options.end(), {"--drive", "A=" + image_});
    options.insert(options.end(), dos.begin(), dos.end());
    return options;
  }

  TempTree tree_;
  std::string first_, second_, onImage_;
  std::string image_;
  bool haveImage_ = false;
};

TEST_F(MixedDrives, ReportOnlyChangesNothingAnywhere) {
  // One snapshot serves both remedies, since neither run may change anything. It spans the whole
  // tree, so floppy.img counts too.
  std::map<std::string, std::string> before = Contents(tree_.Path());
  ::chmod(image_.c_str(), 0444);  // a read-only image can be checked
  for (const char* remedy : {"/H", "/Q"}) {
    // Mode 0444 does not hold back root, so the run is asked to drop its privileges where that is
    // possible.
    RunResult run = RunBinary(Words({"--report-only"}, {remedy, "C:", "A:"}), tree_.Path(),
                              CanDropPrivileges());
    std::string expected = Banner + "C:\\\n" + Field("GAME.COM") + Infected +
                           "  Left as it is (report only).\n" + Field("OK.COM") + Ok + "\n" +
                           "C:\\SUB\n" + Field("TOOL.COM") + Infected +
                           "  Left as it is (report only).\n\n";
    if (haveImage_) {
      expected += "A:\\\n" + std::string("A:\\GAMES\n") + Field("DISK.COM") + Infected +
                  "  Left as it is (report only).\n\n";
    }
    expected += std::string(haveImage_ ? "4" : "3") + " files found.\n" + (haveImage_ ? "3" : "2") +
                " were infected with the `1701 virus'.\n" + Reboot;
    EXPECT_EQ(run.out, Crlf(expected)) << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Contents(tree_.Path()), before) << remedy;
  }
}

TEST_F(MixedDrives, BackupsGiveBackTheTreeAsItWas) {
  std::map<std::string, std::string> before = Contents(tree_ / "c");
  std::string image = haveImage_ ? ReadBytes(image_) : "";
  // Taken before the run, because healing rewrites the file; the backup must carry these times to
  // the nanosecond and not the time of the copy.
  struct stat tool {};
  ASSERT_EQ(::stat((tree_ / "c/sub/Tool.Com").c_str(), &tool), 0);
  std::string backups = tree_ / "backups";
  RunResult run = RunBinary(Words({"--backup", backups}, {"C:", "A:"}), tree_.Path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(ReadBytes(tree_ / "c/game.com"), first_);
  // A backup lies below the drive letter, at the file's path in the host's own spelling, and holds
  // the bytes from before healing.
  EXPECT_EQ(ReadBytes(backups + "/C/game.com"), InfectedCopy(first_));
  EXPECT_EQ(ReadBytes(backups + "/C/sub/Tool.Com"), InfectedCopy(second_));
  struct stat kept {};
  ASSERT_EQ(::stat((backups + "/C/sub/Tool.Com").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0604u);
  EXPECT_EQ(kept.st_mtim.tv_sec, tool.st_mtim.tv_sec);
  EXPECT_EQ(kept.st_mtim.tv_nsec, tool.st_mtim.tv_nsec);
  if (haveImage_) {
    EXPECT_EQ(ReadBytes(backups + "/A/GAMES/DISK.COM"), InfectedCopy(onImage_));
    EXPECT_TRUE(Capture("mtype -i " + image_ + " ::GAMES/DISK.COM") == onImage_);
  }

  // Restoring the backups over the healed files gives back the tree.
  for (const auto& [relative, bytes] : Contents(backups + "/C"))
    tree_.File("c/" + relative, bytes, 0604);
  // A file healed without a backup would still hold its healed bytes here and fail the comparison.
  EXPECT_EQ(Contents(tree_ / "c"), before);

  // A second heal of the same files keeps the first backups.
  RunResult again = RunBinary(Words({"--backup", backups}, {"C:"}), tree_.Path());
  // The restore above made the files infected again, so this run has something to heal. It finds
  // the name game.com taken and numbers its own backup game.com.1.
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_EQ(ReadBytes(backups + "/C/game.com.1"), InfectedCopy(first_));
  EXPECT_EQ(ReadBytes(backups + "/C/game.com"), InfectedCopy(first_));
}

TEST_F(MixedDrives, ABackupThatCannotBeWrittenStopsEveryRemedy) {
  std::string backups = tree_ / "backups";
  // Where drive C's backups would go is a file.
  tree_.File("backups/C", "in the way");
  // Both remedies must fail and leave the drive alone, so the second starts from the same infected
  // files and is held to the same snapshot.
  std::map<std::string, std::string> before = Contents(tree_ / "c");
  for (const char* remedy : {"/H", "/Q"}) {
    RunResult run = RunBinary(Words({"--backup", backups}, {remedy, "C:"}), tree_.Path());
    std::string verb = remedy[1] == 'H' ? "healed" : "quarantined";
    std::string line = "  Not " + verb + ": the backup could not be written (not a directory).\n";
    EXPECT_EQ(run.out,
              Crlf(Banner + "C:\\\n" + Field("GAME.COM") + Infected + line + Field("OK.COM") + Ok +
                   "\n" + "C:\\SUB\n" + Field("TOOL.COM") + Infected + line + "\n" +
                   "3 files found.\n2 were infected with the `1701 virus'.\n" + Reboot));
    // Infection alone gives 1; a remedy that could not be carried out raises it to 2.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(Contents(tree_ / "c"), before);
  }
}

TEST_F(MixedDrives, ABackupDirectoryInsideADriveIsAHostOptionError) {
  RunResult run = RunBinary(Words({"--backup", tree_ / "c/keep"}, {"C:"}), tree_.Path());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("it lies inside drive C:"), std::string::npos) << run.err;
  EXPECT_FALSE(Exists(tree_ / "c/keep")) << "the refused directory was made in the drive";
  EXPECT_EQ(ReadBytes(tree_ / "c/game.com"), InfectedCopy(first_));
  // Inside a drive that the words do not walk, it is just a directory.
  RunResult other = RunBinary(Words({"--backup", tree_ / "c/keep"}, {"/Q", "A:"}), tree_.Path());
  // An infected DISK.COM gives 1, and without the image no such file is there; either way the
  // backup directory must not be refused with 2.
  EXPECT_LE(other.status, 1) << other.err;
  EXPECT_EQ(ReadBytes(tree_ / "c/game.com"), InfectedCopy(first_));
}

// Reads one record per line. The newline at the end of the log adds no empty record, because
// getline stops there; an empty line in between would make parse throw.
std::vector<nlohmann::json> Records(const std::string& text) {
  std::vector<nlohmann::json> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Every line is one whole JSON object; parse throws on anything else.
    records.push_back(nlohmann::json::parse(line));
    EXPECT_TRUE(records.back().is_object()) << line;
  }
  return records;
}

// Turns pairs of hex digits back into bytes: "ff1b" becomes 0xFF 0x1B. An odd last digit is
// dropped, and an empty string gives an empty one.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

TEST_F(MixedDrives, TheLogAgreesWithTheTranscriptRecordForRecord) {
  // A host name that is no UTF-8, with a control character in it.
  std::string odd = "c/bad\xff\x1b[1m.com";
  tree_.File(odd, InfectedCopy(ProgramBytes(2000, 35)));
  std::string log = tree_ / "run.json";
  RunResult run = RunBinary(
      Words({"--log", log, "--backup", tree_ / "backups"}, {"C:", "/Z", "A:"}), tree_.Path());
  EXPECT_EQ(run.status, 2);  // the unknown switch
  std::vector<nlohmann::json> records = Records(ReadBytes(log));
  ASSERT_FALSE(records.empty());

  // One record per file line, in the transcript's order, then the problem,
  // then the totals.
  std::vector<std::string> shown;
  for (const nlohmann::json& record : records) {
    if (record.contains("path")) shown.push_back(record["path"]);
  }
  // As the transcript shows it: the control character as "?".
  std::vector<std::string> expected = {"C:\\BAD\xEF\xBF\xBD?[1M.COM", "C:\\GAME.COM", "C:\\OK.COM",
                                       "C:\\SUB\\TOOL.COM"};
  if (haveImage_) expected.push_back("A:\\GAMES\\DISK.COM");
  EXPECT_EQ(shown, expected);

  // BAD sorts before GAME, so the odd name is record 0. Its path shows 0xFF as U+FFFD (EF BF BD)
  // and the escape character as "?", from which the host name cannot be recovered.
  const nlohmann::json& bad = records[0];
  EXPECT_EQ(bad["verdict"], "infected");
  EXPECT_EQ(bad["action"], "healed");
  // JSON strings must be valid UTF-8, so the exact host path goes in as hex; decoded, it must name
  // the real file.
  ASSERT_TRUE(bad.contains("host_path_hex"));
  EXPECT_EQ(FromHex(bad["host_path_hex"]), tree_ / odd);
  EXPECT_TRUE(Exists(FromHex(bad["host_path_hex"])));

  const nlohmann::json& game = records[1];
  EXPECT_EQ(game["drive"], "C");
  EXPECT_EQ(game["host_path"], tree_ / "c/game.com");
  EXPECT_EQ(game["size"], InfectedCopy(first_).size());
  // Cuts the eight characters from offset 17 of the transcript's healed line, so log and
  // transcript have to name the same restored bytes. Rewording that line moves the offset.
  EXPECT_EQ(game["restored"], Healed(FirstThree(first_)).substr(17, 8));
  EXPECT_EQ(game["backup"], tree_ / "backups/C/game.com");
  EXPECT_EQ(ReadBytes(game["backup"]), InfectedCopy(first_));
  EXPECT_EQ(records[2]["verdict"], "ok");
  EXPECT_FALSE(records[2].contains("action"));
  // The unknown switch comes between the two drives, as in the transcript.
  EXPECT_EQ(records[4]["problem"], "Unknown switch /Z ignored");
  if (haveImage_) {
    const nlohmann::json& disk = records[5];
    EXPECT_EQ(disk["host_path"], fs::canonical(image_).string());
    EXPECT_EQ(disk["inside_path"], "/GAMES/DISK.COM");
  }
  const nlohmann::json& totals = records.back();
  EXPECT_EQ(totals["totals"]["files"], shown.size());
  // OK.COM is the one clean file: with the image, 5 shown give 4 infected and 4 healed; without
  // it, 4 give 3 and 3.
  EXPECT_EQ(totals["totals"]["infected"], shown.size() - 1);
  EXPECT_EQ(totals["totals"]["healed"], shown.size() - 1);
  EXPECT_EQ(totals["exit_status"], 2);
}

TEST_F(MixedDrives, TheLogGoesToStandardErrorAndLeavesTheOutputAsItIs) {
  std::map<std::string, std::string> made = Contents(tree_.Path());
  RunResult plain = RunBinary(Words({"--report-only"}, {"C:"}), tree_.Path());
  RunResult logged = RunBinary(Words({"--report-only", "--log", "-"}, {"C:"}), tree_.Path());
  EXPECT_EQ(logged.out, plain.out);
  std::vector<nlohmann::json> records = Records(logged.err);
  // Three file records and the totals. Any other text on standard error would already have made
  // parse throw.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["action"], "left");
  EXPECT_EQ(records[0]["reason"], "report only");
  EXPECT_EQ(records.back()["exit_status"], 1);
  EXPECT_TRUE(Contents(tree_.Path()) == made);
}

}  // namespace

namespace {

TEST_F(MixedDrives, ALogIsKeptAndAddedToOnlyWhenAsked) {
  std::string log = tree_ / "run.json";
  tree_.File("run.json", "an earlier run\n");
  RunResult refused = RunBinary(Words({"--report-only", "--log", log}, {"C:"}), tree_.Path());
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("--log " + log + ": it holds something already, which is kept"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(ReadBytes(log), "an earlier run\n");

  // Added to, twice: each run's records follow what was there.
  for (int run = 0; run < 2; ++run) {
    RunResult added =
        RunBinary(Words({"--report-only", "--log-append", log}, {"C:"}), tree_.Path());
    EXPECT_EQ(added.status, 1) << added.err;
  }
  std::string text = ReadBytes(log);
  ASSERT_EQ(text.rfind("an earlier run\n", 0), 0u);
  std::vector<nlohmann::json> records = Records(text.substr(15));
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[3]["exit_status"], 1);
  EXPECT_EQ(records[7]["exit_status"], 1);
  EXPECT_EQ(records[4]["path"], records[0]["path"]);

  // An empty file holds nothing to keep; a new file is made.
  tree_.File("empty.json", "");
  for (const char* name : {"empty.json", "new.json"}) {
    RunResult fresh =
        RunBinary(Words({"--report-only", "--log", tree_ / name}, {"C:"}), tree_.Path());
    EXPECT_EQ(fresh.status, 1) << fresh.err;
    EXPECT_EQ(Records(ReadBytes(tree_ / name)).size(), 4u);
  }
}

TEST_F(MixedDrives, TheLogShowsEachPathAsTheOutputDoesAndKeepsItsBytes) {
  // Two names whose UTF-8 ends in bytes 0x80 to 0x9F, a C1 control in
  // UTF-8, and a name that is no UTF-8 at all.
  struct Named {
    std::string host;   // below drive C
    std::string dos;    // the DOS path, byte for byte
    std::string shown;  // the path in the log
    bool hex;           // whether path_hex is there
  };
  std::vector<Named> names = {
      {"\xc3\x84.com", "C:\\\xc3\x84.COM", "C:\\\xc3\x84.COM", false},
      {"\xc3\x9f.com", "C:\\\xc3\x9f.COM", "C:\\\xc3\x9f.COM", false},
      {"c1\xc2\x85.com", "C:\\C1\xc2\x85.COM", "C:\\C1?.COM", true},
      {"z\xe9.com", "C:\\Z\xe9.COM", "C:\\Z\xef\xbf\xbd.COM", true},
  };
  for (const Named& name : names) tree_.File("c/" + name.host, ProgramBytes(2000, 36));
  std::string log = tree_ / "names.json";
  RunResult run = RunBinary(Words({"--report-only", "--log", log}, {"C:"}), tree_.Path());
  std::map<std::string, nlohmann::json> byHost;
  for (const nlohmann::json& record : Records(ReadBytes(log))) {
    if (!record.contains("path")) continue;
    std::string host = record.contains("host_path_hex") ? FromHex(record["host_path_hex"])
                                                        : record["host_path"].get<std::string>();
    byHost[host] = record;
  }
  for (const Named& name : names) {
    const nlohmann::json& record = byHost[tree_ / ("c/" + name.host)];
    ASSERT_TRUE(record.contains("path")) << name.shown;
    EXPECT_EQ(record["path"], name.shown);
    EXPECT_EQ(record.contains("path_hex"), name.hex) << name.shown;
    if (name.hex) {
      EXPECT_EQ(FromHex(record["path_hex"]), name.dos);
    }
    // Standard output shows the name as the log's path has it, where that is UTF-8.
    std::string file = name.dos.substr(3);
    if (!name.hex) {
      EXPECT_NE(run.out.find(Field(file) + "is ok."), std::string::npos) << file;
    }
  }
  EXPECT_NE(byHost[tree_ / "c/\xc3\x84.com"]["path"], byHost[tree_ / "c/\xc3\x9f.com"]["path"]);
  EXPECT_NE(run.out.find(Field("C1?.COM") + "is ok."), std::string::npos) << run.out;
}

TEST_F(MixedDrives, ABackupDirectoryMovedIntoADriveTakesNoBackup) {
  // The backup directory is outside every drive when the run starts, and
  // inside drive C when the first backup is to be written: in a hidden
  // directory, which the walk does not enter, so that a backup written there
  // is only found, not backed up in turn.
  std::string backups = tree_ / "backups";
  RunResult run;
  {
    Seam seam("backup", 1, [&] {
      return ::rename(backups.c_str(), (tree_ / "c/.moved").c_str()) == 0 ? 0 : EIO;
    });
    run = RunInProcess(Words({"--backup", backups}, {"C:"}), tree_.Path());
  }
  std::string line =
      "  Not healed: the backup could not be written (its directory lies inside "
      "drive C:).\n";
  EXPECT_NE(run.out.find(Crlf(Field("GAME.COM") + Infected + line)), std::string::npos) << run.out;
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree_ / "c/game.com"), InfectedCopy(first_));
  // Nothing was written into the drive, where the walk would meet it.
  EXPECT_EQ(Contents(tree_ / "c/.moved"), (std::map<std::string, std::string>{}));
}

}  // namespace

// klaricom-report's reading of real logs: those the built klaricom writes
// over a collection of samples, whole and in shares, cut short, and as a
// klaricom before the log's later fields wrote them; and the logs it refuses.
#include "report/figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "report/page.h"
#include "testing/fat_image.h"
#include "testing/report_logs.h"

namespace {

using namespace testing_support;
using report::Counts;
using RunFigures = report::Run;

// Writes the log of a run of klaricom over the collection at tree/name.
std::string Logged(const TempTree& tree, const std::string& name, std::vector<std::string> words) {
  // Both drives are mapped for every run, and the caller's words go after these options. Those
  // words therefore choose what is scanned ("D:", "E:"), the switches and the share, while the
  // folders behind the letters stay the same from test to test.
  std::vector<std::string> all = {"--log",   tree / name,        "--drive", "D=" + (tree / "d"),
                                  "--drive", "E=" + (tree / "e")};
  all.insert(all.end(), words.begin(), words.end());
  RunResult run = RunBinary(all, tree.Path());
  // The collection holds infected files and things that can't be examined, so a status of 0 would
  // mean the scan missed them. The checks here are EXPECT rather than ASSERT because gtest's
  // ASSERT macros return without a value, which a function returning a string can't do.
  EXPECT_TRUE(run.status == 1 || run.status == 2) << run.out << run.err;
  EXPECT_TRUE(Exists(tree / name)) << run.err;
  return tree / name;
}

RunFigures Read(const std::vector<std::string>& paths) {
  RunFigures run;
  std::string error;
  // A refused log fails the test here with its error line. The run is returned all the same, so
  // the caller's own checks may then fail too, and this is the failure to read first.
  EXPECT_TRUE(report::ReadRun(paths, run, error)) << error;
  return run;
}

// The log's lines, each parsed.
std::vector<nlohmann::json> Records(const std::string& path) {
  std::vector<nlohmann::json> records;
  std::string text = ReadBytes(path);
  // A line counts only once its newline is found, so text after the last newline is dropped. A
  // line that is not JSON makes parse throw, which fails the test.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    records.push_back(nlohmann::json::parse(text.substr(at, end - at)));
  return records;
}

// The reasons that the run's things not examined are grouped by, each with
// its paths, a directory marked by a "/" after it.
std::map<std::string, std::vector<std::string>> Unexamined(const RunFigures& run) {
  // A reason gets its entry when its first item is added, so a reason with an empty list would not
  // show up here at all.
  std::map<std::string, std::vector<std::string>> shown;
  for (const auto& [reason, list] : run.unexamined)
    for (const report::Unexamined& item : list)
      shown[reason].push_back(item.path + (item.directory ? "/" : ""));
  return shown;
}

// The names in folder, in order, each on a line.
std::string Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no set order, so the names are sorted before they are
  // compared with a fixed text.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return text;
}

// A top directory whose name holds the characters that mean something in HTML. The inner
// std::string is needed because two string literals can't be joined with +.
const std::string Markup = "D:\\" + std::string("<B>&\"Q'");

TEST(ReportFigures, AHealingRunIsCountedByKindAndByTopDirectory) {
  TempTree tree;
  MakeCollection(tree);
  RunFigures run = Read({Logged(tree, "log.json", {"D:", "/Q", "E:"})});

  // In order: 10 files, 6 infected, 5 healed, 1 quarantined and 2 problems. Both groupings below
  // must add up to the same: by kind, 7 + 3 files, 5 + 1 infected, 4 + 1 healed, 1 + 0 quarantined
  // and 1 + 1 not examined.
  EXPECT_EQ(run.totals, (report::Totals{10, 6, 5, 1, 2}));
  EXPECT_EQ(run.exitStatus, 2);
  ASSERT_EQ(run.pieces.size(), 1u);
  EXPECT_TRUE(run.pieces[0].finished);
  EXPECT_EQ(run.shardCount, 0u);
  // What is not examined counts under the kind that holds it. CUT.ZIP lies on the host and counts
  // there, though it is itself an archive; SQUEEZE.COM lies inside PACK.ZIP and counts under ZIP.
  // By top directory, both fall to D:\ARCHIVES, hence its 2.
  std::map<std::string, Counts> kinds = {{"host", {7, 5, 4, 1, 1}}, {"ZIP", {3, 1, 1, 0, 1}}};
  EXPECT_EQ(run.byKind, kinds);
  std::map<std::string, Counts> tops = {
      {"D:\\", {1, 0, 0, 0, 0}},      {"D:\\GAMES", {3, 2, 2, 0, 0}},
      {"D:\\UTILS", {1, 1, 1, 0, 0}}, {"D:\\ARCHIVES", {3, 1, 1, 0, 2}},
      {Markup, {1, 1, 1, 0, 0}},      {"E:\\OLD", {1, 1, 0, 1, 0}}};
  EXPECT_EQ(run.byTop, tops);

  auto unexamined = Unexamined(run);
  // With exactly two reasons, the loop below can tell them apart by a part of their text: one must
  // name method 98, and whatever is left must be the damaged archive.
  ASSERT_EQ(unexamined.size(), 2u);
  for (const auto& [reason, paths] : unexamined) {
    if (reason.find("method 98") != std::string::npos) {
      EXPECT_EQ(paths, std::vector<std::string>{"D:\\ARCHIVES\\PACK.ZIP\\SQUEEZE.COM"});
    } else {
      EXPECT_NE(reason.find("the archive is damaged"), std::string::npos) << reason;
      EXPECT_EQ(paths, std::vector<std::string>{"D:\\ARCHIVES\\CUT.ZIP/"});
    }
  }
  // The files and the directory not examined, by what their records say of them.
  std::map<std::string, std::uint64_t> verdicts = {{"damaged", 1}, {"unsupported", 1}};
  EXPECT_EQ(run.unexaminedByVerdict, verdicts);
  ASSERT_EQ(run.infected.size(), 6u);
  // "<" sorts before the letters, so this directory comes ahead of D:\ARCHIVES and D:\GAMES, and
  // drive E's file comes last.
  EXPECT_EQ(run.infected[0].path, Markup + "\\X.COM");
  EXPECT_EQ(run.infected[0].action, "healed");
  EXPECT_EQ(run.infected[0].detail.size(), 8u);  // the three bytes, "e9 12 34"
  EXPECT_EQ(run.infected.back(),
            (report::InfectedFile{"E:\\OLD\\GAME.COM", "quarantined", "GAME.VIR"}));
  EXPECT_TRUE(run.otherProblems.empty());
  // A log that does not tell its time gives -1, so this also proves that the time was read from
  // the log.
  EXPECT_GE(run.seconds, 0);
  double started = 0;
  EXPECT_TRUE(report::SecondsOfTime(run.started, started)) << run.started;
  // Ten minutes leaves room for a slow run, yet a local time written as if it were UTC would be
  // caught: one hour of zone is already 3600 seconds.
  EXPECT_LT(std::abs(started - static_cast<double>(std::time(nullptr))), 600);
}

TEST(ReportFigures, EachKindOfContainerIsNamedByTheLog) {
  if (!HaveTools() || std::system("command -v genisoimage tar 7z arj >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs mtools, mkfs.fat, genisoimage, tar, 7z and arj";
  TempTree tree;
  auto infected = [](std::uint32_t seed) { return InfectedCopy(ProgramBytes(3000, seed)); };
  tree.File("d/HOST.COM", infected(1));
  tree.File("d/A.ZIP", MakeZip({{"ZIP.COM", infected(2)}}));
  // The loose COM files are kept under src, outside d, which is the only folder mapped to a drive
  // below. The scan thus meets only the copies packed into archives and images, and each kind
  // counts one file.
  tree.File("src/tar/TAR.COM", infected(3));
  tree.File("src/seven/SEVEN.COM", infected(4));
  tree.File("src/arj/ARJ.COM", infected(5));
  tree.File("src/cd/CD.COM", infected(6));
  tree.File("src/fat/FAT.COM", infected(7));
  std::string src = tree / "src", d = tree / "d";
  // Each archiver is run from, or pointed at, the file's own folder so that the bare name is
  // stored. Otherwise the DOS path would hold further directories and not match D:\T.TAR\TAR.COM.
  ASSERT_EQ(Sh("tar -C " + src + "/tar -cf " + d + "/T.TAR TAR.COM"), 0);
  ASSERT_EQ(Sh("cd " + src + "/seven && 7z a " + d + "/B.7Z SEVEN.COM"), 0);
  ASSERT_EQ(Sh("cd " + src + "/arj && arj a " + d + "/A.ARJ ARJ.COM"), 0);
  ASSERT_EQ(Sh("genisoimage -quiet -o " + src + "/CD.ISO " + src + "/cd"), 0);
  // mkfs.fat -C makes a new image of 1440 blocks of 1024 bytes, a 1.44 MB floppy. mcopy's "::"
  // stands for the root of the image given with -i.
  ASSERT_EQ(Sh("mkfs.fat -C " + d + "/FLOP.IMG 1440 && mcopy -i " + d + "/FLOP.IMG " + src +
               "/fat/FAT.COM ::FAT.COM"),
            0);
  // A CD in a ZIP archive: the CD holds its file.
  tree.File("d/OUTER.ZIP", MakeZip({{"CD.ISO", ReadBytes(src + "/CD.ISO")}}));
  std::string log = tree / "log.json";
  RunResult run =
      RunBinary({"--report-only", "--log", log, "--drive", "D=" + d, "D:"}, tree.Path());
  // Status 1, not 2: infected files were found and every container could be opened.
  EXPECT_EQ(run.status, 1) << run.out << run.err;

  std::map<std::string, std::string> kinds;
  // A record without a container is kept with an empty kind, so it shows up as a difference. As
  // whole maps are compared, a path too many or too few fails as well.
  for (const nlohmann::json& record : Records(log))
    if (record.contains("verdict")) kinds[record["path"]] = record.value("container", "");
  std::map<std::string, std::string> expected = {{"D:\\HOST.COM", "host"},
                                                 {"D:\\A.ZIP\\ZIP.COM", "ZIP"},
                                                 {"D:\\T.TAR\\TAR.COM", "TAR"},
                                                 {"D:\\B.7Z\\SEVEN.COM", "7z"},
                                                 {"D:\\A.ARJ\\ARJ.COM", "ARJ"},
                                                 {"D:\\FLOP.IMG\\FAT.COM", "FAT"},
                                                 {"D:\\OUTER.ZIP\\CD.ISO\\CD.COM", "CD"}};
  EXPECT_EQ(kinds, expected) << run.out;
  RunFigures figures = Read({log});
  std::vector<std::string> counted;
  for (const auto& [kind, counts] : figures.byKind) {
    counted.push_back(kind);
    // The file on the CD inside OUTER.ZIP must count for the CD alone. If it counted for the outer
    // archive too, ZIP would have 2 with the one in A.ZIP.
    EXPECT_EQ(counts.infected, 1u) << kind;
  }
  // The map orders its keys by character code: digits, then capitals, then small letters. That
  // puts "7z" first and "host" last.
  EXPECT_EQ(counted, (std::vector<std::string>{"7z", "ARJ", "CD", "FAT", "TAR", "ZIP", "host"}));
}

// The figures that merged shares must give as the whole run gives them.
void ExpectSameFigures(const RunFigures& merged, const RunFigures& whole) {
  // The pieces, the share count and the times are left out on purpose, as they differ between a
  // run in shares and a whole one.
  EXPECT_EQ(merged.totals, whole.totals);
  EXPECT_EQ(merged.exitStatus, whole.exitStatus);
  EXPECT_EQ(merged.byKind, whole.byKind);
  EXPECT_EQ(merged.byTop, whole.byTop);
  EXPECT_EQ(merged.unexamined, whole.unexamined);
  EXPECT_EQ(merged.infected, whole.infected);
  EXPECT_EQ(merged.otherProblems, whole.otherProblems);
}

TEST(ReportFigures, TheSharesOfOneRunMergeIntoTheWholeRunsFigures) {
  TempTree tree;
  MakeCollection(tree);
  // /X is an unknown switch, which every share says for itself.
  std::vector<std::string> words = {"--report-only", "D:", "/X", "E:"};
  RunFigures whole = Read({Logged(tree, "whole.json", words)});
  // Nothing is healed or quarantined under --report-only. The 3 problems are the two things not
  // examined and the unknown switch. All three shares report that switch, so simply adding up
  // their problem counts would give too many.
  EXPECT_EQ(whole.totals, (report::Totals{10, 6, 0, 0, 3}));
  EXPECT_EQ(whole.otherProblems, std::vector<std::string>{"Unknown switch /X ignored"});

  std::vector<std::string> shares;
  // The shares are given out of order so that the merge can't lean on their numbers rising. From
  // here on shares[0] is 3/3, shares[1] is 1/3 and shares[2] is 2/3.
  for (const char* shard : {"3/3", "1/3", "2/3"}) {
    std::vector<std::string> sharded = {"--shard", shard};
    sharded.insert(sharded.end(), words.begin(), words.end());
    shares.push_back(Logged(tree, std::string("share") + shard[0] + ".json", sharded));
  }
  RunFigures merged = Read(shares);
  ExpectSameFigures(merged, whole);
  EXPECT_EQ(merged.shardCount, 3u);
  EXPECT_TRUE(merged.missingShards.empty());
  ASSERT_EQ(merged.pieces.size(), 3u);
  std::uint64_t files = 0;
  for (const report::Piece& piece : merged.pieces) {
    EXPECT_TRUE(piece.finished);
    files += piece.totals.files;
  }
  // The shares' own totals add up to the whole run's 10 files, so no file was examined by two
  // shares or by none.
  EXPECT_EQ(files, 10u);
  // Each share holds some of the files, or the merge proves nothing.
  for (const report::Piece& piece : merged.pieces) EXPECT_LT(piece.totals.files, 10u);

  // One in a file, the others after it: the same run still.
  std::string joined = ReadBytes(shares[1]) + ReadBytes(shares[0]);
  tree.File("two.json", joined);
  ExpectSameFigures(Read({tree / "two.json", shares[2]}), whole);

  // A share left out is named, and its files are missing.
  RunFigures partial = Read({shares[0], shares[1]});
  // Only 3/3 and 1/3 are given, so 2 is the number missing. That is not an error: the run is still
  // read, and the page says what it lacks.
  EXPECT_EQ(partial.missingShards, std::vector<unsigned>{2});
  // The logs were given as 3/3, 1/3, 2/3, so pieces[2] is the one left out here. This holds as
  // long as the pieces keep the order in which the logs were given.
  EXPECT_EQ(partial.totals.files, files - merged.pieces[2].totals.files);
  EXPECT_NE(report::PageOf(partial).find("The log of share 2/3 was not given"), std::string::npos);
}

// The reverse of Records: dump writes a record on one line, as newlines within strings are
// escaped. It writes the fields in order of their names, so a log rewritten this way also shows
// that the reader does not depend on their order.
std::string Lines(const std::vector<nlohmann::json>& records) {
  std::string text;
  for (const nlohmann::json& record : records) text += record.dump() + "\n";
  return text;
}

TEST(ReportFigures, ALogCutShortIsCountedFromItsRecordsAndSaidToBeUnfinished) {
  TempTree tree;
  MakeCollection(tree);
  std::string log = Logged(tree, "log.json", {"D:", "/Q", "E:"});
  RunFigures finished = Read({log});
  std::vector<nlohmann::json> records = Records(log);
  // The tests below rest on the totals record being the last one. Dropping it leaves a log as a
  // run stopped just before its end would, with every file and problem still recorded.
  ASSERT_TRUE(records.back().contains("totals"));
  records.pop_back();
  tree.File("cut.json", Lines(records));

  RunFigures cut = Read({tree / "cut.json"});
  // Counted from the records alone, the figures must equal those the totals record gave. What only
  // that record tells is lost: the exit status and the time fall back to -1.
  EXPECT_EQ(cut.totals, finished.totals);
  EXPECT_EQ(cut.byKind, finished.byKind);
  EXPECT_EQ(cut.exitStatus, -1);
  ASSERT_EQ(cut.pieces.size(), 1u);
  EXPECT_FALSE(cut.pieces[0].finished);
  EXPECT_LT(cut.seconds, 0);
  std::string page = report::PageOf(cut);
  EXPECT_NE(page.find("ends before its totals"), std::string::npos);
  EXPECT_NE(page.find("does not say when the run started"), std::string::npos);
}

TEST(ReportFigures, ALogWithoutTheLaterFieldsIsReadAsFarAsItTells) {
  TempTree tree;
  MakeCollection(tree);
  std::string log = Logged(tree, "log.json", {"--report-only", "D:"});
  RunFigures now = Read({log});
  // As a klaricom wrote it before the container, the reasons, the problems'
  // paths and the times were logged.
  // A problem had no verdict then, and a file not examined one of two.
  std::vector<nlohmann::json> records = Records(log);
  for (nlohmann::json& record : records) {
    // The verdict must go first. The loop below keeps the path of a record that still has a
    // verdict, so a problem record that kept its own would also keep its path, which older logs
    // did not have.
    if (record.contains("problem")) record.erase("verdict");
    for (const char* key : {"container", "reason", "path", "not_examined", "started", "seconds"})
      if (!record.contains("verdict") || std::string(key) != "path") record.erase(key);
    // The finer verdicts are folded back into the two older ones. A file packed with an
    // unsupported method, for example, becomes "unreadable".
    std::string verdict = record.value("verdict", "");
    if (verdict == "encrypted" || verdict == "unsupported") record["verdict"] = "unreadable";
    if (verdict == "over-limit") record["verdict"] = "damaged";
  }
  tree.File("old.json", Lines(records));

  RunFigures old = Read({tree / "old.json"});
  EXPECT_EQ(old.totals, now.totals);
  EXPECT_EQ(old.byTop, now.byTop);
  // Host files are told by their paths; what lies inside something is not.
  EXPECT_EQ(old.byKind.at("host").files, now.byKind.at("host").files);
  // Without the container field, a file inside something can't be given a kind and counts as
  // "unknown". Only ZIP archives hold files in this run, so that count must equal ZIP's.
  EXPECT_EQ(old.byKind.at("unknown").files, now.byKind.at("ZIP").files);
  // The directory not entered is read from its problem line as the fields say it.
  auto then = Unexamined(old), still = Unexamined(now);
  for (const auto& [reason, paths] : still) {
    // The "/" put there by Unexamined marks a directory. Only directories keep their reason, since
    // it can be read from the problem line; a file's reason was in the field erased above.
    if (paths.front().back() == '/') {
      EXPECT_EQ(then[reason], paths) << reason;
    }
  }
  // The file that lost its reason falls under this general one, and the directory whose problem
  // lost its verdict is counted as "unstated".
  EXPECT_EQ(then.count("it could not be read"), 1u);
  EXPECT_EQ(old.unexaminedByVerdict.count("unstated"), 1u);
  EXPECT_LT(old.seconds, 0);
}

TEST(ReportFigures, TheTimeOfSharesRunsFromTheFirstStartToTheLastEnd) {
  TempTree tree;
  MakeCollection(tree);
  struct Timed {
    const char* shard;
    const char* started;
    double seconds;
  } shares[] = {{"1/2", "2027-01-04T23:59:59.500Z", 1.0}, {"2/2", "2027-01-05T00:00:00.000Z", 2.0}};
  std::vector<std::string> paths;
  for (const Timed& share : shares) {
    std::string name = std::string("s") + share.shard[0] + ".json";
    std::string log = Logged(tree, name, {"--shard", share.shard, "--report-only", "D:"});
    std::vector<nlohmann::json> records = Records(log);
    // The start and the length of a run stand in its totals record, the last one. The log is then
    // written back under the same name, so the path from Logged now leads to the changed log.
    records.back()["started"] = share.started;
    records.back()["seconds"] = share.seconds;
    tree.File(name, Lines(records));
    paths.push_back(log);
  }
  RunFigures run = Read(paths);
  EXPECT_EQ(run.started, "2027-01-04T23:59:59.500Z");
  // The first share runs from 23:59:59.5 to 00:00:00.5 and the second from 00:00:00 to 00:00:02,
  // across midnight. From first start to last end is 2.5 seconds, while the shares' own 1.0 and
  // 2.0 add up to 3.0, as they overlap by half a second.
  EXPECT_DOUBLE_EQ(run.seconds, 2.5);
  EXPECT_DOUBLE_EQ(run.pieceSeconds, 3.0);

  // The calendar as the C library's counts it.
  for (const char* text : {"1970-01-01T00:00:00Z", "2000-02-29T12:34:56.250Z",
                           "2027-01-04T21:17:57.125Z", "2100-03-01T00:00:00Z"}) {
    // The dates test the leap-year rule: 2000 has a 29 February, as it divides by 400, and 2100
    // has none, so its 1 March follows the 28th.
    double seconds = 0;
    ASSERT_TRUE(report::SecondsOfTime(text, seconds)) << text;
    // strptime stops after the whole seconds and leaves the fraction and the "Z" unread, so the
    // value is rounded down before comparing. timegm takes the parts as UTC, whatever the
    // machine's time zone.
    std::tm parts{};
    ASSERT_NE(::strptime(text, "%Y-%m-%dT%H:%M:%S", &parts), nullptr);
    EXPECT_DOUBLE_EQ(std::floor(seconds), static_cast<double>(::timegm(&parts))) << text;
  }
  // Refused are an empty text, a date without a time, a month 13, and a time with an offset
  // instead of "Z".
  double ignored = 0;
  for (const char* text : {"", "2027-01-04", "2027-13-04T00:00:00Z", "2027-01-04T21:17:57+01:00"})
    EXPECT_FALSE(report::SecondsOfTime(text, ignored)) << text;
}

TEST(ReportFigures, LogsThatAreNotOneRunOfKlaricomAreRefusedWithALine) {
  TempTree tree;
  MakeCollection(tree);
  std::string whole = Logged(tree, "whole.json", {"--report-only", "D:"});
  std::string first = Logged(tree, "first.json", {"--shard", "1/2", "--report-only", "D:"});
  std::string third = Logged(tree, "third.json", {"--shard", "1/3", "--report-only", "D:"});
  std::string text = ReadBytes(whole);
  tree.File("noise.json", text.substr(0, text.find('\n') + 1) + "klaricom: a line of its own\n" +
                              text.substr(text.find('\n') + 1));
  tree.File("other.json", "{\"level\":\"info\",\"msg\":\"started\"}\n");
  tree.File("array.json", "[1,2,3]\n");
  tree.File("empty.json", "");
  tree.File("twice.json", text + text);
  // The same bytes under another name: two files with a whole run each are two runs, even when
  // they agree in full. The same file given by two spellings of its path is instead said to be
  // given twice.
  tree.File("again.json", text);
  tree.File("first-again.json", ReadBytes(first));
  // A well-formed record whose share number is greater than the share count, so only the share
  // itself can be at fault.
  tree.File("badshare.json", "{\"drive\":\"D\",\"problem\":\"x\",\"shard\":\"3/2\"}\n");
  struct Case {
    std::vector<std::string> logs;
    std::string error;
  } cases[] = {
      {{tree / "missing.json"}, tree / "missing.json: No such file or directory"},
      {{tree.Path()}, tree.Path() + ": Is a directory"},
      {{tree / "noise.json"}, tree / "noise.json:2: the line is not JSON"},
      {{tree / "other.json"}, tree / "other.json:1: the line is no record of a klaricom log"},
      {{tree / "array.json"}, tree / "array.json:1: the line is no record of a klaricom log"},
      {{tree / "empty.json"}, tree / "empty.json: the file is empty"},
      {{tree / "badshare.json"}, tree / "badshare.json:1: the share \"3/2\" is no share I/N"},
      {{whole, tree / "again.json"},
       whole + " and " + (tree / "again.json") + " are the logs of two runs"},
      {{whole, tree.Path() + "/./whole.json"}, tree.Path() + "/./whole.json is given twice"},
      {{tree / "twice.json"}, tree / "twice.json holds two runs"},
      {{first, tree / "first-again.json"}, tree / "first-again.json: share 1/2 is given twice"},
      {{first, third},
       third + " is share 1/3, and " + first + " share 1/2: those are shares of two runs"},
      {{whole, first}, whole + " is the log of a whole run, and " + first + " that of share 1/2"},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty run, as reading adds to the run it is given.
    RunFigures run;
    std::string error;
    EXPECT_FALSE(report::ReadRun(c.logs, run, error)) << c.error;
    // Only the beginning is compared, since a message may go on: the one for a line that is no
    // record ends with a list of the kinds of record.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(ReportProgram, BadInputGetsOneLineAndLeavesNoPageBehind) {
  TempTree tree;
  MakeCollection(tree);
  std::string log = Logged(tree, "log.json", {"--report-only", "D:"});
  tree.File("other.json", "{\"name\":\"not klaricom\"}\n");
  // An earlier page, which must survive each failed run unchanged, including the one told to write
  // to this very name.
  tree.File("out/kept.html", "an earlier page");
  struct Case {
    std::vector<std::string> words;
    std::string line;
  } cases[] = {
      {{"-o", tree / "out/page.html", tree / "missing.json"},
       "klaricom-report: " + (tree / "missing.json") + ": No such file or directory\n"},
      {{"-o", tree / "out/page.html", log, tree / "other.json"},
       "klaricom-report: " + (tree / "other.json") +
           ":1: the line is no record of a klaricom log (a COM file, a problem or the totals)\n"},
      {{"-o", tree / "out/kept.html", tree / "other.json"},
       "klaricom-report: " + (tree / "other.json") +
           ":1: the line is no record of a klaricom log (a COM file, a problem or the totals)\n"},
      {{log}, "klaricom-report: no page to write: give -o PAGE.html (see --help)\n"},
      {{"-o", tree / "out/page.html"}, "klaricom-report: no log given (see --help)\n"},
      {{"--colour", "-o", tree / "out/page.html", log},
       "klaricom-report: unknown option --colour (see --help)\n"},
      {{"-o", log, log},
       "klaricom-report: " + log + " is one of the logs: the page would take its place\n"},
      {{"-o", tree / "nowhere/page.html", log},
       "klaricom-report: " + (tree / "nowhere/page.html") + ": No such file or directory\n"},
  };
  // Taken before the cases run, because one of them names the log itself as the page to write.
  std::string logBytes = ReadBytes(log);
  for (const Case& c : cases) {
    RunResult run = RunReport(c.words, tree.Path());
    EXPECT_EQ(run.status, 2) << c.line;
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out, "");
    // Listing the whole folder catches not only a page written in spite of the error but also any
    // partly written file under another name.
    EXPECT_EQ(Listing(tree / "out"), "kept.html\n") << c.line;
    EXPECT_EQ(ReadBytes(tree / "out/kept.html"), "an earlier page");
    EXPECT_EQ(ReadBytes(log), logBytes);
  }
  // A good run replaces the earlier page whole and leaves nothing beside it.
  RunResult good = RunReport({"-o", tree / "out/kept.html", log}, tree.Path());
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.err, "");
  EXPECT_EQ(Listing(tree / "out"), "kept.html\n");
  // rfind from position 0 can match only at the very start, so this asks whether the page begins
  // with the doctype.
  EXPECT_EQ(ReadBytes(tree / "out/kept.html").rfind("<!DOCTYPE html>", 0), 0u);
}

}  // namespace

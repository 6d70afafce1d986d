// The command line, end to end: the built klaricom on temporary trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/seam.h"
#include "testing/snapshot.h"
#include "testing/transcript.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

// Expected texts are written with bare line feeds and go through Crlf when compared. A walked
// drive gives its path line, one line for each program and an empty line that closes the
// directory.
const std::string OneCom = "C:\\\n" + Field("ONE.COM") + Ok + "\n";
const std::string OneFound = "1 files found.\n0 were infected with the `1701 virus'.\n";

// Each case runs against the same tree of one healthy program, so a transcript shows how often
// that program was reached: "1 files found." is one walk, "2 files found." is two.
struct WordsCase {
  const char* title;
  std::vector<std::string> words;
  std::string out;  // after the banner
  // Across these tests 0 goes with nothing infected, 1 with infected files that were all healed or
  // quarantined, and 2 with a word that was not understood or a read-only file that could not be
  // healed.
  int status;
};

// GoogleTest finds this overload by the type of its argument and uses it to show the parameter, so
// a failure names the case by its title instead of dumping the bytes of the struct.
void PrintTo(const WordsCase& c, std::ostream* out) {
  *out << c.title;
}

class CommandLine : public ::testing::TestWithParam<WordsCase> {};

// Compares the whole of standard output, not parts of it, so a line too many, a missing empty line
// or a changed order all fail.
TEST_P(CommandLine, PrintsTheTranscriptAndStatus) {
  const WordsCase& c = GetParam();
  TempTree tree;
  tree.File("one.com", ProgramBytes(2000, 1));
  // The tree is the working directory and no drive is mapped, so both the word C: and the switch
  // /C reach one.com.
  RunResult run = RunBinary(c.words, tree.Path());
  EXPECT_EQ(run.out, Crlf(Banner + c.out));
  EXPECT_EQ(run.status, c.status);
  // Complaints about DOS words belong to the transcript on standard output, so standard error
  // stays empty even in the cases that end with status 2.
  EXPECT_EQ(run.err, "");
}

// An invalid drive ends the reading of words: in InvalidFirst the C: after X: is not walked, hence
// 0 files, and in InvalidLater only the first C: counts, hence 1. An unknown switch is merely
// reported: after /X and / the switch /C still walks, though the status stays 2. A walk by /C
// prints no path line, which is why those texts lack OneCom's first line. After "--" a word such
// as -x is a DOS word and is read as a drive.
INSTANTIATE_TEST_SUITE_P(
    Words, CommandLine,
    ::testing::Values(
        WordsCase{"NoWords", {}, Usage, 0},
        WordsCase{"OnlySwitches", {"/H", "/q", "/Heal"}, "0 files found.\n", 0},
        WordsCase{"LowerColon", {"c:"}, OneCom + OneFound, 0},
        WordsCase{"UpperColon", {"C:"}, OneCom + OneFound, 0},
        WordsCase{"BareLetter", {"C"}, OneCom + OneFound, 0},
        WordsCase{"PathIgnored", {"C:\\DOS"}, OneCom + OneFound, 0},
        WordsCase{"InvalidFirst", {"X:", "C:"}, "Invalid drive X:\n\n0 files found.\n", 2},
        WordsCase{
            "InvalidLater", {"C:", "X:", "C:"}, OneCom + "Invalid drive X:\n\n" + OneFound, 2},
        WordsCase{"InvalidStopsSwitches", {"X:", "/C"}, "Invalid drive X:\n\n0 files found.\n", 2},
        WordsCase{"DashIsADrive", {"-Q", "C:"}, "Invalid drive -Q\n\n0 files found.\n", 2},
        WordsCase{
            "HighByteIsADrive", {"\xc3\xa9:"}, "Invalid drive \xc3\xa9:\n\n0 files found.\n", 2},
        WordsCase{"UnknownSwitches",
                  {"/X", "/", "/C"},
                  "Unknown switch /X ignored\nUnknown switch / ignored\n" + Field("ONE.COM") + Ok +
                      "\n" + OneFound,
                  2},
        WordsCase{"CurrentDirectoryOnly", {"/c"}, Field("ONE.COM") + Ok + "\n" + OneFound, 0},
        WordsCase{"DriveThenCurrentDirectory",
                  {"C:", "/C"},
                  OneCom + Field("ONE.COM") + Ok + "\n" +
                      "2 files found.\n0 were infected with the `1701 virus'.\n",
                  0},
        WordsCase{"HostOptionsEnd", {"--", "-x"}, "Invalid drive -x\n\n0 files found.\n", 2}),
    [](const ::testing::TestParamInfo<WordsCase>& param) {
      // GoogleTest builds the test's name from this title, so titles must be unique within the
      // suite and made of letters, digits and underscores.
      return std::string(param.param.title);
    });

// The text TREE in a word or in the expected error stands for the temporary tree's path, which is
// known only once the test runs.
struct OptionCase {
  const char* title;
  std::vector<std::string> words;
  const char* error;  // a part of the line on standard error
};

void PrintTo(const OptionCase& c, std::ostream* out) {
  *out << c.title;
}

class HostOptionErrors : public ::testing::TestWithParam<OptionCase> {};

// A bad host option must stop the run before anything happens. The infected files are the bait: a
// run that walked a drive anyway would heal them, and the comparison of their bytes would show it.
TEST_P(HostOptionErrors, SayWhatIsWrongAndDoNothing) {
  const OptionCase& c = GetParam();
  TempTree tree;
  tree.File("afile", "x");
  tree.Directory("d");
  std::string infected = InfectedCopy(ProgramBytes(3000, 40));
  tree.File("game.com", infected);
  tree.File("d/game.com", infected);
  // Takes its word by value and replaces the first TREE alone, which is enough as no word holds
  // two. "--log=TREE/log" becomes "--log=" with the tree's path and "/log"; a word without TREE
  // comes back unchanged.
  auto filled = [&](std::string word) {
    std::size_t at = word.find("TREE");
    if (at != std::string::npos) word.replace(at, 4, tree.Path());
    return word;
  };
  std::vector<std::string> words;
  for (const std::string& word : c.words) words.push_back(filled(word));
  RunResult run = RunBinary(words, tree.Path());
  // Not even the banner is printed, so the options are checked in full before the first output.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(filled(c.error)), std::string::npos) << run.err;
  // The first line feed must also be the last character. Empty text would pass here, since a
  // failed find and size() - 1 both give the largest value; the search for the message just above
  // is what rejects it.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  // Nothing was walked, healed or written.
  EXPECT_EQ(ReadBytes(tree / "game.com"), infected);
  EXPECT_EQ(ReadBytes(tree / "d/game.com"), infected);
  // This file matters to LogThatHoldsSomething, which names it as the log: its one byte must
  // survive the refusal.
  EXPECT_EQ(ReadBytes(tree / "afile"), "x");
}

// Both spellings, "--jobs 4" and "--jobs=4", are covered, and a value is taken as it stands even
// when it begins with a hyphen, as in "--unpack-limit -5". MappedTwice shows that "A" and "a:"
// name the same drive. LimitHuge has 23 digits, more than 64 bits can hold, so a number that
// overflows must be refused and not wrap round into the range. The messages are matched in part,
// so some cases give only their beginning.
INSTANTIATE_TEST_SUITE_P(
    Options, HostOptionErrors,
    ::testing::Values(
        OptionCase{"Unknown", {"--frobnicate", "C:"}, "unknown option '--frobnicate'"},
        OptionCase{"MissingValue", {"--drive"}, "--drive needs a value"},
        OptionCase{"NoEquals", {"--drive", "A", "C:"}, "--drive takes X=PATH"},
        OptionCase{"NotALetter", {"--drive", "1=TREE", "C:"}, "--drive takes X=PATH"},
        OptionCase{"EmptyPath", {"--drive", "A=", "C:"}, "--drive takes X=PATH"},
        OptionCase{"NoSuchPath", {"--drive", "A=TREE/none", "A:"}, "no such file or directory"},
        OptionCase{"NotAVolume", {"--drive", "A=TREE/afile", "A:"}, "holds no FAT volume"},
        OptionCase{"MappedTwice", {"--drive", "A=TREE", "--drive=a:=TREE", "A:"}, "mapped twice"},
        OptionCase{"DepthTooDeep",
                   {"--archive-depth", "17", "C:"},
                   "--archive-depth takes a number from 0 to 16: '17'"},
        OptionCase{"DepthNotANumber",
                   {"--archive-depth=4x", "C:"},
                   "--archive-depth takes a number from 0 to 16: '4x'"},
        OptionCase{"LimitZero",
                   {"--unpack-limit", "0", "C:"},
                   "--unpack-limit takes a number from 1 to 16777216: '0'"},
        OptionCase{"LimitNegative",
                   {"--unpack-limit", "-5", "C:"},
                   "--unpack-limit takes a number from 1 to 16777216: '-5'"},
        OptionCase{"LimitHuge",
                   {"--unpack-limit", "99999999999999999999999", "C:"},
                   "--unpack-limit takes a number from 1 to 16777216"},
        // One rule for every number: decimal digits alone.
        OptionCase{
            "JobsWithABlank", {"--jobs", " 4", "C:"}, "--jobs takes a number from 1 to 64: ' 4'"},
        OptionCase{
            "JobsWithAPlus", {"--jobs=+4", "C:"}, "--jobs takes a number from 1 to 64: '+4'"},
        OptionCase{
            "JobsWithATail", {"--jobs", "4 ", "C:"}, "--jobs takes a number from 1 to 64: '4 '"},
        OptionCase{"ShardWithABlank", {"--shard", " 1/2", "C:"}, "--shard takes I/N"},
        OptionCase{"ShardWithAPlus", {"--shard", "1/+2", "C:"}, "--shard takes I/N"},
        OptionCase{
            "DepthInHex", {"--archive-depth", "0x4", "C:"}, "--archive-depth takes a number"},
        // A host option among the DOS words would walk before it is read.
        OptionCase{"OptionAfterADriveWord",
                   {"--drive", "D=TREE/d", "D:", "--report-only"},
                   "'--report-only' is no DOS word: host options go first"},
        OptionCase{"OptionAfterASwitch", {"/Q", "C:", "--log=TREE/log"}, "'--log=TREE"},
        OptionCase{"OptionAfterTheEnd", {"--", "C:", "--x"}, "'--x' is no DOS word"},
        OptionCase{"UnknownAfterAWord", {"C:", "--frobnicate"}, "'--frobnicate' is no DOS word"},
        // An option is given once; two options of one choice are refused too.
        OptionCase{"JobsTwice", {"--jobs", "2", "--jobs=3", "C:"}, "--jobs is given twice"},
        OptionCase{
            "LogTwice", {"--log", "TREE/x", "--log", "TREE/y", "C:"}, "--log is given twice"},
        OptionCase{"ShardTwice", {"--shard=1/2", "--shard", "2/2", "C:"}, "--shard is given twice"},
        OptionCase{"ReportOnlyTwice", {"--report-only", "--report-only", "C:"}, "given twice"},
        OptionCase{"LogAndLogAppend",
                   {"--log", "TREE/x", "--log-append", "TREE/y", "C:"},
                   "--log and --log-append both choose the log"},
        OptionCase{"ProgressBothWays",
                   {"--progress", "--no-progress", "C:"},
                   "--progress and --no-progress both choose the progress line"},
        OptionCase{"ExcludeNeedsAGlob", {"--exclude="}, "--exclude needs a value"},
        // A log is never written over.
        OptionCase{"LogThatHoldsSomething",
                   {"--drive", "D=TREE/d", "--log", "TREE/afile", "D:"},
                   "--log TREE/afile: it holds something already, which is kept (--log-append"}),
    [](const ::testing::TestParamInfo<OptionCase>& param) {
      return std::string(param.param.title);
    });

TEST(HostOptions, VersionAndHelp) {
  TempTree tree;
  RunResult version = RunBinary({"--version"}, tree.Path());
  // The version comes without the banner, yet with the line end of the transcript.
  EXPECT_EQ(version.out, "klaricom 1.1\r\n");
  EXPECT_EQ(version.status, 0);

  // Wherever -h or --help stands, the help is all the run does.
  std::string infected = InfectedCopy(ProgramBytes(3000, 41));
  tree.File("game.com", infected);
  // Help wins over everything around it: a drive word before it, the "--" that ends the host
  // options, an unknown option and even a bad value such as --jobs=x, each of which would
  // otherwise walk or give an error.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--help", "C:"},
                                             {"-h"},
                                             {"C:", "-h"},
                                             {"--report-only", "/Q", "C:", "--help"},
                                             {"--jobs", "2", "--", "C:", "-h"},
                                             {"--frobnicate", "--help"},
                                             {"--jobs=x", "C:", "-h"}}) {
    RunResult help = RunBinary(words, tree.Path());
    // A reverse search limited to position 0 is a test for a prefix: the output must begin with
    // the banner and the usage, and may go on with the list of host options.
    EXPECT_EQ(help.out.rfind(Crlf(Banner + Usage), 0), 0u) << words.back();
    EXPECT_NE(help.out.find("--drive X=PATH"), std::string::npos);
    EXPECT_EQ(help.out.find("files found"), std::string::npos);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
  }
  // This check has to come before the next run, which walks C: without --report-only and so heals
  // the file.
  EXPECT_EQ(ReadBytes(tree / "game.com"), infected);
  // As an option's value, it is only that value.
  RunResult valued = RunBinary({"--exclude", "-h", "C:"}, tree.Path());
  // The summary proves that a walk took place: -h was used up as the glob of --exclude.
  EXPECT_NE(valued.out.find("files found"), std::string::npos);
}

// The host options that a text names: "--drive", "--help", ...
std::set<std::string> OptionsNamed(const std::string& text) {
  // A set, because a text may name the same option many times and in any order; only which names
  // occur is compared.
  std::set<std::string> options;
  // The search goes on two characters after each find, so the second hyphen of one "--" cannot
  // start another match.
  for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    std::size_t end = at + 2;
    // A hyphen belongs to the name only when a lower-case letter follows it. "--log-append X" is
    // taken up to the blank, as twelve characters, while a "--" followed by a blank yields "--"
    // itself. The casts are needed because std::islower is undefined for negative values of char.
    while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                 (text[end] == '-' && end + 1 < text.size() &&
                                  std::islower(static_cast<unsigned char>(text[end + 1])))))
      ++end;
    options.insert(text.substr(at, end - at));
  }
  return options;
}

// Three lists must agree: the one written out here, the one that --help prints and the one in the
// manual. A new option therefore has to be added in all three places.
TEST(HostOptions, ManualDocumentsWhatHelpLists) {
  TempTree tree;
  RunResult help = RunBinary({"--help"}, tree.Path());
  std::string manual = ReadBytes(std::string(KLARICOM_SOURCE) + "/doc/klaricom.1");
  // roff writes a hyphen as \-; the manual's "--" is "\-\-".
  std::string plain;
  for (std::size_t i = 0; i < manual.size(); ++i) {
    // Steps over the backslash so that the next line copies the hyphen. At the last character
    // compare sees a single character, which cannot equal two, so the index does not run past the
    // end.
    if (manual.compare(i, 2, "\\-") == 0) ++i;
    plain += manual[i];
  }
  // If the heading is missing, find gives npos and substr throws, which fails the test instead of
  // comparing the wrong text.
  std::string options = plain.substr(plain.find(".SH HOST OPTIONS"));
  // The search starts at 4 to pass the section's own ".SH" at position 0. When no section follows,
  // npos keeps everything to the end.
  options = options.substr(0, options.find(".SH", 4));
  // Starts at the heading of the host options, so that hyphens in the usage text before it do not
  // count.
  std::set<std::string> listed = OptionsNamed(help.out.substr(help.out.find("Host options")));
  EXPECT_EQ(listed,
            (std::set<std::string>{"--",      "--archive-depth", "--backup",        "--by-name",
                                   "--drive", "--exclude",       "--exclude-dir",   "--files-from",
                                   "--help",  "--include",       "--infected-only", "--jobs",
                                   "--log",   "--log-append",    "--no-archives",   "--no-progress",
                                   "--null",  "--progress",      "--report-only",   "--shard",
                                   "--state", "--unpack-limit",  "--version"}));
  EXPECT_EQ(OptionsNamed(options), listed);
}

// A word that names a host file or directory: the hint it gives on standard
// error (empty: none), while standard output and the status stay as they are
// when nothing of that name exists.
struct HintCase {
  const char* title;
  std::string word;  // "@" stands for the tree's absolute path
  // Whether the test makes a directory or a file of that name; the hint's wording differs between
  // the two.
  bool directory;
  // May hold "@" as well, and more than once, since a hint repeats the word it speaks of.
  std::string hint;
};

void PrintTo(const HintCase& c, std::ostream* out) {
  *out << c.title;
}

class HostPathHints : public ::testing::TestWithParam<HintCase> {};

// Runs the same words twice, before and after something of that name exists on the host, and lets
// only standard error differ. The first run must precede the making of the file or directory, or
// there would be nothing to compare with.
TEST_P(HostPathHints, SayHowToWalkItAndChangeNothingElse) {
  const HintCase& c = GetParam();
  TempTree tree;
  tree.File("c/one.com", ProgramBytes(2000, 1));
  tree.Directory("work");
  std::string word = c.word;
  if (word[0] == '@') word = tree.Path() + word.substr(1);
  // An absolute word already says where it lies; any other is looked up from the working directory
  // of the run, which is work.
  std::string target = word[0] == '/' ? word : tree / ("work/" + word);
  // C is mapped to a directory beside work, so what is created in work cannot turn up in a walk of
  // C: and change the transcript. one.com is healthy, so the first run leaves the tree as the
  // second needs it.
  std::vector<std::string> words = {"--drive", "C=" + (tree / "c"), word};
  std::string hint = c.hint;
  // Looks again from the start after each replacement until no "@" is left, so the tree's path
  // must not contain one itself.
  for (std::size_t at; (at = hint.find('@')) != std::string::npos;)
    hint.replace(at, 1, tree.Path());

  RunResult without = RunBinary(words, tree / "work");
  if (c.directory) {
    // The tree's functions take names relative to its root, so the root and the slash after it are
    // cut off.
    tree.Directory(target.substr(tree.Path().size() + 1));
  } else {
    tree.File(target.substr(tree.Path().size() + 1), "stuff");
  }
  RunResult with = RunBinary(words, tree / "work");
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.status, without.status);
  // Without such a file or directory there must be no hint at all, or the hints would appear for
  // plain DOS words.
  EXPECT_EQ(without.err.find("is read as"), std::string::npos) << without.err;
  if (c.hint.empty()) {
    EXPECT_EQ(with.err, without.err);
  } else {
    // The line end is part of the search, so that the hint must end there and carry nothing after
    // the suggested words.
    EXPECT_NE(with.err.find(hint + "\n"), std::string::npos) << with.err;
  }
}

// The suggested drive is D because C is taken by the test's own mapping. Words are hinted at when
// they name a drive only by their first letter, by a lone letter or not at all, or when a leading
// slash makes them a switch. The last three cases have a letter with a colon, which is a proper
// DOS drive, so they get no hint even though the host has something of that name.
INSTANTIATE_TEST_SUITE_P(
    Words, HostPathHints,
    ::testing::Values(
        HintCase{"ADirectoryIsADriveWord", "collection", true,
                 "klaricom: \"collection\" is read as drive C:, by its first letter; to walk "
                 "the directory collection, map it: --drive D=collection D:"},
        HintCase{"AnAbsolutePathIsASwitch", "@/dos", true,
                 "klaricom: \"@/dos\" is read as a switch; to walk the directory @/dos, map it: "
                 "--drive D=@/dos D:"},
        HintCase{"AFile", "games.zip", false,
                 "klaricom: \"games.zip\" is read as drive G:, by its first letter; to walk the "
                 "file games.zip, map it: --drive D=games.zip D:"},
        HintCase{"APathThatNamesNoDrive", "./dos", true,
                 "klaricom: \"./dos\" is read as a drive word, and names no drive; to walk the "
                 "directory ./dos, map it: --drive D=./dos D:"},
        HintCase{"ANameAShellMustQuote", "my dos", true,
                 "klaricom: \"my dos\" is read as drive M:, by its first letter; to walk the "
                 "directory my dos, map it: --drive D='my dos' D:"},
        HintCase{"ALoneLetter", "c", true,
                 "klaricom: \"c\" is read as drive C:; to walk the directory c, map it: "
                 "--drive D=c D:"},
        HintCase{"ALoneLetterThatIsAFile", "g", false,
                 "klaricom: \"g\" is read as drive G:; to walk the file g, map it: --drive D=g D:"},
        HintCase{"ADriveWord", "C:", true, ""}, HintCase{"ADriveAndPath", "C:\\DOS", false, ""},
        HintCase{"ADriveAndRelativePath", "c:games", true, ""}),
    [](const ::testing::TestParamInfo<HintCase>& param) { return std::string(param.param.title); });

// C and D are mapped, so the first hint offers E. The second must offer F although E was only
// suggested: followed together, the two hints would otherwise map one drive twice, which is an
// error.
TEST(HostPathHints, EachNamesAFreeDriveOfItsOwn) {
  TempTree tree;
  tree.Directory("c");
  tree.Directory("d");
  tree.Directory("work/games");
  tree.Directory("work/tools");
  RunResult run =
      RunBinary({"--drive", "C=" + (tree / "c"), "--drive", "D=" + (tree / "d"), "games", "tools"},
                tree / "work");
  EXPECT_NE(run.err.find("map it: --drive E=games E:\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("map it: --drive F=tools F:\n"), std::string::npos) << run.err;
}

// A remedy switch holds for the words after it until another replaces it: A: is walked under /Q
// and B: under /H, in one run and with one summary.
TEST(Drives, MappedDrivesTakeTheirOwnRemedy) {
  TempTree tree;
  std::string original = ProgramBytes(3000, 2);
  tree.File("a/game.com", InfectedCopy(original));
  tree.File("b/game.com", InfectedCopy(original));
  tree.Directory("c");
  RunResult run = RunBinary(
      {"--drive", "A=" + (tree / "a"), "--drive", "b:=" + (tree / "b"), "/Q", "A:", "/H", "B:"},
      tree / "c");
  std::string expected =
      Banner + "A:\\\n" + Field("GAME.COM") + Infected + "  Quarantined as GAME.VIR\n\n" +
      "B:\\\n" + Field("GAME.COM") + Infected + Healed(FirstThree(original)) + "\n" +
      "2 files found.\n2 were infected with the `1701 virus'.\n1 were healed.\n" +
      "1 were quarantined.\n" + Reboot;
  EXPECT_EQ(run.out, Crlf(expected));
  // Both infected files were dealt with, one by each remedy, so the status is 1 and not 2.
  EXPECT_EQ(run.status, 1);
  // Quarantine renames and leaves the bytes alone, so the file is still the infected copy. The
  // transcript says GAME.VIR, while on the host the new name keeps the lower case of the old one.
  EXPECT_EQ(ReadBytes(tree / "a/game.vir"), InfectedCopy(original));
  EXPECT_FALSE(Exists(tree / "a/game.com"));
  EXPECT_EQ(ReadBytes(tree / "b/game.com"), original);
}

// The walk of A: finds BAD.COM and OK.COM; by the time /C looks at the same directory the first is
// BAD.VIR and no longer a program, so /C adds only OK.COM: 2 + 1 = 3 files, 1 of them infected.
TEST(Drives, DriveThenItsCurrentDirectoryCountsTwiceButNotTheQuarantined) {
  TempTree tree;
  tree.File("ok.com", ProgramBytes(2500, 3));
  tree.File("bad.com", InfectedCopy(ProgramBytes(2500, 4)));
  // The run starts in "/", outside the mapped tree. That /C still lists OK.COM shows that the word
  // A: leaves A as the current drive.
  RunResult run = RunBinary({"--drive", "A=" + tree.Path(), "/Q", "A:", "/C"}, "/");
  std::string expected =
      Banner + "A:\\\n" + Field("BAD.COM") + Infected + "  Quarantined as BAD.VIR\n" +
      Field("OK.COM") + Ok + "\n" + Field("OK.COM") + Ok + "\n" +
      "3 files found.\n1 were infected with the `1701 virus'.\n1 were quarantined.\n" + Reboot;
  EXPECT_EQ(run.out, Crlf(expected));
  EXPECT_EQ(run.status, 1);
}

TEST(Drives, WorkingDirectoryIsTheCurrentDirectoryOfItsDrive) {
  TempTree tree;
  tree.File("top.com", ProgramBytes(2000, 5));
  tree.File("sub/low.com", ProgramBytes(2000, 6));
  // C is mapped above the working directory: C's current directory is SUB,
  // the walk starts at the root, and SUB is current again afterwards.
  RunResult run = RunBinary({"--drive", "C=" + tree.Path(), "C:", "/C"}, tree / "sub");
  // The walk gives TOP.COM and LOW.COM, each below its path line, and /C gives LOW.COM once more
  // without one, which makes 3 files.
  std::string expected = Banner + "C:\\\n" + Field("TOP.COM") + Ok + "\n" + "C:\\SUB\n" +
                         Field("LOW.COM") + Ok + "\n" + Field("LOW.COM") + Ok + "\n" +
                         "3 files found.\n0 were infected with the `1701 virus'.\n";
  EXPECT_EQ(run.out, Crlf(expected));

  // A working directory that no root holds leaves C at its root.
  RunResult outside = RunBinary({"--drive", "C=" + (tree / "sub"), "/C"}, tree.Path());
  EXPECT_EQ(outside.out, Crlf(Banner + Field("LOW.COM") + Ok + "\n" + "1 files found.\n" +
                              "0 were infected with the `1701 virus'.\n"));

  // The deepest root that holds the working directory is the default drive.
  RunResult deepest = RunBinary(
      {"--drive", "D=" + tree.Path(), "--drive", "E=" + (tree / "sub"), "/C"}, tree / "sub");
  // E lies deeper than D and also holds the working directory, so /C must find LOW.COM alone, just
  // as in the run before; had D been chosen as its drive, the drive's current directory would
  // still need to be SUB.
  EXPECT_EQ(deepest.out, outside.out);
}

// Going back by the shown path would be ambiguous here: the single directory named sub\dir and the
// directory dir inside sub look alike once written as a DOS path. A wrong return would list
// OTHER.COM in the last step.
TEST(Drives, TheCurrentDirectoryAfterAWalkIsTheOneItWas) {
  TempTree tree;
  // A host name with a backslash, and the directory its shown path also names.
  tree.File("sub\\dir/mine.com", ProgramBytes(2000, 7));
  tree.File("sub/dir/other.com", ProgramBytes(2000, 8));
  RunResult run = RunBinary({"--drive", "C=" + tree.Path(), "/C", "C:", "/C"}, tree / "sub\\dir");
  EXPECT_EQ(run.status, 0) << run.out;
  // The first /C counts 1 file, the walk of C: 2 and the last /C 1, hence 4. The text ties
  // MINE.COM directly to the summary, so it must come from the last /C.
  std::string tail = Field("MINE.COM") + Ok + "\n" + "4 files found.\n";
  ASSERT_GE(run.out.size(), Crlf(tail).size());
  // The first /C starts in the right directory: MINE.COM follows the banner at once.
  EXPECT_EQ(run.out.substr(0, Crlf(Banner + Field("MINE.COM")).size()),
            Crlf(Banner + Field("MINE.COM")));
  EXPECT_NE(run.out.find(Crlf(tail)), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Cannot return"), std::string::npos) << run.out;
}

// The same tree made twice and walked with --jobs 1 and with --jobs jobs.
struct BothWays {
  // Healing and quarantine change the files, so each run needs a tree of its own. The trees travel
  // with the results so that callers can compare the files afterwards.
  TempTree one;
  TempTree many;
  RunResult sequential;
  RunResult parallel;
  std::map<std::string, std::string> made;  // the tree's files as made, before the runs
};

// The filler is called twice and must make the same files both times, or differences between the
// trees would look like differences between the runs. The words may begin with host options.
std::unique_ptr<BothWays> RunBothWays(const std::function<void(const TempTree&)>& fill,
                                      const std::vector<std::string>& words, const char* jobs) {
  auto both = std::make_unique<BothWays>();
  fill(both->one);
  fill(both->many);
  // Read before either run, and from one tree only, as both were filled alike.
  both->made = Contents(both->one.Path());
  // --jobs is put in front because host options must stand before the first DOS word.
  std::vector<std::string> sequential = {"--jobs", "1"};
  std::vector<std::string> parallel = {"--jobs", jobs};
  sequential.insert(sequential.end(), words.begin(), words.end());
  parallel.insert(parallel.end(), words.begin(), words.end());
  both->sequential = RunBinary(sequential, both->one.Path());
  both->parallel = RunBinary(parallel, both->many.Path());
  return both;
}

// The same run with workers reading ahead: every byte of the output, the
// status and what became of every file are as on the walk alone.
TEST(WholeRun, WorkersChangeNothingThatShows) {
  // Spreads 120 programs over d0 to d6, with sizes from 1000 to 12543 bytes. Every third is
  // infected and every eleventh read-only, so 0, 33, 66 and 99 are both and give lines about files
  // that cannot be healed. The smallest healthy ones fall below the size that is examined.
  auto fill = [](const TempTree& tree) {
    for (int i = 0; i < 120; ++i) {
      std::string name = "d";
      name += std::to_string(i % 7);
      name += "/f";
      name += std::to_string(i);
      std::string program = ProgramBytes(1000 + 97 * static_cast<std::size_t>(i), 50u + i);
      tree.File(name + ".com", i % 3 == 0 ? InfectedCopy(program) : program,
                i % 11 == 0 ? 0444 : 0644);
      tree.File(name + ".txt", "not a program");
    }
    tree.File("d3/.hidden/x.com", InfectedCopy(ProgramBytes(2000, 7)));
    tree.File("d4/.h.com", InfectedCopy(ProgramBytes(2500, 8)));
  };
  // One round for each thing that can become of an infected file: healed, renamed, or only
  // reported. The trees are made afresh for each.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"C:"}, {"/Q", "C:"}, {"--report-only", "C:", "/C"}}) {
    auto both = RunBothWays(fill, words, "8");
    const TempTree& one = both->one;
    const TempTree& many = both->many;
    const RunResult& a = both->sequential;
    const RunResult& b = both->parallel;
    EXPECT_EQ(a.out, b.out) << words.back();
    EXPECT_EQ(a.status, b.status);
    // Makes sure that the comparison covers healing at all; two transcripts without any would be
    // equal too.
    if (words[0] == "C:") {
      EXPECT_NE(a.out.find("Healing bytes"), std::string::npos);
    }
    if (words[0] == "--report-only") {
      EXPECT_TRUE(Contents(one.Path()) == both->made);
      EXPECT_TRUE(Contents(many.Path()) == both->made);
    }
    // The names are built just as in the filler above and have to change together with it. Both
    // endings are read because /Q turns an infected .com into .vir.
    for (int i = 0; i < 120; ++i) {
      std::string name = "d";
      name += std::to_string(i % 7);
      name += "/f";
      name += std::to_string(i);
      for (const char* end : {".com", ".vir"})
        EXPECT_EQ(ReadBytes(one / (name + end)), ReadBytes(many / (name + end))) << name << end;
    }
  }
}

// Every file below root, by its path there, with its bytes.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  // Only the root itself is cut from each path, which leaves a leading slash on the keys. The maps
  // of two trees can then be compared directly, names and bytes at once.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[entry.path().string().substr(root.size())] = ReadBytes(entry.path().string());
  }
  return files;
}

// Workers prepare whole directories ahead of the walk, deep below the one
// it is in: a tree that is deeper and wider than how far they may run ahead,
// with what the walk passes over (a hidden directory, an archive among the
// subdirectories, directories with no COM file) gives the walk's transcript.
TEST(WholeRun, DirectoriesPreparedAheadChangeNothingThatShows) {
  // Leaf i lies under t(i % 5) and i % 7 further levels: for i = 13 that is
  // t3/s0/s1/s2/s3/s4/s5/leaf13. As 5 and 7 share no factor, the 70 leaves use each pair of branch
  // and depth exactly twice.
  auto fill = [](const TempTree& tree) {
    for (int i = 0; i < 70; ++i) {
      // Chains six deep, side by side, so that the walk comes back up often.
      std::string dir = "t";
      dir += std::to_string(i % 5);
      for (int depth = 0; depth < i % 7; ++depth) {
        dir += "/s";
        dir += std::to_string(depth);
      }
      dir += "/leaf";
      dir += std::to_string(i);
      std::string program = ProgramBytes(1800 + 31 * static_cast<std::size_t>(i), 200u + i);
      tree.File(dir + "/p.com", i % 4 == 0 ? InfectedCopy(program) : program);
      // A directory without a file, next to a program, for the walk to pass through silently.
      if (i % 9 == 0) tree.Directory(dir + "/empty");
    }
    // One directory with more files than the workers read ahead at a time.
    for (int i = 0; i < 300; ++i) {
      // Sizes start at 1750, so that none of these programs is passed over as too small.
      std::string program = ProgramBytes(1750 + static_cast<std::size_t>(i), 500u + i);
      std::string name = "t2/wide/w";
      name += std::to_string(i);
      name += ".com";
      // Six of the 300 are infected: 7, 57, 107, 157, 207 and 257. The walk thus stops to heal at
      // several points of the one long directory.
      tree.File(name, i % 50 == 7 ? InfectedCopy(program) : program);
    }
    tree.File("t1/.cache/hidden.com", InfectedCopy(ProgramBytes(3000, 9)));
    tree.File("t3/m.zip", MakeZip({{"GAME.COM", InfectedCopy(ProgramBytes(2600, 10))}}));
    // Lies in a directory beside the archive, so the walk has to go on correctly after coming out
    // of the archive.
    tree.File("t3/n/after.com", InfectedCopy(ProgramBytes(2700, 11)));
  };
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"C:"}, {"--report-only", "C:"}}) {
    auto both = RunBothWays(fill, words, "16");
    const TempTree& one = both->one;
    const TempTree& many = both->many;
    const RunResult& a = both->sequential;
    const RunResult& b = both->parallel;
    EXPECT_EQ(a.out, b.out) << words.front();
    EXPECT_EQ(a.status, b.status);
    // These three checks prove that the tree does what it was built for: the archive and the wide
    // directory were walked and the hidden directory was not.
    EXPECT_NE(a.out.find("C:\\T3\\M.ZIP\r\n"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("C:\\T2\\WIDE\r\n"), std::string::npos) << a.out;
    EXPECT_EQ(a.out.find("HIDDEN"), std::string::npos) << a.out;
    if (words.front() == "C:") {
      EXPECT_NE(a.out.find("Healing bytes"), std::string::npos);
      // Compares names as well as bytes, so that a file which only one of the runs left behind
      // would show.
      EXPECT_EQ(FilesBelow(one.Path()), FilesBelow(many.Path()));
      // Once more with the walk held at each heal until the workers have
      // prepared all they may: so the prepared directories are used however
      // few cores the machine has.
      TempTree held;
      fill(held);
      RunResult c;
      {
        HoldForWorkers hold("ftruncate", 0);
        // Runs inside the test's own process, since a hold set up here cannot reach a separate
        // binary.
        c = RunInProcess({"--jobs", "16", "C:"}, held.Path());
        // If the walk had never been held, the run would prove no more than the ones above.
        EXPECT_GT(hold.Held(), 0);
        EXPECT_EQ(hold.Missed(), 0);
      }
      EXPECT_EQ(c.out, a.out);
      EXPECT_EQ(c.status, a.status);
      // The held tree was filled like the others, so after healing it must equal the tree of the
      // sequential run.
      EXPECT_EQ(FilesBelow(held.Path()), FilesBelow(one.Path()));
    } else {
      EXPECT_TRUE(Contents(one.Path()) == both->made);
      EXPECT_TRUE(Contents(many.Path()) == both->made);
    }
  }
}

TEST(WholeRun, MixedTreeGivesTheExactTranscript) {
  TempTree tree;
  std::string first = ProgramBytes(4321, 10);
  // A program of one byte is shorter than the three first bytes that a healing line reports, so
  // its healed file is compared with HealedForm further down and not with the original.
  std::string second = ProgramBytes(1, 11);
  std::string locked = ProgramBytes(2222, 12);
  tree.File("healthy.com", ProgramBytes(9000, 13));
  // A size of exactly 1701 bytes still counts as too small.
  tree.File("tiny.com", ProgramBytes(1701, 14));
  tree.File("readme.txt", "not a program");
  tree.File("games/sokoban.com", InfectedCopy(first));
  tree.File("games/old/Locked.COM", InfectedCopy(locked), 0444);
  tree.File("games/old/x.com", InfectedCopy(second));
  RunResult run = RunBinary({"C:"}, tree.Path());
  // The files of a directory come before its subdirectories, which is why HEALTHY.COM and TINY.COM
  // stand ahead of GAMES. readme.txt is not counted, which leaves 5 files; of the 3 infected ones
  // the read-only one stays as it is, so 2 are healed.
  std::string expected =
      Banner + "C:\\\n" + Field("HEALTHY.COM") + Ok + Field("TINY.COM") + TooSmall + "\n" +
      "C:\\GAMES\n" + Field("SOKOBAN.COM") + Infected + Healed(FirstThree(first)) + "\n" +
      "C:\\GAMES\\OLD\n" + Field("LOCKED.COM") + Infected +
      "  Not healed: the file is read-only.\n" + Field("X.COM") + Infected +
      Healed(FirstThree(second)) + "\n" +
      "5 files found.\n3 were infected with the `1701 virus'.\n2 were healed.\n" + Reboot;
  EXPECT_EQ(run.out, Crlf(expected));
  // One infected file was left unhealed, and that raises the status from 1 to 2.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "games/sokoban.com"), first);
  EXPECT_EQ(ReadBytes(tree / "games/old/x.com"), HealedForm(second));
  EXPECT_EQ(ReadBytes(tree / "games/old/Locked.COM"), InfectedCopy(locked));

  // Healed files are programs again: a second run finds nothing to do.
  RunResult again = RunBinary({"/Q", "C:"}, tree.Path());
  EXPECT_EQ(again.status, 1);  // only the read-only file is left, and renaming it works
  // Renaming needs write permission on the directory, not on the file, so quarantine succeeds
  // where healing was refused.
  EXPECT_NE(again.out.find("  Quarantined as LOCKED.VIR"), std::string::npos);
  EXPECT_NE(again.out.find("1 were infected"), std::string::npos);
}

}  // namespace

namespace {

// A tree with a file of every kind of line: ok, too small, infected (one of
// them read-only, so that its line is a problem), in directories that hold
// only some of them.
void FillQuietTree(const TempTree& tree) {
  // Eight programs in all. The root and both directories under clean hold only healthy or too
  // small ones, so none of their lines should survive --infected-only; in games a healthy file
  // stands on each side of the infected one.
  tree.File("healthy.com", ProgramBytes(9000, 60));
  tree.File("tiny.com", ProgramBytes(100, 61));
  tree.File("clean/a.com", ProgramBytes(3000, 62));
  tree.File("clean/deeper/b.com", ProgramBytes(1000, 63));
  tree.File("games/ok.com", ProgramBytes(2500, 64));
  tree.File("games/sokoban.com", InfectedCopy(ProgramBytes(4321, 65)));
  tree.File("games/zz.com", ProgramBytes(2600, 66));
  tree.File("locked/Locked.COM", InfectedCopy(ProgramBytes(2222, 67)), 0444);
}

}  // namespace

TEST(InfectedOnly, ShowsOnlyTheLinesThatNeedAReader) {
  TempTree tree;
  FillQuietTree(tree);
  // Must be called with the same two numbers as for sokoban.com in FillQuietTree, as it has to
  // give the original of that infected copy.
  std::string first = ProgramBytes(4321, 65);
  // Leaving out lines does not leave out files: the summary still counts all 8, and healing takes
  // place as usual.
  RunResult run = RunBinary({"--infected-only", "C:"}, tree.Path());
  std::string expected =
      Banner + "C:\\GAMES\n" + Field("SOKOBAN.COM") + Infected + Healed(FirstThree(first)) + "\n" +
      "C:\\LOCKED\n" + Field("LOCKED.COM") + Infected + "  Not healed: the file is read-only.\n\n" +
      "8 files found.\n2 were infected with the `1701 virus'.\n1 were healed.\n" + Reboot;
  EXPECT_EQ(run.out, Crlf(expected));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "games/sokoban.com"), first);

  // Nothing infected: the banner and the summary; /C as the walk.
  TempTree clean;
  clean.File("a.com", ProgramBytes(3000, 68));
  clean.File("sub/b.com", ProgramBytes(100, 69));
  // The walk of C: counts a.com and sub/b.com, and /C counts a.com again, hence 3 files without a
  // single line of their own.
  RunResult quiet = RunBinary({"--infected-only", "C:", "/C"}, clean.Path());
  EXPECT_EQ(quiet.out, Crlf(Banner + "3 files found.\n0 were infected with the `1701 virus'.\n"));
  EXPECT_EQ(quiet.status, 0);
}

TEST(InfectedOnly, ChangesNothingButTheLinesLeftOut) {
  // The lines shown are those of the whole run, in its order, with the ok
  // and too small ones and the path lines left bare taken out; the log and
  // the status are the same; with workers too.
  auto fill = [](const TempTree& tree) {
    FillQuietTree(tree);
    // The archive holds one infected and one healthy program, so the rule for path lines is tested
    // on an archive's path too.
    tree.File("m.zip", MakeZip({{"GAME.COM", InfectedCopy(ProgramBytes(2600, 70))},
                                {"OK.COM", ProgramBytes(2600, 71)}}));
  };
  for (const char* jobs : {"1", "8"}) {
    // The logs go to a third tree; inside a walked tree they would show up in the comparison of
    // the contents.
    TempTree whole, quiet, logs;
    fill(whole);
    fill(quiet);
    RunResult all = RunBinary({"--jobs", jobs, "--log", logs / "all.json", "C:"}, whole.Path());
    RunResult some = RunBinary(
        {"--jobs", jobs, "--infected-only", "--log", logs / "some.json", "C:"}, quiet.Path());
    EXPECT_EQ(some.status, all.status);
    // The same log, but for where the trees lie and when the runs were.
    auto bare = [](std::string text, const std::string& root) {
      // Cuts the log from its last "seconds" on, since the time taken differs from run to run.
      // What follows that field is not compared either.
      text = text.substr(0, text.rfind("\"seconds\""));
      for (std::size_t at; (at = text.find(root)) != std::string::npos;)
        text.replace(at, root.size(), "TREE");
      return text;
    };
    EXPECT_EQ(bare(ReadBytes(logs / "some.json"), quiet.Path()),
              bare(ReadBytes(logs / "all.json"), whole.Path()));
    // Healing must not depend on what is printed, so both trees have to end up the same.
    EXPECT_EQ(Contents(quiet.Path()), Contents(whole.Path()));
    // The whole transcript, with what --infected-only leaves out taken out.
    std::vector<std::string> lines;
    // After the loop start lies behind the last line end, so whatever remains is the unfinished
    // last line, which is kept apart and added again at the comparison.
    std::size_t start = 0;
    for (std::size_t end; (end = all.out.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(all.out.substr(start, end - start));
    std::string kept = all.out.substr(start);  // the last line has no line end
    std::string expected;
    // The banner's lines are copied unread. Its own empty lines would otherwise be taken for the
    // ends of directories.
    std::size_t body = std::count(Banner.begin(), Banner.end(), '\n');
    for (std::size_t i = 0; i < body; ++i) expected += lines[i] + "\r\n";
    // A path line is held back here and written only when a line below it is shown; cleared after
    // writing, it appears once. For C:\CLEAN no such line comes and the path is dropped; for
    // C:\GAMES it is written just before SOKOBAN.COM.
    std::string directory;
    // Decides whether the empty line that closes a directory is kept: only a directory that showed
    // something gets one.
    bool shownInDirectory = false;
    for (std::size_t i = body; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      bool quietLine = line.find("  is ok.") != std::string::npos ||
                       line.find("  is too small") != std::string::npos;
      if (line.rfind("C:\\", 0) == 0) {
        directory = line;
        shownInDirectory = false;
      } else if (line.empty()) {
        if (shownInDirectory) expected += "\r\n";
        shownInDirectory = false;
        directory.clear();
      } else if (line.find(" files found.") != std::string::npos) {
        // Copies the summary to its end with the outer loop's own index, so the outer loop
        // finishes as well and no summary line is filtered.
        for (; i < lines.size(); ++i) expected += lines[i] + "\r\n";
      } else if (!quietLine) {
        if (!directory.empty()) expected += directory + "\r\n";
        directory.clear();
        expected += line + "\r\n";
        shownInDirectory = true;
      }
    }
    EXPECT_EQ(some.out, expected + kept) << all.out;
    // Together with the next check this guards against an expectation that is empty by mistake: a
    // directory with an infected file is there, and a purely healthy one is not.
    EXPECT_NE(some.out.find("C:\\M.ZIP\r\n"), std::string::npos);
    EXPECT_EQ(some.out.find("C:\\CLEAN"), std::string::npos);
  }
}

// Which COM files a run with the filters examines, by their paths in the
// log, and how many it left out.
struct FilterCase {
  const char* title;
  std::vector<std::string> options;
  // The DOS paths as the log writes them, in upper case, with an archive's name standing like a
  // directory.
  std::set<std::string> examined;
  // Files left out one by one. Those below an excluded directory are not among them, as the walk
  // never gets to see them.
  unsigned excluded;
  // Directories passed over, each counted once however much it holds: leaving out "old" gives 0
  // files and 1 directory, though two programs lie there.
  unsigned excludedDirectories;
};

void PrintTo(const FilterCase& c, std::ostream* out) {
  *out << c.title;
}

class Filters : public ::testing::TestWithParam<FilterCase> {
 protected:
  // Has to match AllFiles name for name: seven programs in directories and two in the archive. All
  // are larger than 1701 bytes, so none is reported as too small, and the count of lines in the
  // test relies on that.
  static void Fill(const TempTree& tree) {
    tree.File("a.com", ProgramBytes(3000, 80));
    tree.File("Game.Com", InfectedCopy(ProgramBytes(3000, 81)));
    tree.File("games/game.com", InfectedCopy(ProgramBytes(3000, 82)));
    tree.File("games/pac.com", ProgramBytes(3000, 83));
    tree.File("games/old/game.com", ProgramBytes(3000, 84));
    tree.File("games/old/x.com", ProgramBytes(3000, 85));
    tree.File("tools/old.com", ProgramBytes(3000, 86));
    tree.File("tools/kit.zip", MakeZip({{"GAME.COM", InfectedCopy(ProgramBytes(2600, 87))},
                                        {"SUB/Z.COM", ProgramBytes(2600, 88)}}));
  }
};

const std::set<std::string> AllFiles = {"C:\\A.COM",
                                        "C:\\GAME.COM",
                                        "C:\\GAMES\\GAME.COM",
                                        "C:\\GAMES\\PAC.COM",
                                        "C:\\GAMES\\OLD\\GAME.COM",
                                        "C:\\GAMES\\OLD\\X.COM",
                                        "C:\\TOOLS\\OLD.COM",
                                        "C:\\TOOLS\\KIT.ZIP\\GAME.COM",
                                        "C:\\TOOLS\\KIT.ZIP\\SUB\\Z.COM"};

// States an expectation by what is missing. A path that is not in AllFiles has no effect here, so
// a misspelt one shows up as a failed comparison.
std::set<std::string> AllBut(const std::set<std::string>& left) {
  std::set<std::string> files;
  for (const std::string& file : AllFiles)
    if (left.count(file) == 0) files.insert(file);
  return files;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Moves on by one character, so overlapping finds would count separately; the texts searched for
  // here cannot overlap themselves.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The paths of the files a log names, and its totals.
struct LogRead {
  // A set hides a file that was logged twice; the comparison of the total with the number of paths
  // is what would reveal it.
  std::set<std::string> paths;
  nlohmann::json totals;
};

// Reads one JSON record per line. A broken line makes parse throw, which fails the test. File
// records carry "path" and the closing record "totals", so neither depends on its position.
LogRead ReadLog(const std::string& path) {
  LogRead read;
  std::istringstream lines(ReadBytes(path));
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line);
    if (record.contains("path")) read.paths.insert(record["path"].get<std::string>());
    if (record.contains("totals")) read.totals = record["totals"];
  }
  return read;
}

TEST_P(Filters, ExamineWhatTheGlobsLeaveAndCountTheRest) {
  const FilterCase& c = GetParam();
  TempTree tree, logs;
  Fill(tree);
  std::map<std::string, std::string> made = Contents(tree.Path());
  std::vector<std::string> words = c.options;
  // With --report-only the tree stays as it was made, so the same one can serve this run and both
  // shares below.
  words.insert(words.end(), {"--report-only", "--log", logs / "run.json", "C:"});
  RunResult run = RunBinary(words, tree.Path());
  // Either 0 or 1 is right, depending on whether the globs leave an infected file to find; 2 would
  // mean that something went wrong.
  EXPECT_LE(run.status, 1) << run.err;
  LogRead log = ReadLog(logs / "run.json");
  EXPECT_EQ(log.paths, c.examined);
  EXPECT_EQ(log.totals["files"], c.examined.size());
  EXPECT_EQ(log.totals["excluded"], c.excluded);
  EXPECT_EQ(log.totals["excluded_directories"], c.excludedDirectories);
  // The summary counts what was examined alone, and a file left out has no line.
  EXPECT_NE(run.out.find("\n" + std::to_string(c.examined.size()) + " files found."),
            std::string::npos);
  // Every examined file gives either a healthy or an infected line here, so the two counts must
  // add up to the number of files.
  EXPECT_EQ(Occurrences(run.out, "  is ok.") + Occurrences(run.out, "  <--- A"), c.examined.size())
      << run.out;
  EXPECT_TRUE(Contents(tree.Path()) == made);

  // Two shares count what they leave out once between them.
  unsigned excluded = 0, directories = 0;
  for (const char* shard : {"1/2", "2/2"}) {
    std::vector<std::string> share = c.options;
    // Names the log after the first character of the shard, giving share1.json and share2.json.
    std::string name = logs / (std::string("share") + shard[0] + ".json");
    share.insert(share.end(), {"--shard", shard, "--report-only", "--log", name, "C:"});
    RunBinary(share, tree.Path());
    LogRead part = ReadLog(name);
    // Summed over both shares, so an excluded file or directory that both counted, or neither,
    // makes the totals differ.
    excluded += part.totals["excluded"].get<unsigned>();
    directories += part.totals["excluded_directories"].get<unsigned>();
  }
  EXPECT_EQ(excluded, c.excluded);
  EXPECT_EQ(directories, c.excludedDirectories);
}

// A glob without a separator is held against the name alone, one with a separator against the
// whole path, where "*" also crosses separators: "C:\GAMES\*" takes GAMES\OLD\X.COM too.
// InsideAnArchive counts 1 and 1, as Z.COM goes with its excluded SUB and only GAME.COM is left
// for the file glob. In IncludedButExcluded, TOOLS is one directory; of the six files outside it,
// two remain and four are counted, among them PAC.COM, whose name lacks "game".
INSTANTIATE_TEST_SUITE_P(
    Globs, Filters,
    ::testing::Values(
        FilterCase{"ByNameInAnyCase",
                   {"--exclude", "game.com"},
                   AllBut({"C:\\GAME.COM", "C:\\GAMES\\GAME.COM", "C:\\GAMES\\OLD\\GAME.COM",
                           "C:\\TOOLS\\KIT.ZIP\\GAME.COM"}),
                   4,
                   0},
        FilterCase{"ByWholePath",
                   {"--exclude", "C:\\GAMES\\*"},
                   AllBut({"C:\\GAMES\\GAME.COM", "C:\\GAMES\\PAC.COM", "C:\\GAMES\\OLD\\GAME.COM",
                           "C:\\GAMES\\OLD\\X.COM"}),
                   4,
                   0},
        FilterCase{"SlashForBackslash",
                   {"--exclude=c:/games/?a*.com"},
                   AllBut({"C:\\GAMES\\GAME.COM", "C:\\GAMES\\PAC.COM"}),
                   2,
                   0},
        FilterCase{"Repeated",
                   {"--exclude", "A.*", "--exclude", "[o-p]*"},
                   AllBut({"C:\\A.COM", "C:\\GAMES\\PAC.COM", "C:\\TOOLS\\OLD.COM"}),
                   3,
                   0},
        FilterCase{"ADirectoryAndAllBelowIt",
                   {"--exclude-dir", "old"},
                   AllBut({"C:\\GAMES\\OLD\\GAME.COM", "C:\\GAMES\\OLD\\X.COM"}),
                   0,
                   1},
        FilterCase{"AnArchiveIsADirectory",
                   {"--exclude-dir", "*.zip", "--exclude-dir", "C:\\GAMES\\OLD"},
                   AllBut({"C:\\TOOLS\\KIT.ZIP\\GAME.COM", "C:\\TOOLS\\KIT.ZIP\\SUB\\Z.COM",
                           "C:\\GAMES\\OLD\\GAME.COM", "C:\\GAMES\\OLD\\X.COM"}),
                   0,
                   2},
        FilterCase{"InsideAnArchive",
                   {"--exclude-dir", "*\\KIT.ZIP\\SUB", "--exclude", "*.zip\\*"},
                   AllBut({"C:\\TOOLS\\KIT.ZIP\\GAME.COM", "C:\\TOOLS\\KIT.ZIP\\SUB\\Z.COM"}),
                   1,
                   1},
        FilterCase{"OnlyWhatIsIncluded",
                   {"--include", "g*", "--include", "*\\OLD\\*"},
                   {"C:\\GAME.COM", "C:\\GAMES\\GAME.COM", "C:\\GAMES\\OLD\\GAME.COM",
                    "C:\\GAMES\\OLD\\X.COM", "C:\\TOOLS\\KIT.ZIP\\GAME.COM"},
                   4,
                   0},
        FilterCase{"IncludedButExcluded",
                   {"--include", "*game*", "--exclude", "c:\\game.com", "--exclude-dir", "TOOLS"},
                   {"C:\\GAMES\\GAME.COM", "C:\\GAMES\\OLD\\GAME.COM"},
                   4,
                   1},
        FilterCase{
            "NothingMatches", {"--exclude", "*.exe", "--exclude-dir", "[!a-z]"}, AllFiles, 0, 0}),
    [](const ::testing::TestParamInfo<FilterCase>& param) {
      return std::string(param.param.title);
    });

TEST(Filters, WorkersPrepareNothingOfADirectoryTheWalkPassesOver) {
  // The walk held at its first heal until every worker is out of work: the
  // workers have then prepared all they may, the archive among it unless it
  // is excluded.
  for (bool excluded : {false, true}) {
    TempTree tree;
    // Infected and in the root, so its healing comes before the walk enters later; that is the
    // moment at which the walk is held.
    tree.File("a.com", InfectedCopy(ProgramBytes(3000, 90)));
    tree.File("later/kit.zip", MakeZip({{"GAME.COM", InfectedCopy(ProgramBytes(2600, 91))}}));
    tree.File("later/sub/b.com", ProgramBytes(3000, 92));
    // Guards the counters and the flag below, because the hook is called by the workers as well as
    // by the walk.
    std::mutex mutex;
    std::condition_variable idle;
    unsigned long idles = 0;
    int headers = 0;
    bool held = false;
    // RunInProcess walks on the calling thread, so this identity tells the walk from the workers
    // inside the hook.
    std::thread::id walk = std::this_thread::get_id();
    SetFaultHook([&](const char* call) {
      std::unique_lock<std::mutex> lock(mutex);
      if (std::strcmp(call, "headers") == 0) ++headers;
      if (std::strcmp(call, "idle") == 0) {
        ++idles;
        idle.notify_all();
      }
      if (std::this_thread::get_id() == walk && !held && std::strcmp(call, "ftruncate") == 0) {
        held = true;
        // Remembers the count at the moment of the hold, so that only a worker running out of work
        // after it ends the wait; an earlier idle moment says nothing about what was prepared
        // since.
        unsigned long seen = idles;
        // Waiting releases the mutex, without which the workers could not enter the hook and
        // report. The limit of 30 seconds keeps a run whose workers stay silent from hanging.
        idle.wait_for(lock, std::chrono::seconds(30), [&] { return idles > seen; });
      }
      // Zero lets the call go ahead: the hook only watches and delays.
      return 0;
    });
    std::vector<std::string> words = {"--jobs", "4", "C:"};
    // Inserted at the front, because a host option after C: would be refused.
    if (excluded) words.insert(words.begin(), {"--exclude-dir", "*.zip"});
    RunResult run = RunInProcess(words, tree.Path());
    // The hook refers to variables of this round, so it must be gone before they are.
    SetFaultHook(nullptr);
    EXPECT_TRUE(held);
    EXPECT_EQ(run.status, 1) << run.out;
    // The walk passes the archive and still reaches the directory after it, in both rounds.
    EXPECT_NE(run.out.find("C:\\LATER\\SUB\r\n"), std::string::npos) << run.out;
    if (excluded) {
      EXPECT_EQ(headers, 0) << "the archive the walk passes over was opened";
      EXPECT_EQ(run.out.find("KIT.ZIP"), std::string::npos) << run.out;
    } else {
      // The counterpart to the zero above: it shows that opening an archive does reach the hook,
      // so that a count of none means something.
      EXPECT_GT(headers, 0);
    }
  }
}

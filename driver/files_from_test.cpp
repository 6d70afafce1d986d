// Runs over a list of host files (--files-from): exactly the listed files and
// the archives among them are examined, shown as a whole run shows them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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

// A collection under "top": programs in nested directories, infected ones
// among them, and a ZIP archive at its root.
void MakeCollection(const TempTree& tree) {
  // The sizes and second arguments all differ, so the tests can rebuild a particular file's clean
  // bytes with the same ProgramBytes call. C.COM, E.COM, G.COM and the archived X.COM are
  // infected; the other programs are clean.
  tree.File("top/A.COM", ProgramBytes(2100, 1));
  tree.File("top/a/B.COM", ProgramBytes(2200, 2));
  tree.File("top/a/C.COM", InfectedCopy(ProgramBytes(2300, 3)));
  tree.File("top/a/notes.txt", "not a program");
  tree.File("top/a/b/D.COM", ProgramBytes(2400, 4));
  tree.File("top/c/E.COM", InfectedCopy(ProgramBytes(2500, 5)));
  tree.File("top/c/F.COM", ProgramBytes(2600, 6));
  tree.File("top/d/G.COM", InfectedCopy(ProgramBytes(2700, 7)));
  tree.File("top/e/f/H.COM", ProgramBytes(2800, 8));
  tree.File("top/games.zip", MakeZip({{"X.COM", InfectedCopy(ProgramBytes(2900, 9))},
                                      {"Y.COM", ProgramBytes(3000, 10)}}));
}

// The blocks of a transcript (a path line, the file lines under it), with
// only the file lines whose DOS paths are in keep, and no block left empty.
std::string Kept(const std::string& transcript, const std::set<std::string>& keep) {
  // Walks the transcript once, remembering the last path line and attaching the file lines below
  // it. The carriage returns are dropped, so the result has bare newlines and a caller comparing
  // it with raw output must convert it first.
  std::istringstream lines(transcript);
  std::string kept, directory, block;
  // A file line is indented, then has one word without blanks and at least two spaces after it;
  // the word is captured as the file name.
  static const std::regex fileLine(R"(^ +(\S+)  .*)");
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch match;
    if (line.rfind("D:\\", 0) == 0) {
      directory = line;
      block.clear();
    } else if (std::regex_match(line, match, fileLine) && !directory.empty()) {
      // A drive root already ends in a backslash, so "D:\" gives "D:\A.COM", while "D:\A" needs
      // one added to give "D:\A\B.COM".
      std::string path = directory + (directory.back() == '\\' ? "" : "\\") + match[1].str();
      if (keep.count(path) == 0) continue;
      // The path line is written only when its first kept file turns up, which is what leaves out
      // directories with nothing to keep.
      if (block.empty()) kept += directory + "\n";
      block += line + "\n";
      kept += line + "\n";
    } else if (line.empty() && !block.empty()) {
      // Clearing the block makes a second blank line add nothing, so each kept block ends in
      // exactly one.
      kept += "\n";
      block.clear();
    }
  }
  return kept;
}

// The expected text is cut from a run without a list, then compared byte for byte with the listed
// run, so order, spacing and wording must all agree.
TEST(FilesFrom, ExaminesTheListedFilesAloneAsAWholeRunShowsThem) {
  TempTree tree;
  MakeCollection(tree);
  // Out of order, repeated, relative and absolute, through "." and "..".
  std::string list = "top/c/E.COM\n" + (tree / "top/games.zip") + "\ntop/a/b/D.COM\n" +
                     "./top/a/B.COM\ntop/d/../c/E.COM\ntop/a/notes.txt\n\n";
  tree.File("list", list);
  // E.COM is listed twice but expected once, the archive stands for its two members, and notes.txt
  // is expected to give no line at all.
  const std::set<std::string> listed = {"D:\\A\\B.COM", "D:\\A\\B\\D.COM", "D:\\C\\E.COM",
                                        "D:\\GAMES.ZIP\\X.COM", "D:\\GAMES.ZIP\\Y.COM"};
  RunResult whole = RunBinary({"--report-only", "--drive", "D=top", "D:"}, tree.Path());
  ASSERT_EQ(whole.status, 1) << whole.err;
  std::string expected = Kept(whole.out, listed);
  // Five file lines, four path lines (A, A\B, C and GAMES.ZIP) and a blank line after each block.
  // The check keeps a filter that matched too little from weakening the comparison below.
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 5 + 4 + 4);
  // Both job counts are held to the same text, so the output order may not depend on how the work
  // is spread.
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    RunResult run = RunBinary(
        {"--report-only", "--jobs", jobs, "--files-from", "list", "--drive", "D=top", "D:"},
        tree.Path());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    // Nothing but the listed files' lines under their directories' lines.
    EXPECT_EQ(Kept(run.out, {"D:\\A.COM", "D:\\A\\C.COM", "D:\\C\\F.COM", "D:\\D\\G.COM",
                             "D:\\E\\F\\H.COM"}),
              "");
    // Cuts away what precedes the first path line and what follows the blocks, leaving only the
    // part that Kept can reproduce.
    std::string body = run.out.substr(run.out.find("D:\\"));
    body = body.substr(0, body.find("5 files found."));
    EXPECT_EQ(Crlf(expected), body);
    // The five are B, D, E, X and Y; the two infected ones are E.COM and X.COM.
    EXPECT_NE(run.out.find("5 files found.\r\n2 were infected"), std::string::npos) << run.out;
  }
}

TEST(FilesFrom, HealsTheListedFilesAloneAndLeavesTheRest) {
  TempTree tree;
  MakeCollection(tree);
  // Taken before the healing run, as the files are changed in place.
  std::map<std::string, std::string> before = Contents(tree / "top");
  tree.File("list", "top/c/E.COM\ntop/a/B.COM\n");
  RunResult run = RunBinary({"--files-from", "list", "--drive", "D=top", "D:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.err;
  std::map<std::string, std::string> after = Contents(tree / "top");
  // Healing must give back the exact bytes that MakeCollection passed to InfectedCopy.
  EXPECT_EQ(after["c/E.COM"], ProgramBytes(2500, 5));
  // With the one healed file removed from both snapshots, everything else must match, including
  // B.COM, which was listed but clean.
  after.erase("c/E.COM");
  before.erase("c/E.COM");
  // The infected files that were not listed are as they were.
  EXPECT_TRUE(after == before);
}

TEST(FilesFrom, APathThatIsNoListedFileOfAWalkedDriveGetsItsLineAndStatusTwo) {
  TempTree tree;
  MakeCollection(tree);
  tree.File("other/I.COM", ProgramBytes(2000, 11));
  tree.File("top/.hidden/J.COM", ProgramBytes(2000, 12));
  // Link targets are relative to the link's own directory, so these lead to top/A.COM and top/a.
  // Both "top/link.com" and "top/way/B.COM" thus reach real programs, and only the link is a
  // reason to refuse them.
  fs::create_symlink("A.COM", tree / "top/link.com");
  fs::create_directory_symlink("a", tree / "top/way");
  // Opening a pipe for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((tree / "top/pipe.com").c_str(), 0644), 0);
  // A path as it is written in the list, and the start of the reason expected after it on standard
  // error.
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {"top/missing.com", "it does not exist"},
      {"top/a", "it is not a regular file"},
      {"top", "it is not a regular file"},
      {"top/pipe.com", "it is not a regular file"},
      {"top/link.com", "it is a link"},
      {"top/way/B.COM", "a link lies on the way"},
      {"top/A.COM/x.com", "a file lies on the way"},
      {"top/.hidden/J.COM", "it lies in a directory whose name begins with a dot"},
      {"/etc/passwd", "no mapped drive holds it"},
      {"other/I.COM", "it lies on drive E:, which the words do not walk"},
  };
  std::string list = "top/c/F.COM\n";
  for (const Case& bad : cases) list += bad.path + "\n";
  tree.File("list", list);
  RunResult run = RunBinary({"--report-only", "--files-from", "list", "--log", "log.json",
                             "--drive", "D=top", "--drive", "E=other", "D:"},
                            tree.Path());
  // F.COM is clean, so the status comes from the refused paths alone.
  EXPECT_EQ(run.status, 2);
  for (const Case& bad : cases) {
    EXPECT_NE(run.err.find("klaricom: --files-from: " + bad.path + ": " + bad.why),
              std::string::npos)
        << bad.path << "\n"
        << run.err;
  }
  // What was listed rightly is examined all the same.
  EXPECT_NE(run.out.find("D:\\C\r\n               F.COM  is ok."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 files found."), std::string::npos) << run.out;
  std::string log = ReadBytes(tree / "log.json");
  EXPECT_NE(log.find("Not examined: top/missing.com: it does not exist"), std::string::npos);
}

TEST(FilesFrom, ReadsNulEndedPathsFromStandardInput) {
  TempTree tree;
  tree.File("top/new\nline/K.COM", InfectedCopy(ProgramBytes(2000, 13)));
  tree.File("top/with space.com", ProgramBytes(2000, 14));
  tree.File("top/L.COM", ProgramBytes(2000, 15));
  // The zero bytes are appended as characters because a string literal converted to std::string
  // would end at its first one.
  std::string list = std::string("top/new\nline/K.COM") + '\0' + "top/with space.com" + '\0';
  RunResult run =
      RunBinaryWithInput({"--report-only", "--null", "--files-from", "-", "--drive", "D=top", "D:"},
                         tree.Path(), list);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("2 files found."), std::string::npos) << run.out;
  // L.COM lies beside a listed file but is not listed itself.
  EXPECT_EQ(run.out.find("L.COM"), std::string::npos) << run.out;
  // Without --null the same bytes are one path with a newline in it.
  RunResult lines = RunBinaryWithInput(
      {"--report-only", "--files-from", "-", "--drive", "D=top", "D:"}, tree.Path(), list);
  EXPECT_EQ(lines.status, 2);
}

TEST(FilesFrom, AListThatCannotBeReadOrANullWithoutOneEndsTheRunBeforeAnything) {
  TempTree tree;
  MakeCollection(tree);
  // In turn: a list that does not exist, a directory given as the list, and --null with no list to
  // apply to.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"--files-from", "absent", "--drive", "D=top", "D:"},
        std::vector<std::string>{"--files-from", ".", "--drive", "D=top", "D:"},
        std::vector<std::string>{"--null", "--drive", "D=top", "D:"}}) {
    RunResult run = RunBinary(words, tree.Path());
    EXPECT_EQ(run.status, 2) << words[1];
    // Not even a heading may reach standard output, since the words are refused before the run
    // starts.
    EXPECT_EQ(run.out, "") << words[1];
    EXPECT_NE(run.err, "") << words[1];
  }
}

TEST(FilesFrom, SharesOfOneListExamineEachListedFileOnce) {
  TempTree tree;
  MakeCollection(tree);
  tree.File("list",
            "top/A.COM\ntop/a/B.COM\ntop/a/C.COM\ntop/a/b/D.COM\ntop/c/E.COM\n"
            "top/c/F.COM\ntop/games.zip\n");
  // A multiset, because a plain set would hide a file examined by two shares.
  std::multiset<std::string> examined;
  for (int i = 1; i <= 3; ++i) {
    RunResult run = RunBinary({"--report-only", "--shard", std::to_string(i) + "/3", "--files-from",
                               "list", "--drive", "D=top", "D:"},
                              tree.Path());
    // A share may hold no infected file, so both 0 and 1 are accepted, but not 2.
    EXPECT_LE(run.status, 1) << run.err;
    std::istringstream lines(run.out);
    static const std::regex fileLine(R"(^ +(\S+)  .*)");
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::smatch match;
      // Bare names are enough to tell the files apart, as no two in the collection are alike.
      if (std::regex_match(line, match, fileLine)) examined.insert(match[1].str());
    }
  }
  // Seven listed paths give eight names, since games.zip contributes X.COM and Y.COM.
  EXPECT_EQ(examined, (std::multiset<std::string>{"A.COM", "B.COM", "C.COM", "D.COM", "E.COM",
                                                  "F.COM", "X.COM", "Y.COM"}));
}

// The host directories whose listings a run read, by every thread.
std::set<std::string> ListedDirectories(const TempTree& tree, const std::string& words) {
  // The words go to the shell unquoted, so they may carry a redirection. The command must exit
  // with 0, and strace passes on the status of the program it traces, so the listed files have to
  // be clean.
  std::string trace = tree / "trace";
  // The leak checker stops under a tracer: a sanitized build runs without it.
  EXPECT_EQ(Sh("cd " + tree.Path() + " && ASAN_OPTIONS=detect_leaks=0 strace -f -y -e " +
               "trace=getdents64 -o " + trace + " " + KLARICOM_BINARY + " " + words),
            0);
  // One directory takes several getdents64 calls to read to its end; the set folds them into one
  // entry.
  std::set<std::string> listed;
  std::istringstream lines(ReadBytes(trace));
  // With -y strace prints the path behind a descriptor, as in "getdents64(3</t/top/a>", from which
  // "/t/top/a" is captured.
  static const std::regex call(R"(getdents64\(\d+<([^>]*)>)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, call)) listed.insert(match[1].str());
  }
  return listed;
}

TEST(FilesFrom, ListsOnlyTheDirectoriesOnTheWayToTheListedFiles) {
  TempTree tree;
  MakeCollection(tree);
  // A walk of the whole tree would read top/e and these thirty directories too, which would show
  // in the trace.
  for (int i = 0; i < 30; ++i) tree.File("top/e/many" + std::to_string(i) + "/M.COM", "x");
  tree.File("list", "top/a/b/D.COM\ntop/c/F.COM\n");
  // strace shows resolved paths, so the expected ones must be free of links as well.
  std::string top = fs::canonical(tree / "top").string();
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(jobs);
    std::set<std::string> listed =
        ListedDirectories(tree, std::string("--report-only --jobs ") + jobs +
                                    " --files-from list --drive D=top D: >/dev/null");
    // D.COM needs top, a and a/b, and F.COM adds c; d and e must never be read, whatever the
    // number of jobs.
    EXPECT_EQ(listed, (std::set<std::string>{top, top + "/a", top + "/a/b", top + "/c"}));
  }
}

}  // namespace

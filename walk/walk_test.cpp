// The walk over a drive, end to end: order, what is passed over, path lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/seam.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/transcript.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

std::string Found(unsigned files) {
  return std::to_string(files) + " files found.\n" +
         (files ? "0 were infected with the `1701 virus'.\n" : "");
}

TEST(Walk, EmptyDriveShowsItsRootOnly) {
  TempTree tree;
  RunResult run = RunBinary({"C:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Found(0)));
  EXPECT_EQ(run.status, 0);
}

TEST(Walk, DepthFirstWithEachDirectorysFilesFirst) {
  TempTree tree;
  std::string ok = ProgramBytes(2000, 1);
  tree.File("z.com", ok);
  tree.File("a.com", ok);
  tree.File("b/b1.com", ok);
  tree.File("b/c/c1.com", ok);
  tree.File("b/c/notes.txt", ok);
  tree.Directory("d");
  tree.File("e/e1.Com", ok);
  RunResult run = RunBinary({"C:"}, tree.Path());
  std::string expected = Banner + "C:\\\n" + Field("A.COM") + Ok + Field("Z.COM") + Ok + "\n" +
                         "C:\\B\n" + Field("B1.COM") + Ok + "\n" + "C:\\B\\C\n" + Field("C1.COM") +
                         Ok + "\n" + "C:\\D\n" + "C:\\E\n" + Field("E1.COM") + Ok + "\n" + Found(5);
  EXPECT_EQ(run.out, Crlf(expected));
}

TEST(Walk, HiddenDirectoriesAreNotWalkedButHiddenFilesAreChecked) {
  TempTree tree;
  tree.File(".hidden/inside.com", InfectedCopy(ProgramBytes(100, 2)));
  tree.File(".dot.com", ProgramBytes(2000, 3));
  RunResult run = RunBinary({"C:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Field(".DOT.COM") + Ok + "\n" + Found(1)));
  EXPECT_EQ(ReadBytes(tree / ".hidden/inside.com"), InfectedCopy(ProgramBytes(100, 2)));
}

TEST(Walk, NameFieldNeverCutsAndNamesFoldingAlikeKeepTheirSpelling) {
  TempTree tree;
  std::string ok = ProgramBytes(2000, 4);
  tree.File("abcdefgh.com", ok);
  tree.File("a-very-long-host-name-indeed.com", ok);
  tree.File("game.com", ok);
  tree.File("GAME.COM", ok);
  RunResult run = RunBinary({"C:"}, tree.Path());
  std::string expected = Banner + "C:\\\n" + "A-VERY-LONG-HOST-NAME-INDEED.COM  " + Ok +
                         "        ABCDEFGH.COM  " + Ok + Field("GAME.COM") + Ok +
                         Field("game.com") + Ok + "\n" + Found(4);
  EXPECT_EQ(run.out, Crlf(expected));
}

TEST(Walk, LinksPipesAndSocketsAreNotPartOfTheDrive) {
  TempTree outside;
  std::string victim = InfectedCopy(ProgramBytes(500, 5));
  outside.File("victim.com", victim);
  outside.Directory("elsewhere");
  outside.File("elsewhere/far.com", victim);

  TempTree tree;
  ASSERT_EQ(::symlink((outside / "victim.com").c_str(), (tree / "LINK.COM").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "elsewhere").c_str(), (tree / "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink(".", (tree / "loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((tree / "PIPE.COM").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = tree / "SOCK.COM";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);

  RunResult run = RunBinary({"C:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Found(0)));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadBytes(outside / "victim.com"), victim);
  EXPECT_EQ(ReadBytes(outside / "elsewhere/far.com"), victim);
}

TEST(Walk, PathsDeeperThanDosAllowedAreWalked) {
  TempTree tree;
  std::string relative;
  std::string shown = "C:";
  for (int level = 0; level < 12; ++level) {
    relative += "directory" + std::to_string(level) + "/";
    shown += "\\DIRECTORY" + std::to_string(level);
  }
  tree.File(relative + "deep.com", ProgramBytes(2000, 6));
  RunResult run = RunBinary({"C:"}, tree.Path());
  EXPECT_NE(run.out.find(Crlf(shown + "\n" + Field("DEEP.COM") + Ok)), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(Crlf(Found(1))), std::string::npos);
}

TEST(Walk, ControlCharactersInNamesNeverReachTheTerminal) {
  TempTree tree;
  tree.File("evil\x1b]0;owned\x07.com", ProgramBytes(2000, 7));
  tree.File(
      "dir\n\xc2\x9b"
      "2J/x.com",
      ProgramBytes(2000, 8));
  RunResult run = RunBinary({"C:"}, tree.Path());
  std::string expected = Banner + "C:\\\n" + Field("EVIL?]0;OWNED?.COM") + Ok + "\n" +
                         "C:\\DIR??2J\n" + Field("X.COM") + Ok + "\n" + Found(2);
  EXPECT_EQ(run.out, Crlf(expected));
}

TEST(Walk, DirectoryThatCannotBeEnteredIsReportedInItsPlace) {
  if (!CanDropPrivileges())
    GTEST_SKIP() << "needs root and setpriv to test as an unprivileged user";
  TempTree tree;
  std::string ok = ProgramBytes(2000, 9);
  tree.File("a/a.com", ok);
  tree.File("b/b.com", ok);
  tree.File("c/c.com", ok);
  ::chmod((tree / "b").c_str(), 0600);  // listable but not searchable
  tree.File("d/d.com", ok);
  ::chmod((tree / "d").c_str(), 0311);  // searchable but not listable
  RunResult run = RunBinary({"C:"}, tree.Path(), true);
  std::string expected = Banner + "C:\\\n" + "C:\\A\n" + Field("A.COM") + Ok + "\n" +
                         "Cannot enter directory C:\\B: permission denied.\n" + "C:\\C\n" +
                         Field("C.COM") + Ok + "\n" +
                         "Cannot enter directory C:\\D: permission denied.\n" + Found(2);
  EXPECT_EQ(run.out, Crlf(expected));
  EXPECT_EQ(run.status, 2);
}

// A file of the drive that changes while the workers run ahead of the walk:
// after a worker has looked at it and read it, before the walk reaches its
// directory. The walk then finds what it would find on its own.
struct ChangeCase {
  const char* title;
  std::function<void(const TempTree&)> change;
};

void PrintTo(const ChangeCase& c, std::ostream* out) {
  *out << c.title;
}

class ChangesAhead : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangesAhead, ShowAsOnTheWalkAlone) {
  const ChangeCase& c = GetParam();
  RunResult runs[2];
  std::string after[2];
  for (int many = 0; many < 2; ++many) {
    TempTree tree;
    // The walk opens the archive (a second time) when it enters it, before
    // SUB; the workers pass archives over and go on into SUB.
    tree.File("a.zip", MakeZip({{"INSIDE.COM", ProgramBytes(2000, 31)}}));
    tree.File("sub/x.com", ProgramBytes(2000, 32));
    const std::thread::id walk = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable closed;
    int workerCloses = 0;
    int walkOpens = 0;
    bool examined = true;
    SetFaultHook([&](const char* call) {
      std::unique_lock<std::mutex> lock(mutex);
      if (std::this_thread::get_id() != walk) {
        // The only file a worker opens, reads and closes is SUB's.
        if (std::strcmp(call, "close") == 0) ++workerCloses;
        closed.notify_all();
      } else if (std::strcmp(call, "openat") == 0 && ++walkOpens == 2) {
        if (many != 0)
          examined =
              closed.wait_for(lock, std::chrono::seconds(30), [&] { return workerCloses > 0; });
        c.change(tree);
      }
      return 0;
    });
    runs[many] = RunInProcess({"--jobs", many != 0 ? "8" : "1", "C:"}, tree.Path());
    SetFaultHook(nullptr);
    EXPECT_TRUE(examined) << "no worker read SUB\\X.COM before it changed";
    EXPECT_GE(walkOpens, 2);
    after[many] = Exists(tree / "sub/x.com") ? ReadBytes(tree / "sub/x.com") : "(gone)";
  }
  EXPECT_NE(runs[0].out.find(Crlf("C:\\SUB\n")), std::string::npos) << runs[0].out;
  EXPECT_EQ(runs[1].out, runs[0].out);
  EXPECT_EQ(runs[1].status, runs[0].status);
  EXPECT_EQ(after[1], after[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangesAhead,
    ::testing::Values(ChangeCase{"BecomesInfected",
                                 [](const TempTree& tree) {
                                   tree.File("sub/x.com", InfectedCopy(ProgramBytes(2000, 32)));
                                 }},
                      ChangeCase{"ShrinksBelowTheVirus",
                                 [](const TempTree& tree) {
                                   ASSERT_EQ(::truncate((tree / "sub/x.com").c_str(), 1000), 0);
                                 }},
                      ChangeCase{"IsReplacedByAnInfectedFile",
                                 [](const TempTree& tree) {
                                   tree.File("sub/new", InfectedCopy(ProgramBytes(2000, 33)));
                                   ASSERT_EQ(::rename((tree / "sub/new").c_str(),
                                                      (tree / "sub/x.com").c_str()),
                                             0);
                                 }}),
    [](const ::testing::TestParamInfo<ChangeCase>& param) {
      return std::string(param.param.title);
    });

}  // namespace

// Hostile and strange trees, run through the built klaricom: nothing outside
// the drive is read or changed, and every problem reaches the output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "testing/sample.h"
#include "testing/transcript.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

const std::string NoneInfected = "0 were infected with the `1701 virus'.\n";

// A bind mount that is undone when the test ends.
class Mount {
 public:
  Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags)
      : target_(target),
        mounted_(::mount(source.c_str(), target.c_str(), type, flags, nullptr) == 0) {}
  ~Mount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string target_;
  bool mounted_;
};

TEST(Hostile, DeviceNodesAreNeverOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  TempTree tree;
  ASSERT_EQ(::mknod((tree / "NULL.COM").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((tree / "ZERO.COM").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
  RunResult run = RunBinary({"C:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n0 files found.\n"));
  EXPECT_EQ(run.status, 0);
}

TEST(Hostile, BindMountLoopIsNotEnteredAgain) {
  TempTree tree;
  tree.File("a/x.com", ProgramBytes(2000, 1));
  tree.Directory("a/loop");
  Mount loop(tree.Path(), tree / "a/loop", nullptr, MS_BIND);
  if (!loop.Mounted()) GTEST_SKIP() << "cannot bind-mount here (needs root and mount rights)";
  RunResult run = RunBinary({"C:"}, tree.Path());
  EXPECT_EQ(run.out,
            Crlf(Banner + "C:\\\n" + "C:\\A\n" + Field("X.COM") + Ok + "\n" +
                 "Cannot enter directory C:\\A\\LOOP: it is already on the path being walked.\n" +
                 "1 files found.\n" + NoneInfected));
  EXPECT_EQ(run.status, 2);
}

TEST(Hostile, AnotherFileSystemIsNotEntered) {
  TempTree tree;
  tree.Directory("mnt");
  Mount other("none", tree / "mnt", "tmpfs", 0);
  if (!other.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
  TempTree unused;
  std::FILE* file = std::fopen((tree / "mnt/inside.com").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  RunResult run = RunBinary({"C:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" +
                          "Cannot enter directory C:\\MNT: it is on another file system.\n" +
                          "0 files found.\n"));
  EXPECT_EQ(run.status, 2);
}

// The working directory lies below C's root, but a walk from the root cannot
// reach it: /C says so and checks nothing in its place.
void ExpectUnreachableWorkingDirectory(const RunResult& run, const std::string& why) {
  EXPECT_EQ(run.out, Crlf(Banner +
                          "Cannot check the current directory: the working directory cannot be "
                          "reached (" +
                          why + ").\n\n0 files found.\n"));
  EXPECT_NE(run.err.find("drive C: starts at its root: the working directory cannot be reached "
                         "from it (" +
                         why + ")"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.status, 2);
}

TEST(Hostile, WorkingDirectoryBelowAMountPointIsNotReplacedByTheRoot) {
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 2));
  tree.File("top.com", infected);
  tree.Directory("mnt");
  Mount other("none", tree / "mnt", "tmpfs", 0);
  if (!other.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
  ASSERT_EQ(::mkdir((tree / "mnt/sub").c_str(), 0755), 0);
  RunResult run = RunBinary({"--drive", "C=" + tree.Path(), "/C"}, tree / "mnt/sub");
  ExpectUnreachableWorkingDirectory(run, "it is on another file system");
  EXPECT_EQ(ReadBytes(tree / "top.com"), infected);
}

TEST(Hostile, WorkingDirectoryBelowAnUnlistableOneIsNotReplacedByTheRoot) {
  if (!CanDropPrivileges())
    GTEST_SKIP() << "needs root and setpriv to test as an unprivileged user";
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(3000, 3));
  tree.File("top.com", infected, 0666);
  tree.File("x/sub/low.com", ProgramBytes(2000, 4));
  ::chmod((tree / "x").c_str(), 0711);
  RunResult run = RunBinary({"--drive", "C=" + tree.Path(), "/C"}, tree / "x/sub", true);
  ExpectUnreachableWorkingDirectory(run, "permission denied");
  EXPECT_EQ(ReadBytes(tree / "top.com"), infected);
}

TEST(Hostile, UnreadableDriveRootIsReportedAndTheRestWalked) {
  if (!CanDropPrivileges())
    GTEST_SKIP() << "needs root and setpriv to test as an unprivileged user";
  TempTree tree;
  tree.Directory("locked", 0000);
  tree.File("open/x.com", ProgramBytes(2000, 2));
  RunResult run = RunBinary(
      {"--drive", "A=" + (tree / "locked"), "--drive", "B=" + (tree / "open"), "A:", "B:"},
      tree.Path(), true);
  EXPECT_EQ(run.out,
            Crlf(Banner + "A:\\\n" + "Cannot read directory A:\\: permission denied.\n" + "B:\\\n" +
                 Field("X.COM") + Ok + "\n" + "1 files found.\n" + NoneInfected));
  EXPECT_EQ(run.status, 2);
}

TEST(Hostile, StrangeNamesAreShownWholeAndSafely) {
  TempTree tree;
  std::string longName(251, 'n');
  tree.File(longName + ".com", ProgramBytes(2000, 3));
  tree.File("\xff\xfe.com", ProgramBytes(2000, 4));
  tree.File("new\nline.com", InfectedCopy(ProgramBytes(2000, 5)));
  tree.File("Twin.com", ProgramBytes(2000, 6));
  tree.File("twin.COM", ProgramBytes(2000, 7));
  RunResult run = RunBinary({"/Q", "C:"}, tree.Path());
  std::string longShown(251, 'N');
  std::string expected = Banner + "C:\\\n" + Field("NEW?LINE.COM") + Infected +
                         "  Quarantined as NEW?LINE.VIR\n" + longShown + ".COM  " + Ok +
                         Field("Twin.com") + Ok + Field("twin.COM") + Ok + Field("\xff\xfe.COM") +
                         Ok + "\n" + "5 files found.\n" +
                         "1 were infected with the `1701 virus'.\n1 were quarantined.\n" + Reboot;
  EXPECT_EQ(run.out, Crlf(expected));
  EXPECT_TRUE(Exists(tree / "new\nline.vir"));
}

TEST(Hostile, DeeperThanPathMax) {
  TempTree tree;
  const int depth = 2000;
  int fd = ::open(tree.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  std::string original = ProgramBytes(3000, 8);
  std::string infected = InfectedCopy(original);
  int file = ::openat(fd, "bottom.com", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(file, infected.data(), infected.size()), static_cast<ssize_t>(infected.size()));
  ::close(file);

  RunResult run = RunBinary({"C:"}, tree.Path());
  std::string bottom = "C:";
  for (int level = 0; level < depth; ++level) bottom += "\\D";
  EXPECT_NE(run.out.find(Crlf(bottom + "\n" + Field("BOTTOM.COM") + Infected +
                              Healed(FirstThree(original)))),
            std::string::npos);
  EXPECT_EQ(run.status, 1);

  std::string healed(original.size() + 10, '\0');
  int back = ::openat(fd, "bottom.com", O_RDONLY);
  ssize_t got = ::read(back, healed.data(), healed.size());
  ::close(back);
  ::close(fd);
  ASSERT_GE(got, 0);
  healed.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(healed, original);
}

TEST(Hostile, HugeDirectoryIsListedWholeAndInOrder) {
  TempTree tree;
  const int files = 200000;
  int fd = ::open(tree.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  char name[32];
  // Written in an order the listing must not keep.
  for (int i = files - 1; i >= 0; --i) {
    std::snprintf(name, sizeof name, "f%06d.%s", i, i % 2 ? "com" : "txt");
    int file = ::openat(fd, name, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
  }
  ::close(fd);
  std::string original = ProgramBytes(2500, 9);
  tree.File("f100001.com", InfectedCopy(original));

  RunResult run = RunBinary({"C:"}, tree.Path());
  std::string expected = Banner + "C:\\\n";
  for (int i = 1; i < files; i += 2) {
    std::snprintf(name, sizeof name, "F%06d.COM", i);
    expected += Field(name) + (i == 100001 ? Infected + Healed(FirstThree(original)) : TooSmall);
  }
  expected +=
      "\n100000 files found.\n1 were infected with the `1701 virus'.\n1 were healed.\n" + Reboot;
  EXPECT_TRUE(run.out == Crlf(expected)) << "the transcript differs";
  EXPECT_EQ(ReadBytes(tree / "f100001.com"), original);
}

}  // namespace

// Hostile and strange trees, run through the built klaricom: nothing outside
// the drive is read or changed, and every problem reaches the output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/seam.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/seam.h"
#include "testing/transcript.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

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

// A writer that waits on a FIFO until a reader opens it. It is let go by a
// signal in the end, so that its open tells whether anything else opened the
// FIFO meanwhile: that open succeeds, one only signalled fails.
class WaitingWriter {
 public:
  explicit WaitingWriter(std::string fifo) : fifo_(std::move(fifo)) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the open ends
    ::sigaction(SIGUSR1, &action, &saved_);
    thread_ = std::thread([this] {
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
      released_ = fd >= 0;
      if (fd >= 0) ::close(fd);
      done_ = true;
    });
  }
  ~WaitingWriter() {
    if (thread_.joinable()) Release();
    ::sigaction(SIGUSR1, &saved_, nullptr);
  }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;

  // Waits until the writer is blocked in its open; false if it never is.
  bool Blocked() {
    for (int tries = 0; tries < 20000 && !done_; ++tries) {
      if (tid_ != 0) {
        std::ifstream syscall("/proc/self/task/" + std::to_string(tid_) + "/syscall");
        long number = -1;
        if (syscall >> number && number == SYS_openat) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }
  // Ends the wait; whether a reader had let the writer go before.
  bool Release() {
    while (!done_) {
      ::pthread_kill(thread_.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
    return released_;
  }

 private:
  std::string fifo_;
  struct sigaction saved_ {};
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> released_{false};
  std::atomic<bool> done_{false};
};

// Fails the test, rather than let it hang, if it has not ended in time: what
// waits on the FIFO is then let go.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> free) {
    thread_ = std::thread([this, free = std::move(free)] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!ended_.wait_for(lock, std::chrono::seconds(60), [this] { return over_; })) {
        ADD_FAILURE() << "the run hung on the FIFO";
        free();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool over_ = false;
  std::thread thread_;
};

struct FifoCase {
  const char* title;
  const char* jobs;
  const char* victim;  // the entry that becomes a FIFO
  int nth;             // at this open
  const char* line;    // a line the output holds, or null where it may vary
  int status;          // or -1 where it may vary
};

void PrintTo(const FifoCase& c, std::ostream* out) {
  *out << c.title;
}

class FifoSwaps : public ::testing::TestWithParam<FifoCase> {};

// A FIFO put in a file's place between the search and the open is never
// opened: a writer waiting on it stays waiting, and nothing blocks.
TEST_P(FifoSwaps, AreNeverOpened) {
  const FifoCase& c = GetParam();
  TempTree tree;
  std::string program = ProgramBytes(3000, 21);
  std::string archive = MakeZip({{"INNER.COM", InfectedCopy(program)}});
  std::string victim = c.victim;
  if (victim == "game.com") {
    tree.File(victim, InfectedCopy(program));
  } else {
    tree.File(victim, archive);
  }
  std::string fifo = tree / victim;
  std::unique_ptr<WaitingWriter> writer;
  bool blocked = false;
  RunResult run;
  {
    Watchdog watchdog([&] {
      int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    {
      Seam seam("openat", c.nth, [&] {
        ::unlink(fifo.c_str());
        if (::mkfifo(fifo.c_str(), 0666) == 0) {
          writer = std::make_unique<WaitingWriter>(fifo);
          blocked = writer->Blocked();
        }
        return 0;
      });
      run = RunInProcess({"--jobs", c.jobs, "C:"}, tree.Path());
    }
    ASSERT_TRUE(writer) << "the FIFO was never swapped in";
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(writer->Release()) << "the FIFO was opened";
  }
  if (c.line != nullptr) {
    EXPECT_NE(run.out.find(Crlf(c.line)), std::string::npos) << run.out;
  }
  if (c.status >= 0) {
    EXPECT_EQ(run.status, c.status) << run.out;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Opens, FifoSwaps,
    ::testing::Values(
        FifoCase{"TheCheck", "1", "game.com", 1,
                 "GAME.COM  has changed since it was listed, so it was not checked.\n", 2},
        // The FIFO comes between the worker's look and its open; the walk
        // may find it passed over or changed, as its own look finds it.
        FifoCase{"TheReadAhead", "8", "game.com", 1, nullptr, -1},
        FifoCase{"TheHeal", "1", "game.com", 2,
                 "GAME.COM  <--- A `1701 VIRUS'.  Not healed: the file was replaced while it was "
                 "being opened.\n",
                 2},
        // An archive on the drive is opened when its directory is listed.
        FifoCase{"AnArchive", "1", "sub/a.zip", 1, "C:\\SUB\n0 files found.\n", 0}),
    [](const ::testing::TestParamInfo<FifoCase>& param) { return std::string(param.param.title); });

// What an interrupted rewrite of an archive left beside it is removed when
// the walk enters the archive; a FIFO put in its place after the listing
// found it is not opened.
TEST(Hostile, AFifoInPlaceOfALeftoverIsNeverOpened) {
  TempTree tree;
  pid_t gone = ::fork();  // the writer that left it, gone now
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  std::string archive = MakeZip({{"INNER.COM", ProgramBytes(2000, 22)}});
  std::string leftover = tree / (".a.zip.klaricom-" + std::to_string(gone) + "-0");
  tree.File("a.zip", archive);
  tree.File(leftover.substr(tree.Path().size() + 1), archive);
  std::unique_ptr<WaitingWriter> writer;
  bool blocked = false;
  RunResult run;
  {
    Watchdog watchdog([&] {
      int fd = ::open(leftover.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    int opens = 0;
    SetFaultHook([&](const char* call) {
      if (std::string(call) != "openat") return 0;
      ++opens;
      // The first probe of the archive, as the root is listed: a new entry
      // has the root listed again, and the leftover is found there again.
      if (opens == 1) tree.File("other.txt", "");
      if (opens == 2) {
        ::unlink(leftover.c_str());
        if (::mkfifo(leftover.c_str(), 0666) == 0) {
          writer = std::make_unique<WaitingWriter>(leftover);
          blocked = writer->Blocked();
        }
      }
      return 0;
    });
    run = RunInProcess({"--jobs", "1", "C:"}, tree.Path());
    SetFaultHook(nullptr);
    ASSERT_TRUE(writer) << "the FIFO was never swapped in";
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(writer->Release()) << "the FIFO was opened";
  }
  EXPECT_NE(run.out.find(Crlf("C:\\A.ZIP\n" + Field("INNER.COM") + Ok)), std::string::npos)
      << run.out;
  struct stat st {};
  ASSERT_EQ(::lstat(leftover.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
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

// The progress line on a terminal: shown on standard error, rewritten in
// place, erased at the end, and never a byte of standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/snapshot.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

struct Captured {
  std::string out, err;
  int status = -1;
};

// Runs the built klaricom with standard error a terminal of the given width
// (or, with width 0, a pipe) and standard output a small pipe read slowly,
// so that the run lasts long enough for its status line to be redrawn.
Captured RunWithSlowOutput(std::vector<std::string> words, const std::string& cwd,
                           unsigned short width) {
  int outPipe[2], errMaster = -1, errSlave = -1;
  EXPECT_EQ(::pipe(outPipe), 0);
  ::fcntl(outPipe[0], F_SETPIPE_SZ, 4096);
  if (width > 0) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = width;
    EXPECT_EQ(::openpty(&errMaster, &errSlave, nullptr, nullptr, &size), 0);
  } else {
    int errPipe[2];
    EXPECT_EQ(::pipe(errPipe), 0);
    errMaster = errPipe[0];
    errSlave = errPipe[1];
  }
  words.insert(words.begin(), KLARICOM_BINARY);
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (width > 0) ::ioctl(errSlave, TIOCSCTTY, 0);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errSlave, 2);
    for (int fd : {in, outPipe[0], outPipe[1], errMaster, errSlave})
      if (fd > 2) ::close(fd);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errSlave);
  Captured run;
  bool outOpen = true, errOpen = true;
  char buffer[4096];
  while (outOpen || errOpen) {
    pollfd wait[2] = {{outPipe[0], POLLIN, 0}, {errMaster, POLLIN, 0}};
    if (::poll(wait, 2, 20000) <= 0) break;  // a run that hangs fails, not the suite
    if (outOpen && (wait[0].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t got = ::read(outPipe[0], buffer, sizeof buffer);
      if (got > 0)
        run.out.append(buffer, static_cast<std::size_t>(got));
      else
        outOpen = false;
      ::usleep(15000);
    }
    if (errOpen && (wait[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // A terminal's master reads EIO once the last slave is closed.
      ssize_t got = ::read(errMaster, buffer, sizeof buffer);
      if (got > 0)
        run.err.append(buffer, static_cast<std::size_t>(got));
      else
        errOpen = false;
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(outPipe[0]);
  ::close(errMaster);
  return run;
}

class ProgressLine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int d = 0; d < 30; ++d) {
      for (int f = 0; f < 100; ++f) {
        std::string program = ProgramBytes(1800 + f, static_cast<std::uint32_t>(d * 100 + f));
        tree_.File(
            "deep/down/in/the/tree/d" + std::to_string(d) + "/p" + std::to_string(f) + ".com",
            f == 7 ? InfectedCopy(program) : program);
      }
    }
    made_ = Contents(tree_ / "deep");
  }
  // Every run here only reports.
  void TearDown() override { EXPECT_TRUE(Contents(tree_ / "deep") == made_); }
  std::vector<std::string> Words(const char* option) const {
    return {option, "--report-only", "--drive", "D=" + (tree_ / "deep"), "D:"};
  }
  TempTree tree_;
  std::map<std::string, std::string> made_;
};

TEST_F(ProgressLine, IsRewrittenInPlaceOnATerminalAndErasedAtTheEnd) {
  Captured plain = RunWithSlowOutput(Words("--no-progress"), tree_.Path(), 80);
  Captured shown = RunWithSlowOutput(Words("--jobs=1"), tree_.Path(), 80);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(shown.out, plain.out);
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(plain.status, 1);
  // Several drawings of the line, each from the start of the line.
  std::size_t drawings = 0;
  for (std::size_t at = shown.err.find("\rklaricom: "); at != std::string::npos;
       at = shown.err.find("\rklaricom: ", at + 1))
    ++drawings;
  EXPECT_GE(drawings, 2u) << shown.err;
  EXPECT_EQ(shown.err.find('\n'), std::string::npos);
  EXPECT_NE(shown.err.find(" files, "), std::string::npos);
  EXPECT_NE(shown.err.find(" infected, "), std::string::npos);
  // The path being walked, cut at its start to fit.
  EXPECT_NE(shown.err.find("\\TREE\\D"), std::string::npos);
  EXPECT_NE(shown.err.find("..."), std::string::npos) << shown.err;
  EXPECT_EQ(shown.err.find("D:\\DOWN"), std::string::npos) << "a path that does not fit is cut";
  // Never wider than the terminal less its last column.
  std::size_t start = 0;
  for (std::size_t cr; (cr = shown.err.find('\r', start)) != std::string::npos; start = cr + 1)
    EXPECT_LE(cr - start, 79u);
  // Erased at the end: the last thing written blanks the line and returns.
  ASSERT_GE(shown.err.size(), 3u);
  EXPECT_EQ(shown.err.back(), '\r');
  std::size_t blank = shown.err.rfind('\r', shown.err.size() - 2);
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(shown.err.substr(blank + 1, shown.err.size() - blank - 2).find_first_not_of(' '),
            std::string::npos);
}

TEST_F(ProgressLine, GoesWhereAskedAndNowhereElse) {
  // Standard error a pipe: nothing, unless --progress asks for it.
  Captured piped = RunWithSlowOutput(Words("--jobs=1"), tree_.Path(), 0);
  EXPECT_EQ(piped.err, "");
  Captured asked = RunWithSlowOutput(Words("--progress"), tree_.Path(), 0);
  EXPECT_NE(asked.err.find("\rklaricom: "), std::string::npos);
  EXPECT_EQ(asked.out, piped.out);
  EXPECT_EQ(asked.out.find("klaricom: "), std::string::npos);
}

}  // namespace

namespace {

TEST_F(ProgressLine, NeverComesBetweenTheLinesOfALogOnStandardError) {
  // Standard error a file, as with 2>run.json: jq reads every line of it.
  TempTree logs;
  for (const char* asked : {"--progress", "--jobs=1"}) {
    std::vector<std::string> words = Words(asked);
    words.insert(words.begin(), {"--log", "-"});
    Captured run = RunWithSlowOutput(words, tree_.Path(), 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << asked;
    logs.File("run.json", run.err);
    std::string log = logs / "run.json";
    EXPECT_EQ(Capture("jq -c 'select(.totals) | .totals.files' " + log + " 2>&1"), "3000\n");
    EXPECT_EQ(Capture("jq -s 'length' " + log + " 2>&1"), "3001\n");
  }
}

}  // namespace

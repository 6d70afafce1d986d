/*
 * Builds throwaway directory trees for tests and runs the program under test over them as a child
 * process. The RunBinary functions differ only in the Spawning they fill in; Spawn then forks,
 * redirects the standard descriptors, executes the program, waits through Reap and reads the
 * captured output back. Captures go to a TempTree of the run's own, outside the tree under test,
 * so they never show up among the files the program walks. Each run is over, and its child reaped,
 * before the call returns.
 */
#include "testing/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Relative to descriptors, so that trees deeper than PATH_MAX go too.
void RemoveBelow(int dirfd) {
  // A second descriptor for the same directory, because closedir closes the one given to
  // fdopendir, while dirfd stays the caller's to use and close.
  int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
  if (dir == nullptr) return;
  // Names are gathered before anything is removed, so entries do not vanish under readdir, and the
  // stream is closed before the recursion opens more descriptors.
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    // Not following links matters here: a symlink to a directory is unlinked as a link, and what
    // it points to stays untouched.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A test may have left the directory with mode 0; without owner permissions an ordinary user
    // could neither list nor empty it.
    if (S_ISDIR(st.st_mode)) {
      ::fchmodat(dirfd, name.c_str(), 0700, 0);
      int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        RemoveBelow(child);
        ::close(child);
      }
      ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirfd, name.c_str(), 0);
    }
  }
}

// Failed calls are not reported: whatever cannot be removed stays behind.
void RemoveAll(const std::string& path) {
  ::chmod(path.c_str(), 0700);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    RemoveBelow(fd);
    ::close(fd);
  }
  ::rmdir(path.c_str());
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

TempTree::TempTree() {
  // mkdtemp overwrites the X's in this very string, so afterwards pattern is the path of the new
  // directory.
  std::string pattern = (fs::temp_directory_path() / "klaricom-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Readable by the unprivileged user that some tests run as.
  ::chmod(pattern.c_str(), 0755);
  path_ = pattern;
}

TempTree::~TempTree() {
  RemoveAll(path_);
}

void TempTree::Directory(const std::string& relative, unsigned mode) const {
  // Missing parents are made too, with default modes; only the last level gets mode, through a
  // chmod that the umask does not narrow.
  fs::create_directories(*this / relative);
  ::chmod((*this / relative).c_str(), mode);
}

void TempTree::File(const std::string& relative, const std::string& bytes, unsigned mode) const {
  fs::path path = *this / relative;
  fs::create_directories(path.parent_path());
  {
    // The inner block closes the stream, which flushes it, before the mode is set; a new file can
    // thus be given a read-only mode and still be filled.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadBytes(const std::string& path) {
  return Slurp(path);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a dangling symlink exists too.
  return ::lstat(path.c_str(), &st) == 0;
}

bool CanDropPrivileges() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

namespace {

enum class Output { File, ClosedPipe, StuckPipe };

struct Spawning {
  bool unprivileged = false;
  Output output = Output::File;
  std::vector<int> closed;             // standard descriptors the program starts without
  int signal = 0;                      // sent once a stuck pipe is full
  const std::string* input = nullptr;  // standard input, else /dev/null
};

// The longest any single run of the binary may take in a test.
constexpr int RunLimitSeconds = 120;

// Waits for the child, at most limit seconds; then kills it.
int Reap(pid_t child, int limitSeconds) {
  // The naps double from 200 microseconds to 6400 and then stay at 10000, so a long run is polled
  // about a hundred times a second. A run killed at the limit yields the status of a SIGKILL.
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  // Short naps first: most runs end within milliseconds.
  for (useconds_t nap = 200; std::chrono::steady_clock::now() < deadline;
       nap = std::min<useconds_t>(nap * 2, 10000)) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    ::usleep(nap);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return status;
}

RunResult Spawn(const std::vector<std::string>& words, const std::string& cwd,
                const Spawning& how) {
  TempTree capture;
  std::string outPath = capture / "out";
  std::string errPath = capture / "err";
  std::string inPath = "/dev/null";
  if (how.input != nullptr) {
    capture.File("in", *how.input);
    inPath = capture / "in";
  }
  std::vector<std::string> command;
  if (how.unprivileged) {
    // setpriv replaces itself with the program, so the process id, and with it signals and exit
    // status, are the program's own.
    command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  command.push_back(KLARICOM_BINARY);
  command.insert(command.end(), words.begin(), words.end());
  int pipeEnds[2] = {-1, -1};
  bool piped = how.output != Output::File;
  // The result then keeps its default status of -1, which no finished run has.
  if (piped && ::pipe(pipeEnds) != 0) return {};
  // Closed before the fork, so the child inherits no read end and the program's writes find a pipe
  // without a reader.
  if (how.output == Output::ClosedPipe) ::close(pipeEnds[0]);
  pid_t child = ::fork();
  if (child == 0) {
    // Opened before setpriv drops the user, so an unprivileged program can still write to captures
    // in a directory it has no write access to.
    int out = piped ? pipeEnds[1] : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int in = ::open(inPath.c_str(), O_RDONLY);
    // A failed setup shows up as status 127, as a failed execv does. _exit keeps the copied
    // process from flushing the parent's buffered output a second time.
    if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // The program as a shell would start it: default signal actions, none blocked.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd : {in, out, err, pipeEnds[0]}) {
      if (fd > 2) ::close(fd);
    }
    // Must follow the dup2 calls, which would otherwise fill these numbers again.
    for (int fd : how.closed) ::close(fd);
    // The pointers lead into command's strings, so command must not change between here and execv.
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (piped) ::close(pipeEnds[1]);
  int status = 0;
  if (how.output == Output::StuckPipe) {
    // Nobody reads: once the pipe fills up the program blocks in a write,
    // and what is queued stops growing.
    for (int waited = 0, queued = -1, still = 0; waited < 1000 && still < 20; ++waited) {
      int now = 0;
      if (::ioctl(pipeEnds[0], FIONREAD, &now) != 0) break;
      // Twenty equal, nonzero readings in a row, about 200 ms, count as full. Readings of 0, 0,
      // 65536, 65536 give still as 0, 0, 0, 1: an empty pipe never counts, as the program may
      // still be starting. The loop gives up after 1000 naps, about 10 seconds.
      still = now > 0 && now == queued ? still + 1 : 0;
      queued = now;
      ::usleep(10000);
    }
    ::usleep(100000);
    ::kill(child, how.signal);
    // The read end stays open until the child is gone, so the blocked write is ended by the signal
    // and not by a vanished reader.
    status = Reap(child, 20);
    ::close(pipeEnds[0]);
  } else {
    if (how.output == Output::ClosedPipe) ::close(pipeEnds[0]);
    // A run that hangs is killed and fails its test, rather than the suite waiting.
    status = Reap(child, RunLimitSeconds);
  }
  RunResult run;
  // As shells report it: an exit status of 2 stays 2, and a death by SIGKILL, signal 9, becomes
  // 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // With a pipe as standard output this file was never created, so out is empty.
  run.out = Slurp(outPath);
  run.err = Slurp(errPath);
  return run;
}

}  // namespace

RunResult RunBinary(const std::vector<std::string>& words, const std::string& cwd,
                    bool unprivileged) {
  Spawning how;
  how.unprivileged = unprivileged;
  return Spawn(words, cwd, how);
}

RunResult RunBinaryWithInput(const std::vector<std::string>& words, const std::string& cwd,
                             const std::string& input) {
  Spawning how;
  how.input = &input;
  return Spawn(words, cwd, how);
}

RunResult RunBinaryIntoClosedPipe(const std::vector<std::string>& words, const std::string& cwd) {
  Spawning how;
  how.output = Output::ClosedPipe;
  return Spawn(words, cwd, how);
}

RunResult RunBinaryWithClosed(const std::vector<std::string>& words, const std::string& cwd,
                              const std::vector<int>& closed) {
  Spawning how;
  how.closed = closed;
  return Spawn(words, cwd, how);
}

RunResult RunBinaryIntoStuckPipe(const std::vector<std::string>& words, const std::string& cwd,
                                 int signal) {
  Spawning how;
  how.output = Output::StuckPipe;
  how.signal = signal;
  return Spawn(words, cwd, how);
}

std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Every line feed gains a carriage return, even one that has it already: "a\r\n" becomes
    // "a\r\r\n", so text is to be passed with bare line feeds.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace testing_support

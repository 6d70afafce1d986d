// Standard output through one buffer, and lines on standard error.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/names.h"
#include "platform/base/progress.h"
#include "platform/setup/setup.h"

namespace {

std::string Pending;
// Where in Pending what is held begins; npos when nothing is held.
std::size_t HeldFrom = std::string::npos;
bool Deferred = false;  // see DeferOutput
bool Broken = false;

// Once a stop is requested, standard output and standard error each get this
// long in all to drain: a reader that has stopped reading must not keep the
// run from ending.
constexpr auto DrainTime = std::chrono::milliseconds(400);

// After a stop request, waits until fd takes a small write without blocking.
// False once the time to drain is spent.
using Clock = std::chrono::steady_clock;
Clock::time_point Deadlines[3]{};  // standard output's and standard error's, once a stop came

bool WritableBeforeDeadline(int fd) {
  Clock::time_point& deadline = Deadlines[fd == 1 ? 1 : 2];
  if (deadline == Clock::time_point{}) deadline = Clock::now() + DrainTime;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd, POLLOUT, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready > 0) return (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool WriteAll(int fd, const char* bytes, std::size_t count) {
  // A closed output is noticed at the failed write, not by dying mid-heal.
  static bool ignoring = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignoring;
  while (count > 0) {
    std::size_t part = count;
    if (StopRequested()) {
      // A pipe that polls writable takes PIPE_BUF bytes without blocking.
      if (!WritableBeforeDeadline(fd)) return false;
      part = std::min<std::size_t>(part, PIPE_BUF);
    }
    ssize_t put = ::write(fd, bytes, part);
    if (put < 0) {
      // The signal that asked for the stop ends a write that blocks.
      if (errno == EINTR) continue;
      return false;
    }
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

int Terminal = -1;  // unknown until the first line

// A terminal shows each line as it comes; anything else gets whole blocks.
void FlushWhenDue() {
  if (Deferred) return;
  if (Terminal < 0) Terminal = ::isatty(1) ? 1 : 0;
  if (Pending.size() >= 16384 || (Terminal == 1 && !Pending.empty() && Pending.back() == '\n'))
    FlushOutput();
}

void Pad(std::string& out, std::size_t width, std::size_t length) {
  if (length < width) out.append(width - length, ' ');
}

}  // namespace

void PrintText(const char* format, ...) {
  std::va_list values;
  va_start(values, format);
  std::string& out = Pending;
  for (const char* f = format; *f != 0; ++f) {
    if (*f == '\n') {
      out += "\r\n";
      continue;
    }
    if (*f != '%') {
      out += *f;
      continue;
    }
    ++f;
    bool zeros = *f == '0';
    std::size_t width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + static_cast<std::size_t>(*f++ - '0');
    char text[16];
    switch (*f) {
      case 's': {
        std::string shown = host::PrintableText(va_arg(values, const char*));
        Pad(out, width, shown.size());
        out += shown;
        break;
      }
      case 'u': {
        int length = std::snprintf(text, sizeof text, "%u", va_arg(values, unsigned));
        Pad(out, width, static_cast<std::size_t>(length));
        out += text;
        break;
      }
      case 'x': {
        int length = std::snprintf(text, sizeof text, "%x", va_arg(values, unsigned) & 0xFFu);
        if (static_cast<std::size_t>(length) < width) out.append(width - length, zeros ? '0' : ' ');
        out += text;
        break;
      }
      case '%':
        out += '%';
        break;
      default:
        return va_end(values);
    }
  }
  va_end(values);
  if (HeldFrom == std::string::npos) FlushWhenDue();
}

std::string PrintableText(const std::string& text) {
  return host::PrintableText(text);
}

void HoldOutput() {
  HeldFrom = Pending.size();
}

void KeepHeldOutput() {
  if (HeldFrom == std::string::npos) return;
  HeldFrom = std::string::npos;
  FlushWhenDue();
}

void DeferOutput(bool deferred) {
  Deferred = deferred;
  if (!deferred && HeldFrom == std::string::npos) FlushWhenDue();
}

void DropHeldOutput() {
  if (HeldFrom == std::string::npos) return;
  Pending.resize(HeldFrom);
  HeldFrom = std::string::npos;
}

int FlushOutput() {
  // Where standard output shares the terminal, its lines go below no status line.
  if (Terminal == 1 && !Pending.empty()) host::EraseProgress();
  if (!Broken && !Pending.empty() && !WriteAll(1, Pending.data(), Pending.size())) Broken = true;
  Pending.clear();
  HeldFrom = std::string::npos;
  return Broken ? -1 : 0;
}

namespace {
// Standard error was closed at the start: what goes there reaches nobody.
bool ErrorClosed = false;
}  // namespace

void GuardStandardStreams() {
  // A run starts with its output whole, whatever an earlier run in this
  // process met.
  ErrorClosed = false;
  Pending.clear();
  HeldFrom = std::string::npos;
  Broken = false;
  Terminal = -1;
  for (Clock::time_point& deadline : Deadlines) deadline = Clock::time_point{};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 2) ErrorClosed = true;
    // The lowest free descriptor is this one, so nothing that the run opens
    // later can take its place and receive its output.
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
    // Output that nobody can see has failed: no remedy may start.
    if (fd == 1) Broken = true;
  }
}

namespace {
int Log = -1;
}  // namespace

int OpenLog(const char* path, bool append) {
  if (std::string(path) == "-") {
    if (ErrorClosed) {
      host::SetError(ErrorNotAllowed, "standard error is closed");
      return -1;
    }
    Log = 2;
    return 0;
  }
  // Without waiting: a FIFO that nobody reads would hold the run forever.
  Log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (Log < 0) {
    if (errno == ENXIO)
      host::SetError(ErrorNotAllowed, "it is a FIFO that no process reads");
    else
      host::SetSystemError(errno);
    return -1;
  }
  // A log already written is kept, unless the run is to add to it.
  struct stat st {};
  bool looked = ::fstat(Log, &st) == 0;
  if (!looked || (!append && S_ISREG(st.st_mode) && st.st_size > 0)) {
    if (looked)
      host::SetError(ErrorFileExists,
                     "it holds something already, which is kept (--log-append "
                     "adds to it)");
    else
      host::SetSystemError(errno);
    ::close(Log);
    Log = -1;
    return -1;
  }
  // Then each line is written whole, however slowly a reader takes it.
  int flags = ::fcntl(Log, F_GETFL);
  if (flags == -1 || ::fcntl(Log, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    host::SetSystemError(errno);
    ::close(Log);
    Log = -1;
    return -1;
  }
  return 0;
}

int WriteLog(const std::string& line) {
  if (Log == 2) host::EraseProgress();
  std::string text = line + "\n";
  if (Log < 0 || !WriteAll(Log, text.data(), text.size())) {
    host::SetSystemError(Log < 0 ? EBADF : errno);
    return -1;
  }
  return 0;
}

std::string UtcTimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(now.tv_nsec / 1000000 % 1000));
  return std::string(text, length) + millis;
}

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool OutputFailed() {
  return Broken;
}

void PrintError(const std::string& line) {
  host::EraseProgress();
  std::string text = host::PrintableText(line) + "\n";
  WriteAll(2, text.data(), text.size());
}

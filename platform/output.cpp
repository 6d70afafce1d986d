// Standard output through one buffer, and lines on standard error.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/host.h"

namespace {

// Text that PrintText has formatted and FlushOutput has not yet handed to descriptor 1.
std::string Pending;
// Once set it stays set: later flushes drop their text unwritten and return -1.
bool Broken = false;
int Terminal = -1;  // unknown until the first line

bool WriteAll(int fd, const char* bytes, std::size_t count) {
  // A closed output is noticed at the failed write, not by dying mid-heal.
  static bool ignoring = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)ignoring;
  while (count > 0) {
    // A write may take only part: if 4 of 10 bytes go out, the next pass sends the other 6. An
    // interrupted one is retried from the same place.
    ssize_t put = ::write(fd, bytes, count);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

// Called before the text is appended, so it aligns to the right; longer text is never cut.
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
    // The zero is only noted here; the digit loop still reads it. "%02x" with 5 gives width 2 and
    // "05".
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
        // Only the low byte is shown: 0x1FF prints as "ff".
        int length = std::snprintf(text, sizeof text, "%x", va_arg(values, unsigned) & 0xFFu);
        if (static_cast<std::size_t>(length) < width) out.append(width - length, zeros ? '0' : ' ');
        out += text;
        break;
      }
      case '%':
        out += '%';
        break;
      default:
        // This also catches a format that ends in '%', before the loop could step past its
        // terminating zero.
        return va_end(values);
    }
  }
  va_end(values);
  if (Terminal < 0) Terminal = ::isatty(1) ? 1 : 0;
  // A terminal shows each line as it comes; anything else gets whole blocks.
  if (Pending.size() >= 16384 || (Terminal == 1 && !Pending.empty() && Pending.back() == '\n'))
    FlushOutput();
}

int FlushOutput() {
  if (!Broken && !Pending.empty() && !WriteAll(1, Pending.data(), Pending.size())) Broken = true;
  Pending.clear();
  return Broken ? -1 : 0;
}

bool OutputFailed() {
  return Broken;
}

// This bypasses Pending, so the line can appear before earlier output that is still buffered.
void PrintError(const std::string& line) {
  std::string text = host::PrintableText(line) + "\n";
  WriteAll(2, text.data(), text.size());
}

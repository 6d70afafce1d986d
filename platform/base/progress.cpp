// The progress line: one status line on standard error, rewritten in place
// while the walk goes on, and erased before anything else is written there.
#include "platform/base/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/base/names.h"
#include "platform/setup/setup.h"

namespace {

using Clock = std::chrono::steady_clock;

// A line appears after the run's first quarter second, then at most ten times
// a second.
constexpr auto FirstAfter = std::chrono::milliseconds(250);
constexpr auto Every = std::chrono::milliseconds(100);

bool On = false;
Clock::time_point Next;
std::size_t Shown = 0;  // the length of the line on the screen, 0 for none
std::uint64_t Files = 0, Directories = 0, Containers = 0;
host::CurrentPlace Place = nullptr;

void Put(const std::string& text) {
  const char* bytes = text.data();
  std::size_t count = text.size();
  while (count > 0) {
    ssize_t put = ::write(2, bytes, count);
    if (put <= 0) return;  // a status line is never worth a retry
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
}

std::size_t Width() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void Draw(std::uint32_t infected) {
  std::string line = "klaricom: " + std::to_string(Files) + " files, " + std::to_string(infected) +
                     " infected, " + std::to_string(Directories) + " dirs, " +
                     std::to_string(Containers) + " archives/images";
  std::string path;
  if (Place != nullptr && Place(path)) {
    // The last column stays free, so that no terminal wraps the line.
    std::size_t room = Width() - 1;
    path = host::PrintableText(path);
    if (line.size() + 2 + path.size() > room) {
      std::size_t keep = room > line.size() + 5 ? room - line.size() - 5 : 0;
      path = keep > 0 ? "..." + path.substr(path.size() - std::min(keep, path.size())) : "";
    }
    if (!path.empty()) line += "  " + path;
    if (line.size() > room) line.resize(room);
  }
  std::string text(1, '\r');
  text += line;
  if (line.size() < Shown) {
    text.append(Shown - line.size(), ' ');
    text += '\r';
    text += line;
  }
  Put(text);
  Shown = line.size();
}

}  // namespace

namespace host {

void ShowPlaceBy(CurrentPlace place) {
  Place = place;
}

void NoteEntered(bool container) {
  ++Directories;
  if (container) ++Containers;
}

void EraseProgress() {
  if (Shown == 0) return;
  std::string blank(1, '\r');
  blank.append(Shown, ' ');
  blank += '\r';
  Put(blank);
  Shown = 0;
}

}  // namespace host

void SetProgress(int mode) {
  On = mode > 0 || (mode < 0 && ::isatty(2) == 1);
  Next = Clock::now() + FirstAfter;
  Shown = 0;
  Files = Directories = Containers = 0;
}

void ShowProgress(bool examinedFile, std::uint32_t infected) {
  if (!On) return;
  if (examinedFile) ++Files;
  Clock::time_point now = Clock::now();
  if (now < Next) return;
  Next = now + Every;
  Draw(infected);
}

void EndProgress() {
  host::EraseProgress();
  On = false;
}

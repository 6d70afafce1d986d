// What the walk has confirmed of its path's places, so that a check before a
// change looks again only below the deepest level that provably has not
// moved since.
//
// A path of up to PlacesLookedAtWhole levels is looked at whole before every
// change, with no watcher at all: a look is one stat of a name in the level
// above, where the watcher costs calls at every change, a watch for each new
// level, and a wait of some 20 ms when it closes, while the kernel lets its
// watches go. On a deeper path every level is watched, as a watch is set once
// where a look is paid at every change; and held levels stay held through a
// shallow stretch, their events waiting on the watcher until it is deep again.
//
// A level is held when a watch on its own moves was set before the look
// that found it still in the level above: any rename, exchange or removal of
// it since (a symlink cannot take its place without one) is then an event
// waiting on the watcher. Every level from the first one whose event waits,
// and every level below the held ones, is looked at again. A change of the
// mount table (something mounted over a level raises no event) ends the
// watching for the run: every level is then looked at before every change.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/base/errors.h"
#include "platform/services/services.h"

using namespace host;

namespace {

struct Held {
  std::uint64_t serial;  // the level's visit
  int watch;
};

int Watcher = -1;
int Mounts = -1;         // the mount table, which polls as changed once anything is mounted
bool Unwatched = false;  // no watching for the rest of this run
int HeldDrive = -1;
std::vector<Held> HeldLevels;  // the levels below the root, from the top

void Forget(std::size_t from) {
  for (std::size_t i = from; i < HeldLevels.size(); ++i)
    ::inotify_rm_watch(Watcher, HeldLevels[i].watch);
  if (from < HeldLevels.size()) HeldLevels.resize(from);
}

void StopWatching(bool forGood) {
  HeldLevels.clear();
  if (Watcher >= 0) ::close(Watcher);
  if (Mounts >= 0) ::close(Mounts);
  Watcher = Mounts = -1;
  HeldDrive = -1;
  Unwatched = forGood;
}

bool Watching() {
  if (Unwatched) return false;
  if (Watcher < 0) {
    Watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    Mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (Watcher < 0 || Mounts < 0) {
      StopWatching(true);
      return false;
    }
  }
  pollfd mounts{Mounts, POLLPRI, 0};
  if (::poll(&mounts, 1, 0) != 0) {
    StopWatching(true);
    return false;
  }
  return true;
}

// Forgets every level from the first one that a waiting event names.
void TakeEvents() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t got = ::read(Watcher, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      Forget(0);
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) Forget(0);
      for (std::size_t i = 0; i < HeldLevels.size(); ++i) {
        if (HeldLevels[i].watch == event->wd) Forget(i);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

namespace host {

bool PlacesHold(int drive, const std::vector<Level>& levels) {
  bool watching = levels.size() > PlacesLookedAtWhole + 1 && Watching();
  if (watching && drive != HeldDrive) {
    Forget(0);
    HeldDrive = drive;
  }
  if (watching) TakeEvents();
  std::size_t known = 0;
  while (watching && known < HeldLevels.size() && known + 1 < levels.size() &&
         HeldLevels[known].serial == levels[known + 1].serial) {
    ++known;
  }
  if (watching) Forget(known);
  for (std::size_t i = known + 1; i < levels.size(); ++i) {
    // The watch before the look, so that a move just after the look waits.
    int watch = watching && HeldLevels.size() + 1 == i ? levels[i].dir->WatchMoves(Watcher) : -1;
    if (!levels[i].dir->StillIn(*levels[i - 1].dir)) {
      if (watch >= 0) ::inotify_rm_watch(Watcher, watch);
      SetError(ErrorChanged, "its directory has moved since the walk entered it");
      return false;
    }
    if (watch >= 0) HeldLevels.push_back(Held{levels[i].serial, watch});
  }
  return true;
}

void StopPlaces() {
  StopWatching(false);
}

}  // namespace host

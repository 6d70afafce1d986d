// Signals that end the run wait until the file being changed is finished.
#include "platform/base/signals.h"

#include <atomic>
#include <csignal>

namespace {

// Set by the handler, read by the walk and by the threads that read ahead of
// it: lock-free, so that the handler may set it safely on any thread.
std::atomic<bool> Stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void NoteStop(int) {
  Stop.store(true, std::memory_order_relaxed);
}

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

namespace host {
void StartSignals() {
  Stop.store(false, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a blocked read ends, and the walk stops
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}
}  // namespace host

void HoldSignals() {
  sigset_t set = EndingSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseSignals() {
  sigset_t set = EndingSignals();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool StopRequested() {
  return Stop.load(std::memory_order_relaxed);
}

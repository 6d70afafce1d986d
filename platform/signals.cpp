// Signals that end the run wait until the file being changed is finished.
#include <csignal>

#include "platform/host.h"

namespace {

volatile std::sig_atomic_t Stop = 0;

void NoteStop(int) {
  Stop = 1;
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
  Stop = 0;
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
  return Stop != 0;
}

// The signals that ask a run to stop.
#pragma once

namespace host {

// Catches the signals that stop a run, for the run now starting.
void StartSignals();

}  // namespace host

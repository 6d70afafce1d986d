// How the platform's insides report a failure: the error that the DOS
// services hand back, and the tests' seam that may fail any named call.
#pragma once

#include <string>

#include "platform/dos.h"

namespace host {

void SetError(DosErrorCode code, std::string text);
// Sets the error from errno, as the words for what failed.
void SetSystemError(int error);

// The tests' hook: 0 lets the named call run, else the errno it fails with.
int Fault(const char* call);
// Runs the hook for a call; true, with the error set, if it fails.
bool Injected(const char* call);

}  // namespace host

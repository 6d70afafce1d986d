// How the platform's insides report a failure: the error that the DOS
// services hand back, and the tests' seam that may fail any named call.
#pragma once

#include <string>

#include "platform/dos.h"

namespace host {

// A failure as its parts: its code, what failed (the thing at fault and how,
// "the volume is damaged", or what could not be done, "the image cannot be
// written here"), and why. The kinds set the parts; the words are made from
// them once, where they are asked for: "what: why", or why alone.
struct Failure {
  DosErrorCode code = ErrorNone;
  std::string what;
  std::string why;
  // The file opened is not of the kind that tried it (a file that holds no
  // FAT volume at all), so that another kind may read it.
  bool otherKind = false;
  // What it leaves unexamined as (DosErrorVerdict), where the code alone
  // does not say: one of the verdicts below, or null.
  const char* verdict = nullptr;
};

// The verdicts of a failure that its code does not give.
inline constexpr const char* VerdictEncrypted = "encrypted";
inline constexpr const char* VerdictUnsupported = "unsupported";
inline constexpr const char* VerdictOverLimit = "over-limit";
inline constexpr const char* VerdictVolumeOfASet = "volume-of-a-set";

// Sets the error; false, for a return.
bool Fail(Failure failure);
// The last error's parts, on this thread.
const Failure& LastFailure();

// Sets the error to text alone (a Failure with no what), and its verdict.
void SetError(DosErrorCode code, std::string text, const char* verdict = nullptr);
// Sets the error from errno, as the words for what failed.
void SetSystemError(int error);

// The tests' hook: 0 lets the named call run, else the errno it fails with.
int Fault(const char* call);
// Runs the hook for a call; true, with the error set, if it fails.
bool Injected(const char* call);

}  // namespace host

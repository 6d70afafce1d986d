// The last failure, as a code and in words.
#include "platform/base/errors.h"

#include <cerrno>
#include <cstring>

#include "platform/base/seam.h"

namespace {
// Each thread its own: the workers that read ahead of the walk fail apart.
thread_local host::Failure Last;
// Last's words, made when they are first asked for.
thread_local std::string LastText;
thread_local bool TextMade = true;
FaultHook Hook;
}  // namespace

void SetFaultHook(FaultHook hook) {
  Hook = std::move(hook);
}

int DosError() {
  return Last.code;
}
const char* DosErrorText() {
  if (!TextMade) {
    LastText = Last.what.empty() ? Last.why : Last.what + ": " + Last.why;
    TextMade = true;
  }
  return LastText.c_str();
}

const char* DosErrorVerdict() {
  if (Last.verdict != nullptr) return Last.verdict;
  switch (Last.code) {
    case ErrorDamaged:
      return "damaged";
    case ErrorCannotRead:
      return "unsupported";
    case ErrorAccessDenied:
      return "denied";
    case ErrorChanged:
      return "changed";
    case ErrorFileNotFound:
      return "gone";
    default:
      return "unreadable";
  }
}

namespace host {

int Fault(const char* call) {
  return Hook ? Hook(call) : 0;
}

bool Injected(const char* call) {
  int error = Fault(call);
  if (error == 0) return false;
  SetSystemError(error);
  return true;
}

bool Fail(Failure failure) {
  Last = std::move(failure);
  TextMade = false;
  return false;
}

const Failure& LastFailure() {
  return Last;
}

void SetError(DosErrorCode code, std::string text, const char* verdict) {
  Fail(Failure{code, std::string(), std::move(text), false, verdict});
}

void SetSystemError(int error) {
  DosErrorCode code = ErrorSystem;
  switch (error) {
    case ENOENT:
      code = ErrorFileNotFound;
      break;
    case ENOTDIR:
      code = ErrorPathNotFound;
      break;
    case EACCES:
    case EPERM:
      code = ErrorAccessDenied;
      break;
    case EEXIST:
      SetError(ErrorFileExists, "a file of that name exists already");
      return;
    case ELOOP:
      SetError(ErrorNotAllowed, "it is a symbolic link");
      return;
    default:
      break;
  }
  std::string text = std::strerror(error);
  // strerror capitalises its first word; the text goes in the middle of a line.
  bool acronym = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !acronym) text[0] += 'a' - 'A';
  SetError(code, text);
}

}  // namespace host

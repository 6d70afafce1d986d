// The refusals of a write.
#include "platform/drive/read_only.h"

#include "platform/base/errors.h"

namespace host {

// Gives each reason its own error code and text; the constant false lets Resize return this call
// directly.
bool Refuse(Refusal why) {
  switch (why) {
    case Refusal::ReadOnlyDrive:
      SetError(ErrorReadOnly, "the drive is read-only");
      break;
    case Refusal::OpenForReading:
      SetError(ErrorAccessDenied, "the file is open for reading only");
      break;
  }
  return false;
}

}  // namespace host

// What of each drive the run takes: the listed files, where a list was given.
#include "platform/services/services.h"

namespace host {

PartPtr RootPart(int drive) {
  return ListedPart(drive);
}

}  // namespace host

bool WalksPart() {
  return Sharded() || host::FileListed();
}

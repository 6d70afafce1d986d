// The kind of a --drive path: the one place that knows every kind of drive.
#pragma once

#include <memory>

#include "platform/drive/drive.h"

namespace host {

// Chooses the kind for a --drive path and opens it; with reportOnly, for
// reading alone.
std::unique_ptr<Drive> OpenDrive(char letter, const char* path, bool reportOnly);

}  // namespace host

// ZIP archives (and programs with one behind them) as a format of the
// archive kind. Part of the platform's insides.
#pragma once

#include "platform/archives/archive_format.h"

namespace host::archives {

// "ZIP", looked at in files named ".ZIP" and ".EXE".
const Format& ZipFormat();

}  // namespace host::archives

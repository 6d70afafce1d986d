// A seam for the tests: a hook that runs before each named system call of the
// file and directory operations, and may make that call fail.
#pragma once

#include <functional>

// The hook gets the call's name ("openat", "opendir", "pread", "pwrite",
// "fdatasync", "ftruncate", "close", "renameat2", and for an archive written
// anew "flock" and "renameat", "headers" before an archive's headers are
// read, and "unpack" before an archive's member is unpacked) and returns 0
// to let it
// run, or an errno value that the call then fails with. It also gets "idle",
// whose answer counts for nothing, from a worker that reads ahead of the walk
// when every worker has run out of work, "archive clock" whenever a pass
// of libarchive looks at the time, whose answer is seconds to add to it, and
// "archive read" whenever a pass reads a piece of the archive, whose answer
// is bytes to add to what the pass counts as read.
using FaultHook = std::function<int(const char* call)>;
void SetFaultHook(FaultHook hook);

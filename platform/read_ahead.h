// Reading ahead of the walk: worker threads look at the files that a search
// will return and read their tails, while the walk is still on earlier
// ones. Part of the platform's insides.
//
// The walk itself stays on one thread and consumes the results in its own
// order, so everything it prints is as without workers. A worker does only
// what the walk would have done next for a file that it checks: look at the
// entry, open it for reading through its drive (with every check the drive
// makes), read its tail and close it. Nothing is ever written by a worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive.h"

namespace host {

// What a worker learnt of one entry.
struct AheadResult {
  bool examined = false;  // else the walk looks at it itself
  bool there = false;     // the look found it, as now
  Entry now;
  bool tried = false;   // it was opened, as the walk would have opened it
  bool opened = false;  // opened for reading and closed; else error says why
  DosErrorCode error = ErrorNone;
  std::string errorText;
  std::int64_t length = 0;
  std::int64_t tailStart = 0;  // where the bytes read begin
  std::string tail;
  bool readFailed = false;  // reading the tail failed, with readError
  DosErrorCode readError = ErrorNone;
  std::string readErrorText;
};

// The entries of one search, read ahead in order.
class Ahead;

// Starts reading ahead entries of dir, in this order; null when there are
// no workers, or the drive is not read ahead.
std::shared_ptr<Ahead> StartAhead(std::shared_ptr<Directory> dir, const Listing& listing,
                                  std::vector<std::size_t> order);
// The result for the nth entry of the order, once a worker has it.
std::shared_ptr<const AheadResult> AheadAt(Ahead& ahead, std::size_t nth);
// No further entry is read ahead; the workers let go of the search.
void StopAhead(Ahead& ahead);

// A file opened for reading from what was read ahead: reads of the tail
// come from memory; any other read opens the file for real, through entry.
std::unique_ptr<File> AheadFile(std::shared_ptr<const AheadResult> result,
                                std::shared_ptr<Directory> dir);

// How many threads check files: 1 is none beside the walk.
void SetWorkers(unsigned count);
// Files longer than minimum have their last tail bytes read ahead.
void SetTail(std::uint32_t minimum, std::uint32_t tail);
// Ends every worker.
void StopWorkers();

}  // namespace host

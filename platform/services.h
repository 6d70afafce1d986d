// What the DOS services share among their own files: the current directory
// of the default drive and the entry that a search returned last. They know
// drives only through the interface of drive.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive.h"

namespace host {

class Ahead;

// One level of a drive's current directory.
struct Level {
  std::shared_ptr<Directory> dir;  // shared with the searches made in it
  std::string shown;               // empty for the root
  std::string name;                // the drive's own name for it
  std::uint64_t serial = 0;        // names this visit of the directory
  std::shared_ptr<Ahead> ahead;    // what the workers prepared of it, if anything
};

// The entry that a search returned last, so that a name handed back to
// OpenFile, RenameFile or ChangeDirectory is checked against what was listed.
struct AheadResult;
struct ListedEntry {
  bool valid = false;
  std::uint64_t serial = 0;
  Entry entry;
  std::shared_ptr<const AheadResult> ahead;  // what a worker read of it, if one did
  bool lookedAhead = false;                  // a worker looked at it when it listed the directory
};
extern ListedEntry LastListed;

// The current directory of the default drive, or null with the error set.
Level* CurrentLevel();
// The default drive's entries come in their stored order.
bool CurrentOrderStored();
// The default drive's files are read ahead by the workers.
bool CurrentReadsAhead();
// The default drive's letter, and the drive's own names of the levels below
// its root down to the current directory.
void CurrentNames(char& letter, std::vector<std::string>& names);
// Whether this run only reports: nothing may be written or renamed.
bool ReportingOnly();
// The default drive's levels still lead from its root down to its current
// directory, each by its name in the one above: false, with the error set, if
// a directory was moved (perhaps out of the drive) since the walk entered it.
bool CurrentPathHolds();
// The entries of entries that a search for pattern with mask returns, by
// their index; an index past the entries stands for "." (size) or ".."
// (size + 1), which a sorted search below the root adds for the directory bit.
// Unsorted, they come in their stored order.
std::vector<std::size_t> SearchOrder(const std::vector<Entry>& entries, const char* pattern,
                                     std::uint8_t mask, bool belowRoot, bool sorted);
// A name given in a directory: the entry that the last search returned
// there (listed is then true), else the entry the drive's rules resolve.
bool ResolveName(const Level& dir, const std::string& name, Entry& entry, bool& listed);

}  // namespace host

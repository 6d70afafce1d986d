// What the DOS services share among their own files: the current directory
// of the default drive and the entry that a search returned last. They know
// drives only through the interface of drive.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive/drive.h"
#include "platform/drive/search_order.h"
#include "platform/base/run_mode.h"

namespace host {

class PreparedDirectory;

// One level of a drive's current directory.
struct Level {
  std::shared_ptr<Directory> dir;  // shared with the searches made in it
  std::string shown;               // empty for the root
  std::string name;                // the drive's own name for it
  std::uint64_t serial = 0;        // names this visit of the directory
  std::shared_ptr<PreparedDirectory> ahead;  // what the workers prepared of it, if anything
};

// The entry that a search returned last, so that a name handed back to
// OpenFile, RenameFile or ChangeDirectory is checked against what was listed.
struct PreparedEntry;
struct ListedEntry {
  bool valid = false;
  std::uint64_t serial = 0;
  Entry entry;
  std::shared_ptr<const PreparedEntry> ahead;  // what a worker read of it, if one did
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
// The default drive's levels still lead from its root down to its current
// directory, each by its name in the one above: false, with the error set, if
// a directory was moved (perhaps out of the drive) since the walk entered it.
bool CurrentPathHolds();
// A name given in a directory: the entry that the last search returned
// there (listed is then true), else the entry the drive's rules resolve.
bool ResolveName(const Level& dir, const std::string& name, Entry& entry, bool& listed);

// Each file's part in ending a run.
void StopSearches();
void StopFiles();

}  // namespace host

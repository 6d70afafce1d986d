// What the DOS services share among their own files: the current directory
// of the default drive and the entry that a search returned last. They know
// drives only through the interface of drive.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/run_mode.h"
#include "platform/drive/drive.h"
#include "platform/drive/part.h"
#include "platform/drive/search_order.h"

namespace host {

class PreparedDirectory;

// One level of a drive's current directory.
struct Level {
  std::shared_ptr<Directory> dir;            // shared with the searches made in it
  std::string shown;                         // empty for the root
  std::string name;                          // the drive's own name for it
  std::uint64_t serial = 0;                  // names this visit of the directory
  std::shared_ptr<PreparedDirectory> ahead;  // what the workers prepared of it, if anything
  PartPtr part;                              // what the run takes of it; null: all of it
};

// The entry that a search returned last, so that a name handed back to
// OpenFile, RenameFile or ChangeDirectory is checked against what was listed.
struct PreparedEntry;
struct ListedEntry {
  bool valid = false;
  std::uint64_t serial = 0;
  Entry entry;
  std::shared_ptr<const PreparedEntry> ahead;  // what a worker read of it, if one did
  bool lookedAhead = false;                    // a worker looked at it when it listed the directory
};
extern ListedEntry LastListed;

// The parts of the services, each a file of its own. Calls go one way: run.cpp
// starts and stops the others; files.cpp and search.cpp ask drives.cpp for
// the current directory; all three share the last listed entry (listed.cpp).

// listed.cpp: whether name is the entry the last search returned in dir.
bool ListedIn(const Level& dir, const std::string& name);
// A name given in a directory: the entry that the last search returned
// there (listed is then true), else the entry the drive's rules resolve.
bool ResolveName(const Level& dir, const std::string& name, Entry& entry, bool& listed);
void ForgetListed();

// drives.cpp: the current directory of the default drive, or null with the
// error set.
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
// places.cpp: levels, those of drive, each still lead from the one above by
// its name; looked at again only below the deepest level that nothing has
// moved since it was last found so. False, with the error set, if one has moved.
bool PlacesHold(int drive, const std::vector<Level>& levels);
// Paths of up to this many levels below the root are looked at whole, with
// no watch; deeper ones are watched.
constexpr std::size_t PlacesLookedAtWhole = 32;
void StopPlaces();
// Maps drive C to the working directory if no mapping gave C, and makes the
// default drive the one whose root holds the working directory, entered
// down to it. 0, or -1 with the error.
int ChooseDefaultDrive();
// Closes every drive, its directories first.
void UnmapDrives();
// Gives every level of every drive its part anew, from RootPart down.
void ApplyParts();
// The host root of the drive with this index (0 for A:), where it is a host
// directory; else empty.
std::string HostRootOf(int drive);

// parts.cpp: what the run takes of the root of the drive with this index
// (0 for A:), null for all of it.
PartPtr RootPart(int drive);
// What the run's share takes is forgotten.
void StopShares();
// The root directory of the drive with this index, or null.
std::shared_ptr<Directory> RootDirectoryOf(int drive);
// file_list.cpp: what the list takes of that root, null without a list.
PartPtr ListedPart(int drive);
// Whether a list was given; StopFileList forgets it.
bool FileListed();
void StopFileList();

// state.cpp: a search for files in a host directory, listing, in a run
// that resumes one that quarantined files there: with those files as they
// were listed before they were renamed, at the indices replayed, which are
// looked at no more.
Listing WithQuarantined(const Level& current, const Listing& listing,
                        std::vector<std::size_t>& replayed);
// The containers in the state file. A container entered from a
// host directory, looked at as entry, that the state file knows as it is
// now: its root as it was seen then; else null.
std::shared_ptr<Directory> RememberedContainer(const Level& parent, const Entry& entry);
// The walk entered level, at this depth of its drive's path, from parent.
void StateEntered(const Level& parent, const Level& level, std::size_t depth, bool container);
// A search of the current directory returned the entries of listing at order.
void StateListed(const Listing& listing, const std::vector<std::size_t>& order);
// The walk leaves the directory at depth, kept false where what it held was
// undone. A container that could not be recorded is said by the next
// RememberOutcome, or by CloseState.
void StateLeaving(std::size_t depth, bool kept);
// The drive's path was set anew: no container is being read.
void StateDropped();

// Each part's end of a run (run.cpp calls them).
void StopSearches();  // search.cpp
void StopFiles();     // files.cpp

}  // namespace host

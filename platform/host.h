// The platform's insides, shared by its own files only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/fat.h"
#include "platform/fd.h"

namespace host {

// --- errors ---
void SetError(DosErrorCode code, std::string text);
// Sets the error from errno, as the words for what failed.
void SetSystemError(int error);

// The tests' hook: 0 lets the named call run, else the errno it fails with.
int Fault(const char* call);

// --- names ---
// ASCII "a" to "z" upper-cased, every other byte as it is.
std::string FoldName(std::string_view name);
bool EqualIgnoringCase(std::string_view a, std::string_view b);
bool HasUpperCase(std::string_view name);
bool MatchPattern(std::string_view pattern, std::string_view shown);
// Control characters (C0, DEL, C1 in UTF-8, stray C1 bytes) become "?".
std::string PrintableText(std::string_view text);

// One entry of a directory as the DOS view holds it.
struct Entry {
  std::string host;   // the name on the host
  std::string shown;  // the name the DOS view shows
  bool directory = false;
  bool onFat = false;  // an entry of a FAT volume, as it lies there
  FatEntry fat;
};

// Calls visit for every name in the directory but "." and "..", with the
// entry's type as readdir gives it. Returns false, with the error set, if the
// directory cannot be read.
bool ForEachName(int dirfd, const std::function<void(const char* name, unsigned char type)>& visit);

// Reads a directory's DOS view: regular files and directories only, "." and
// ".." left out, each with its shown name (names that fold to the same shown
// name keep their host spelling). Returns false, with the error set, if the
// directory cannot be read.
bool ReadEntries(int dirfd, std::vector<Entry>& entries);

// Counts the renames of the run, so that what was read of a directory
// before one is read again.
extern std::uint64_t Renames;

// --- drives ---
struct Level {
  Fd fd;                      // none on a FAT volume
  std::uint32_t cluster = 0;  // on a FAT volume
  std::string shown;          // empty for the root
  std::string host;           // the name in the level above, on the host
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t serial = 0;  // names this visit of the directory
};

// The entry that a search returned last, so that a name handed back to
// OpenFile, RenameFile or ChangeDirectory is checked against what was listed.
struct ListedEntry {
  bool valid = false;
  std::uint64_t serial = 0;
  std::string shown;
  std::string host;
  struct stat st {};
  bool onFat = false;
  FatEntry fat;
};
extern ListedEntry LastListed;

// The current directory of the default drive, or null with the error set.
Level* CurrentLevel();
// The default drive's levels still lead from its root down to its current
// directory, each by its name in the one above: false, with the error set, if
// a directory was moved (perhaps out of the drive) since the walk entered it.
bool CurrentPathHolds();
// The default drive's FAT volume, or null for a host directory.
FatVolume* CurrentVolume();
// The entries of a directory of a FAT volume, in the DOS view.
bool ReadFatEntries(const FatVolume& volume, const Level& dir, std::vector<Entry>& entries);
// A name given in a directory: the entry spelled exactly so, or else the one
// entry that equals it ignoring case. When it is the entry that the last
// search returned there, listed points to it, else it is null.
bool ResolveName(const FatVolume* volume, const Level& dir, const std::string& name, Entry& entry,
                 const ListedEntry** listed);
// The entry still is the one its listing saw.
bool SameAsListed(const struct stat& now, const ListedEntry& listed);

// Each file's part in setting up and ending a run.
void StartSignals();
void StopSearches();
void StopFiles();

}  // namespace host

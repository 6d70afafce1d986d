// The platform's insides shared by its own files: errors, the tests' seam,
// names, and each file's part in setting up and ending a run.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace host {

// --- errors ---
void SetError(DosErrorCode code, std::string text);
// Sets the error from errno, as the words for what failed.
void SetSystemError(int error);

// The tests' hook: 0 lets the named call run, else the errno it fails with.
int Fault(const char* call);
// Runs the hook for a call; true, with the error set, if it fails.
bool Injected(const char* call);

// --- names ---
// ASCII "a" to "z" upper-cased, every other byte as it is.
std::string FoldName(std::string_view name);
bool EqualIgnoringCase(std::string_view a, std::string_view b);
bool HasUpperCase(std::string_view name);
bool MatchPattern(std::string_view pattern, std::string_view shown);
// Control characters (C0, DEL, C1 in UTF-8, stray C1 bytes) become "?".
std::string PrintableText(std::string_view text);
// The name a kind gives an entry named name that the DOS view renames to
// newName: where only the extension changes, the old spelling with each
// letter of the new extension in the case of the old one's letter there.
std::string HostSpelling(const std::string& name, const std::string& newName);

// Gives each entry its shown name, its name upper-cased; where two or more
// names of entries fold alike, each of those keeps its own spelling, so that
// every shown name stays unique. The order of entries is kept.
struct Entry;
void ShowFoldedNames(std::vector<Entry>& entries);

// --- the progress line ---
// The walk entered a directory; container: one that is an archive or image.
void NoteEntered(bool container);
// Takes the progress line off standard error, before another line goes there.
void EraseProgress();

// --- backups ---
class File;
// A drive's root directory, by device and inode, and its letter.
struct Place {
  dev_t device = 0;
  ino_t inode = 0;
  char letter = 0;
};
// The letter of the root in roots that the directory dir is, or lies below
// (going up by "..", through mount points); 0 if none; -1, with the error
// set, if the way up cannot be followed.
int DriveHolding(int dir, const std::vector<Place>& roots);
// A DOS date and time (local time) as a host time.
struct timespec DosTimeOnHost(std::uint16_t date, std::uint16_t time);
// Backups go to the open directory dir, whose resolved path is path; false,
// with the error set, if it cannot be held. No backup is ever made below one
// of roots.
bool StartBackups(int dir, const std::string& path, const std::vector<Place>& roots);
// Copies the whole of file, an entry of drive letter at names below its
// root, into the backup directory at <letter>/<names...>/<name>, under a new
// name if that one is taken; flushed, with the file's mode and times. where
// is the copy's path.
bool WriteBackup(char letter, const std::vector<std::string>& names, const std::string& name,
                 File& file, std::string& where);

// Each file's part in setting up and ending a run.
void StartSignals();
void StopSearches();
void StopFiles();

}  // namespace host

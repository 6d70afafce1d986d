// Copies of files, made before they are changed, in a host directory that no
// drive of the run reaches.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host {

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

}  // namespace host

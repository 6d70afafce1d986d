// The host directory kind: a directory tree of the host as a drive.
// Part of the platform's insides.
//
// Each directory is held by a descriptor and every entry is reached relative
// to it without following a link. Only regular files and directories are
// part of the DOS view; an entry's identity is its device, inode, size and
// modification time; renames use renameat2 and never replace.
#pragma once

#include <memory>

#include "platform/drive/drive.h"

namespace host {

// The directory path as a drive, or null with the error set.
std::unique_ptr<Drive> OpenHostDrive(const char* path);

// Two looks of a host entry found it the same in every way that its listing
// line and its check depend on: the same file, kind, mode, size, and times of
// change. False where either is not a host entry's look.
bool SameHostLook(const Entry& a, const Entry& b);

// listed, a file of dir as its listing shows it, opened only to read what
// it holds: in a host directory with the one call that opens it, relative to
// the directory and never through a link, and kept only where fstat of that
// descriptor finds a regular file; in any other directory as Open opens it
// for reading. Null, with the error set, if it cannot be.
std::unique_ptr<File> OpenToPeek(Directory& dir, const Entry& listed);

}  // namespace host

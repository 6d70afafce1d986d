// Files that hold a directory tree of their own (ZIP archives, a program
// with an archive behind it) shown as directories of the DOS view, in a
// directory of any kind, archives inside archives among them. Part of the
// platform's insides.
//
// Such a file is a directory of its parent, of the same shown name: a search
// for files passes over it, a search for directories returns it, and
// entering it enters the archive's root.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/archives/archive_drive.h"
#include "platform/drive/drive.h"

namespace host {

struct ContainerSettings {
  bool on = true;
  unsigned depth = 4;  // archives inside one another, at most
  // Bytes unpacked in one visit of an outermost archive, of its members and
  // of everything inside them (archives, images, archives in those).
  std::uint64_t limit = std::uint64_t{1} << 30;
  // Containers told by their names alone (--by-name): a file whose name
  // names no container is the file it is, whatever it holds.
  bool byName = false;
  // Threads beside a listing's own that tell what the files of a large
  // host directory hold.
  unsigned helpers = 0;
  // Whether a file of a host directory, looked at as now, is known (to a
  // state file) to hold no container as it is, so that it is not opened to
  // tell; and where one is found to hold none. Asked from the threads that
  // tell. Null: nothing is known.
  bool (*knownPlain)(const Entry& now) = nullptr;
  void (*foundPlain)(const Entry& now) = nullptr;
};
extern ContainerSettings Containers;

// dir, with the archives among its files shown as directories; depth is the
// number of archives around it, and budget what is left to unpack of the
// outermost of them (null outside any archive).
std::unique_ptr<Directory> WithContainers(std::unique_ptr<Directory> dir, unsigned depth,
                                          UnpackBudget budget = nullptr);

// The root of the archive or CD image that file, an entry of dir, holds,
// whatever its name (a container given as a drive), with the containers in
// it shown as directories; null, with the error set, if it holds neither.
std::unique_ptr<Directory> EnterContainerFile(std::shared_ptr<Directory> dir, const Entry& file);

}  // namespace host

// The directory tree that an archive's members' paths make, whatever the
// format. Part of the platform's insides, for the archive kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archives/archive_format.h"

namespace host::archives {

// A member's stored path as the view reads it: the directories and the name
// it is made of (a "." part or an empty one is no part), or, for a path that
// would lead out of the archive, the whole of it as one name of the root.
struct MemberPath {
  std::vector<std::string_view> parts;
  bool whole = false;
  bool directory = false;  // it ends in "/" or "\"
  std::size_t lastAt = 0;  // where its last part starts in the stored name
};

MemberPath PathOf(const std::string& name);

// The name a file member shows in its directory.
std::string ShownPart(const std::string& stored);

// One directory of the archive: what it holds, in the members' order. Its
// entries are made when it is listed, so that only the directories being
// walked are held as entries.
struct Node {
  struct Item {
    std::uint32_t index;  // a file's member, or a subdirectory's node
    bool directory;
  };
  std::string name;                  // in the directory above
  std::uint16_t time = 0, date = 0;  // of its own member, if it has one
  std::vector<Item> items;
};

// The member's path as the place it extracts to: its parts joined by "/",
// or the whole of it where it is shown whole.
std::string PlaceOf(const std::string& name);

// Leaves out of the view every file member that a later member of the same
// place replaces, as tar and cpio extract the last copy of a name (an
// archive updated with `tar -u`).
void KeepLastCopies(std::vector<Member>& members);

// The tree of directories that the listed members' paths make, the root
// first, each name once in its directory (two directories of one name are one), at a
// cost of n log n for n members. False, with ErrorDamaged and why, if two
// members would have one name in one directory.
bool BuildTree(const std::vector<Member>& members, std::vector<Node>& nodes);

}  // namespace host::archives

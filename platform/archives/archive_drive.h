// The archive kind: an archive of any format (archive_format.h), entered
// from its file's entry in a directory of any kind (containers.h), as a
// directory tree. Part of the platform's insides.
//
// Directories come from the members' paths (member_tree.h); entries come
// in the members' order, which is read once for each visit of the archive,
// and a directory's entries are made when it is entered and let go when it
// is left. A member is unpacked and checked when it is opened; it is held
// in memory up to 1 MiB, beyond that in an unnamed temporary file, and a
// stored member is read where it lies. A remedy writes the archive anew
// beside the old one, reads it back, and only then puts it in the old one's
// place (Directory::BeginReplacement of the parent), so a member's change
// is one step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/archives/archive_format.h"
#include "platform/drive/drive.h"

namespace host {

// The bytes left to unpack in one visit of an outermost archive, shared by
// everything inside it.
using UnpackBudget = std::shared_ptr<std::uint64_t>;

// The root of the archive of format that file (entry's, opened for reading
// in parent) holds; budget is what is left to unpack of the outermost
// archive around it, itself included. Null, with the error set, if the
// archive fails its checks. read, where given, is the root of the same
// archive entered before from the very same file: its format's reading of
// it is taken where the format copies it, in place of reading it again.
// joined, where file joins the volumes of a set, says where they start and
// why the archive is not written anew.
// A remedy rewrites the one volume in which the new archive differs from
// the old one, beside it and then in its place, and refuses one that would
// change more than one.
struct VolumesJoined {
  std::vector<std::uint64_t> starts;  // of each volume in the file
  std::vector<Entry> entries;         // each volume's, in the archive's parent
};

// A file that joins the volumes of a set, its bytes theirs one after the
// other, whose volumes a rewrite puts in place one at a time.
class VolumesFile : public File {
 public:
  virtual File& Volume(std::size_t k) = 0;
  // Volume k is file from now on, and the joined bytes are with it.
  virtual void PutVolume(std::size_t k, std::unique_ptr<File> file) = 0;
};
std::unique_ptr<Directory> EnterArchive(std::shared_ptr<Directory> parent, const Entry& entry,
                                        std::unique_ptr<File> file, UnpackBudget budget,
                                        const archives::Format& format,
                                        const Directory* read = nullptr,
                                        VolumesJoined joined = VolumesJoined());

}  // namespace host

// The two kinds of image file: a host file or block device, read and
// written through its descriptor, and a file of another drive (a member of
// an archive). Part of the platform's insides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/fd.h"
#include "platform/disks/disk.h"

namespace host {
class Directory;
class File;
struct Entry;
}  // namespace host

namespace host::disks {

// The image behind fd, of size bytes (a device's size is not its inode's).
std::shared_ptr<ImageFile> HostImageFile(Fd fd, std::uint64_t size);

// The image that file holds, its length as it is now; file must outlive it.
// Null, with the error set, if its length cannot be had.
std::shared_ptr<ImageFile> DriveImageFile(File& file);

// The same for a file that it then holds open.
std::shared_ptr<ImageFile> DriveImageFile(std::shared_ptr<File> file);

// Opens the parents that images in directory name, for reading: by a path
// relative to that directory, into its subdirectories but never above it,
// so that a parent lies on the same drive as its child. A parent that this
// run wrote as a base of images made over it reads as it was before.
OpenBeside BesideIn(std::shared_ptr<Directory> directory);

// Where a parent that an image names is found (the entry of its directory
// `in`): a file that stands in for it, or null for the file itself.
using StandIn = std::function<std::shared_ptr<ImageFile>(const Directory& in, const Entry& entry)>;

// The same, each parent first offered to standIn; a parent that standIn
// leaves is read as it is now, never as it was (overlays.h).
OpenBeside BesideIn(std::shared_ptr<Directory> directory, StandIn standIn);

}  // namespace host::disks

// The bytes of a disk that an image file holds, whatever its format (raw,
// VHD, and the formats of the emulators), beneath the FAT volumes and the
// partition tables read from it. Part of the platform's insides.
//
// Every layout keeps this contract:
// - Every byte of the image file that a layout reads or writes passes one
//   checked place of its own: nothing past the file's end, and no table,
//   block or cluster that points off the file or onto the image's own
//   metadata is followed; such a table is damage, found when the disk is
//   opened or when it is first read through.
// - A write goes only where the image owns the bytes in place (an
//   allocated, uncompressed block of this image that nothing else shares);
//   anywhere else it is refused, and Owns says why before anything is
//   written.
// - Every failure sets the platform's error and returns false or null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host::disks {

// The bytes of an image file: a host file or block device, or a file of
// another drive (a member of an archive).
class ImageFile {
 public:
  virtual ~ImageFile() = default;
  virtual std::uint64_t Size() const = 0;
  // Exactly count bytes at position; false, with the error set, if they
  // cannot all be moved.
  virtual bool Read(std::uint64_t position, void* bytes, std::size_t count) = 0;
  virtual bool Write(std::uint64_t position, const void* bytes, std::size_t count) = 0;
  virtual bool Flush() = 0;
};

// The disk an image holds, as a run of bytes from 0 to Size().
class Disk {
 public:
  virtual ~Disk() = default;
  virtual std::uint64_t Size() const = 0;
  // Unallocated parts read as zeros (or as the parent image has them).
  virtual bool Read(std::uint64_t offset, void* bytes, std::size_t count) = 0;
  // Refused, with nothing written, where Owns would say no.
  virtual bool Write(std::uint64_t offset, const void* bytes, std::size_t count) = 0;
  // Whether these bytes may be written in place; if not, why, in words fit
  // for a line ("its clusters lie in the backing image BASE.QCOW2").
  virtual bool Owns(std::uint64_t offset, std::uint64_t count, std::string& why) const = 0;
  virtual bool Flush() = 0;
  // Whether every byte of [offset, offset + count) is the byte at the same
  // offset of the disk that the image file below holds: this disk is that
  // one, or reads those bytes through its parents down to it, and no image
  // on the way holds any of them itself (written, or marked as zeros).
  virtual bool ReadsThrough(const ImageFile& /*below*/, std::uint64_t /*offset*/,
                            std::uint64_t /*count*/) const {
    return false;
  }
  // Whether images made over this one were found that read through it.
  virtual bool Overlaid() const { return false; }
};

// Opens a file that an image names as its parent (a backing file), by the
// name the image gives, relative to the image's own directory and on the
// same drive only; for reading. Null, with the error set, if there is none.
using OpenBeside = std::function<std::shared_ptr<ImageFile>(const std::string& name)>;

// One format of image file.
struct Layout {
  const char* name;  // as the lines name it: "qcow2", "VHD"
  // The extensions of the files looked at for it on a drive, upper case,
  // blank between: "QCOW2 QCOW". A --drive path is looked at whatever its name.
  const char* extensions;
  // Whether the image is of this format, by its bytes alone.
  bool (*Recognise)(ImageFile& image);
  // The disk the image holds; null, with the error set, if its tables fail
  // their checks (ErrorDamaged, "the image is damaged: ...").
  std::unique_ptr<Disk> (*Open)(std::shared_ptr<ImageFile> image, const OpenBeside& beside);
  // The files beside the image that it names as parts of its own disk (a
  // VMDK descriptor's extents), by the names it gives them; they are read
  // through it and are no images of their own. Null where a format has none.
  std::vector<std::string> (*PartFiles)(ImageFile& image) = nullptr;
  // Whether images of this format are made over one another (a child over
  // its base), so that a heal in one shows in the images made over it.
  bool madeOver = false;
};

// Every format, one line each, the raw image last (it takes any file).
const std::vector<Layout>& Layouts();

// The first layout that recognises the image (the raw one, if no other).
const Layout& LayoutOf(ImageFile& image);

// The disk the image holds, through LayoutOf; null, with the error set, if
// its tables fail their checks.
std::unique_ptr<Disk> OpenDisk(std::shared_ptr<ImageFile> image, const OpenBeside& beside);

}  // namespace host::disks

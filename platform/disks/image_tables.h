// What the layouts of the emulators' images share: big-endian fields, the
// bounded reads of an image file's tables, the map of an image's own
// metadata that no data may lie over, and the chain of parent images that
// an image is read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/disks/disk.h"

namespace host::disks {

inline std::uint32_t Be32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline std::uint64_t Be64(const unsigned char* p) {
  return (static_cast<std::uint64_t>(Be32(p)) << 32) | Be32(p + 4);
}

// What a failed step returns, once its error is set: false, or null.
struct Failed {
  operator bool() const { return false; }
  template <class T>
  operator std::unique_ptr<T>() const {
    return nullptr;
  }
  template <class T>
  operator std::shared_ptr<T>() const {
    return nullptr;
  }
};

// Sets ErrorDamaged, "the image is damaged: why".
Failed Damaged(const std::string& why);
// Sets ErrorNotAllowed with the line, for what is not read here.
Failed NotRead(const std::string& line);

// The byte ranges of an image file that hold its own tables. Once sealed,
// no two overlap, and a block of data is checked against them.
class Metadata {
 public:
  void Add(std::uint64_t from, std::uint64_t length) { ranges_.emplace_back(from, from + length); }
  // Sorts the ranges; false if two of them overlap.
  bool Seal();
  // Whether the bytes [from, from + length) touch any table.
  bool Touches(std::uint64_t from, std::uint64_t length) const;

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

// Whether [from, from + length) lies inside a file of this size.
inline bool InFile(std::uint64_t from, std::uint64_t length, std::uint64_t fileSize) {
  return from <= fileSize && length <= fileSize - from;
}

// The bytes [at, at + count) of the image file, every one of them: where
// they do not all lie in the file, damage ("the image is damaged: " and
// offFile, which says what lies off it); where the file gives fewer, its
// own error.
bool ReadInFile(ImageFile& image, std::uint64_t at, void* bytes, std::size_t count,
                const char* offFile);
bool ReadInFile(ImageFile& image, std::uint64_t at, std::size_t count,
                std::vector<unsigned char>& bytes, const char* offFile);

// The most bytes of a floppy held decoded in memory: the largest floppies
// hold 2.88 MB, and an image that claims more is damaged.
inline constexpr std::uint64_t kMostFloppy = 16u << 20;

// A sector of a floppy as a track of its image records it.
struct FloppySector {
  unsigned cylinder, head, number;
  std::uint32_t size;
};

// Where the sectors of a floppy lie on its disk: by their track and their
// number on it, never by their place in the image's records, so that a
// sector the imaging program left out (its ID unread) leaves a hole in its
// own place instead of moving the sectors after it. The tracks run from
// cylinder 0, head 0; each holds the sectors of the size most sectors have,
// numbered from the lowest number of the floppy to the highest that most
// tracks end at. A sector of another size or number (a track of 1024-byte
// sectors, a copy-protection track's odd IDs) has no place on the disk.
class FloppyShape {
 public:
  // Takes the shape from every sector of the image; false, with the error
  // set, where a head is out of range or the floppy would be larger than
  // any. format names the image ("ImageDisk").
  bool Take(const std::vector<FloppySector>& sectors, const char* format);
  std::uint64_t Size() const {
    return static_cast<std::uint64_t>(tracks_) * perTrack_ * sectorSize_;
  }
  std::uint32_t SectorSize() const { return sectorSize_; }
  std::uint64_t SectorsPerTrack() const { return perTrack_; }
  // Whether the sector has a place on the disk.
  bool Fits(const FloppySector& sector) const {
    return sector.size == sectorSize_ && sector.number >= first_ &&
           sector.number - first_ < perTrack_;
  }
  // The track of a sector, counted from the disk's first.
  std::uint64_t TrackOf(const FloppySector& sector) const {
    return static_cast<std::uint64_t>(sector.cylinder) * heads_ + sector.head;
  }
  // The place of a sector that fits, counted in sectors.
  std::uint64_t IndexOf(const FloppySector& sector) const {
    return TrackOf(sector) * perTrack_ + (sector.number - first_);
  }
  // What of a track that holds sectors that do not fit is read, in words
  // for a line: "only its 512-byte sectors numbered 1 to 18 are read".
  std::string WhatIsRead() const;

 private:
  unsigned first_ = 0, heads_ = 1;
  std::uint64_t perTrack_ = 0, tracks_ = 0;
  std::uint32_t sectorSize_ = 0;
};

// A disk held whole in memory, decoded from an image file that is only read
// (its sectors stored encoded): every write is refused, Owns saying why. A
// read that touches one of the unread ranges [from, to), in the disk's
// order (sectors the image never held), fails, with the damage unreadWhy.
std::unique_ptr<Disk> DecodedDisk(std::vector<unsigned char> bytes, std::string why,
                                  std::vector<std::pair<std::uint64_t, std::uint64_t>> unread = {},
                                  std::string unreadWhy = {});

// The images below the one opened: the names already opened (so that a
// loop is seen) and how deep the chain runs.
struct Parents {
  static constexpr std::size_t kDeepest = 16;
  std::vector<std::string> opened;  // as joined to the top image's directory, folded
  std::string directory;            // of the image being opened, from the top one's
  std::string own;                  // the parent as the top image names it
};

// Opens the parent an image names: by the name joined to the image's own
// directory, refused if it was opened before in this chain or the chain is
// too deep; beside is the top image's, the one every name is joined for.
// what is the words for it in a line ("backing image"). On success, below
// holds the parent's place in the chain.
std::shared_ptr<ImageFile> OpenParent(const std::string& name, const char* what,
                                      const OpenBeside& beside, const Parents& above,
                                      Parents& below);

}  // namespace host::disks

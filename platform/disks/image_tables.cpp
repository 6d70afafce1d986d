// The checks the layouts of the emulators' images share.
#include "platform/disks/image_tables.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "platform/base/errors.h"
#include "platform/disks/piecewise.h"
#include "platform/dos.h"

namespace host::disks {

// The empty Failed it returns is handed back directly both by functions that yield bool and by
// OpenParent, which yields a pointer, so one return statement records the error and leaves.
Failed Damaged(const std::string& why) {
  SetError(ErrorDamaged, "the image is damaged: " + why);
  return {};
}

// For an image that is not damaged but cannot be read here: the line is used as given, without a
// prefix, and the error carries VerdictUnsupported.
Failed NotRead(const std::string& line) {
  SetError(ErrorNotAllowed, line, VerdictUnsupported);
  return {};
}

bool ReadInFile(ImageFile& image, std::uint64_t at, void* bytes, std::size_t count,
                const char* offFile) {
  if (!InFile(at, count, image.Size())) return Damaged(offFile);
  // A count of zero never reaches Read, so bytes may then be null. When Read itself fails, false
  // goes back without Damaged being called.
  return count == 0 || image.Read(at, bytes, count);
}

bool ReadInFile(ImageFile& image, std::uint64_t at, std::size_t count,
                std::vector<unsigned char>& bytes, const char* offFile) {
  // The range is checked before the resize, so a count taken from the image cannot allocate more
  // than the file's own size.
  if (!InFile(at, count, image.Size())) return Damaged(offFile);
  bytes.resize(count);
  return count == 0 || image.Read(at, bytes.data(), count);
}

namespace {

class Decoded final : public ReadOnlyDisk<Decoded> {
 public:
  // The base is initialised before the members, so bytes.size() is taken while bytes still holds
  // its content; only then is it moved into bytes_.
  Decoded(std::vector<unsigned char> bytes, std::string why,
          std::vector<std::pair<std::uint64_t, std::uint64_t>> unread, std::string unreadWhy)
      : ReadOnlyDisk(bytes.size(), std::move(why)),
        bytes_(std::move(bytes)),
        unread_(std::move(unread)),
        unreadWhy_(std::move(unreadWhy)) {}

  // The whole read is one piece.
  std::size_t ReadPiece(std::uint64_t offset, unsigned char* bytes, std::size_t count) {
    // The ranges lie in the disk's order: the first that ends after offset
    // is the only one that may begin before the read ends.
    auto next =
        std::upper_bound(unread_.begin(), unread_.end(), offset,
                         [](std::uint64_t at, const auto& range) { return at < range.second; });
    // Range ends are exclusive. With 512 to 1024 unread, a read of 512 bytes at 0 or at 1024
    // succeeds, while 20 bytes at 500 fail because 512 < 520. A single unread byte refuses the
    // whole read.
    if (next != unread_.end() && next->first < offset + count) return Damaged(unreadWhy_), 0;
    std::memcpy(bytes, bytes_.data() + offset, count);
    return count;
  }

 private:
  std::vector<unsigned char> bytes_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unread_;
  std::string unreadWhy_;
};

}  // namespace

// The unread ranges must come sorted and without overlap, since ReadPiece finds them by binary
// search over their ends.
std::unique_ptr<Disk> DecodedDisk(std::vector<unsigned char> bytes, std::string why,
                                  std::vector<std::pair<std::uint64_t, std::uint64_t>> unread,
                                  std::string unreadWhy) {
  return std::make_unique<Decoded>(std::move(bytes), std::move(why), std::move(unread),
                                   std::move(unreadWhy));
}

namespace {

// The value most often counted (the larger of two as often).
template <class Key>
Key MostOften(const std::map<Key, std::size_t>& counts) {
  Key best{};
  std::size_t most = 0;
  for (const auto& [key, count] : counts) {
    // The map runs through its keys in ascending order, so >= lets the larger key win a tie: with
    // 512 and 1024 counted nine times each, 1024 is returned. An empty map gives a zero key.
    if (count >= most) {
      best = key;
      most = count;
    }
  }
  return best;
}

}  // namespace

// Settles the sector size first, since only sectors of that size then count towards the numbering.
// Cylinders and heads are taken from sectors of every size. No sectors at all is not an error and
// leaves the default shape.
bool FloppyShape::Take(const std::vector<FloppySector>& sectors, const char* format) {
  *this = FloppyShape{};
  if (sectors.empty()) return true;
  std::map<std::uint32_t, std::size_t> sizes;
  unsigned cylinders = 0;
  for (const FloppySector& sector : sectors) {
    if (sector.head > 1)
      return Damaged(std::string("a track of the ") + format + " file has a head out of range");
    ++sizes[sector.size];
    cylinders = std::max(cylinders, sector.cylinder + 1);
    if (sector.head > 0) heads_ = 2;
  }
  sectorSize_ = MostOften(sizes);
  // The number most tracks end at, and the lowest number below it.
  std::map<std::pair<unsigned, unsigned>, unsigned> lastOfTrack;
  for (const FloppySector& sector : sectors) {
    if (sector.size != sectorSize_) continue;
    unsigned& last = lastOfTrack[{sector.cylinder, sector.head}];
    last = std::max(last, sector.number);
  }
  // Each track casts one vote with its highest number, so a few odd tracks do not stretch the
  // shape: if 79 tracks end at 9 and one at 10, last is 9 and sector 10 falls outside.
  std::map<unsigned, std::size_t> lasts;
  for (const auto& [track, last] : lastOfTrack) ++lasts[last];
  unsigned last = MostOften(lasts);
  // Starting from last keeps first_ at or below it, so perTrack_ is at least 1. Unlike last, the
  // lowest number needs no majority: one sector numbered 0 on a single track makes it 0.
  first_ = last;
  for (const FloppySector& sector : sectors) {
    if (sector.size == sectorSize_ && sector.number <= last)
      first_ = std::min(first_, sector.number);
  }
  perTrack_ = last - first_ + 1;
  tracks_ = static_cast<std::uint64_t>(cylinders) * heads_;
  if (Size() > kMostFloppy)
    return Damaged(std::string("the ") + format + " file holds more than a floppy");
  return true;
}

std::string FloppyShape::WhatIsRead() const {
  return "only its " + std::to_string(sectorSize_) + "-byte sectors numbered " +
         std::to_string(first_) + " to " + std::to_string(first_ + perTrack_ - 1) + " are read";
}

// Must run before Touches, which needs the ranges in order. Comparing neighbours is enough once
// they are sorted, and ranges that merely meet, such as 0 to 512 and 512 to 1024, are accepted.
bool Metadata::Seal() {
  std::sort(ranges_.begin(), ranges_.end());
  for (std::size_t i = 1; i < ranges_.size(); ++i) {
    if (ranges_[i].first < ranges_[i - 1].second) return false;
  }
  return true;
}

// For a range 4096 to 8192, 96 bytes from 4000 do not touch it but 97 do, and neither does
// anything from 8192 on. The sum from + length must not overflow.
bool Metadata::Touches(std::uint64_t from, std::uint64_t length) const {
  std::uint64_t to = from + length;
  // The first range that ends after from; it is the only one that may
  // start before to without starting before from.
  auto at =
      std::upper_bound(ranges_.begin(), ranges_.end(), from,
                       [](std::uint64_t value, const auto& range) { return value < range.second; });
  return at != ranges_.end() && at->first < to;
}

namespace {

// The name with "." and "dir/.." taken out and folded to upper case, so
// that two spellings of one file on a DOS drive are seen as one.
std::string Folded(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      // A ".." cancels the directory before it, so "images\..\Base.vdi" becomes "BASE.VDI". With
      // nothing left to cancel it is kept, so "../a" stays distinct from "a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = (!path.empty() && (path[0] == '/' || path[0] == '\\')) ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c);
  });
  return out;
}

}  // namespace

std::shared_ptr<ImageFile> OpenParent(const std::string& name, const char* what,
                                      const OpenBeside& beside, const Parents& above,
                                      Parents& below) {
  bool absolute = !name.empty() && (name[0] == '/' || name[0] == '\\');
  // above.directory is empty or ends in its separator, as set at the end of this function, so
  // plain joining gives a path.
  std::string joined = absolute ? name : above.directory + name;
  std::string folded = Folded(joined);
  // The line names the parent the image itself names, which the user can
  // look for, wherever below it the chain comes round again.
  const std::string& own = above.opened.empty() ? name : above.own;
  if (std::find(above.opened.begin(), above.opened.end(), folded) != above.opened.end())
    return Damaged(std::string("its ") + what + " " + own + " leads into a loop of " + what + "s");
  // The loop check compares only names, so this limit is what ends a chain whose names never
  // repeat.
  if (above.opened.size() >= Parents::kDeepest)
    return Damaged(std::string("its chain of ") + what + "s is deeper than " +
                   std::to_string(Parents::kDeepest));
  if (!beside) return NotRead(std::string("its ") + what + " " + name + " cannot be opened here");
  // The name is opened as joined; the folded form serves only for comparison.
  std::shared_ptr<ImageFile> parent = beside(joined);
  if (parent == nullptr)
    return NotRead(std::string("its ") + what + " " + name +
                   " cannot be opened: " + DosErrorText());
  // below is filled only once the parent is open, and becomes the above of the next call up the
  // chain. Names inside the parent are taken relative to its own directory: "vm/" with
  // "base/a.img" gives "vm/base/".
  below.opened = above.opened;
  below.opened.push_back(folded);
  below.own = own;
  std::size_t slash = joined.find_last_of("/\\");
  below.directory = slash == std::string::npos ? "" : joined.substr(0, slash + 1);
  return parent;
}

}  // namespace host::disks

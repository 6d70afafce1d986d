// The CD image kind.
#include "platform/iso/iso_drive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/little_endian.h"
#include "platform/base/names.h"
#include "platform/drive/read_only.h"
#include "platform/iso/cue_sheet.h"
#include "platform/iso/raw_sectors.h"

namespace host {

namespace {

constexpr std::uint64_t DescriptorAt = 16 * 2048;
// The unit of a CD, whatever its logical block size.
constexpr std::size_t Sector = 2048;
// The most a directory may hold here: far more than any CD's.
constexpr std::uint32_t LongestDirectory = 16u << 20;
// The system identifier of a boot record that points to a boot catalog, as
// every bootable CD's mastering tool writes it ("EL TORITO S..." in ASCII).
constexpr unsigned char BootSystem[23] = {0x45, 0x4C, 0x20, 0x54, 0x4F, 0x52, 0x49, 0x54,
                                          0x4F, 0x20, 0x53, 0x50, 0x45, 0x43, 0x49, 0x46,
                                          0x49, 0x43, 0x41, 0x54, 0x49, 0x4F, 0x4E};

bool Damaged(const std::string& why) {
  SetError(ErrorDamaged, "the CD image is damaged: " + why);
  return false;
}

bool ReadOnly() {
  return Refuse(Refusal::ReadOnlyDrive);
}

// Where an entry's bytes lie in the image. An entry whose extent lies off
// the image is listed all the same, and fails alone when it is entered or
// opened.
struct Extent : Identity {
  Extent(std::uint64_t s, std::uint32_t l, bool d, bool in = true)
      : start(s), length(l), directory(d), inside(in) {}
  std::uint64_t start;
  std::uint32_t length;
  bool directory;
  bool inside;
  // Rock Ridge's zisofs: the extent holds the file compressed, and unpacks
  // to unpacked bytes.
  bool packed = false;
  std::uint32_t unpacked = 0;
};

// The file size that a record's Rock Ridge ZF entry gives, where the file is
// compressed by zisofs ("pz").
bool PackedSize(const unsigned char* r, std::size_t size, std::size_t skip,
                std::uint32_t& unpacked) {
  std::size_t nameLength = r[32];
  std::size_t at = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0) + skip;
  while (at + 4 <= size) {
    const unsigned char* e = r + at;
    if (e[2] < 4 || at + e[2] > size) return false;
    if (e[0] == 'Z' && e[1] == 'F' && e[2] >= 16 && e[4] == 'p' && e[5] == 'z') {
      unpacked = Get32(e + 8);
      return true;
    }
    at += e[2];
  }
  return false;
}

const Extent* ExtentOf(const Entry& entry) {
  return dynamic_cast<const Extent*>(entry.identity.get());
}

class CdImage {
 public:
  // discStart: the disc's sector where the track that file holds begins.
  CdImage(std::unique_ptr<File> file, std::uint64_t discStart)
      : file_(std::move(file)), discStart_(discStart) {}
  ~CdImage() {
    if (file_) file_->Close();
  }
  CdImage(const CdImage&) = delete;
  CdImage& operator=(const CdImage&) = delete;

  // The primary volume descriptor, and the root directory it names.
  bool Load(Entry& root) {
    std::int64_t length = file_->Length();
    if (length < 0) return false;
    size_ = static_cast<std::uint64_t>(length);
    unsigned char descriptor[2048];
    // The volume descriptors, up to the set terminator: the primary one
    // counts, and a Joliet one names the files the primary one may not.
    std::uint64_t primaryAt = 0;
    for (std::uint64_t at = DescriptorAt;; at += 2048) {
      if (at + 2048 > size_ || at > DescriptorAt + 64 * 2048) {
        if (primaryAt != 0) break;
        return Damaged("it has no primary volume descriptor");
      }
      if (!ReadAt(at, descriptor, sizeof descriptor)) return false;
      if (std::memcmp(descriptor + 1, "CD001", 5) != 0) {
        if (primaryAt != 0) break;
        return Damaged("its volume descriptors are broken");
      }
      if (descriptor[0] == 1 && primaryAt == 0) primaryAt = at;
      if (descriptor[0] == 0 && std::memcmp(descriptor + 7, BootSystem, sizeof BootSystem) == 0)
        catalogSector_ = Get32(descriptor + 0x47);
      if (descriptor[0] == 2 && descriptor[88] == 0x25 && descriptor[89] == 0x2F &&
          (descriptor[90] == 0x40 || descriptor[90] == 0x43 || descriptor[90] == 0x45)) {
        const unsigned char* r = descriptor + 156;
        jolietStart_ = static_cast<std::uint64_t>(Get32(r + 2)) + r[1];
        jolietLength_ = Get32(r + 10);
      }
      if (descriptor[0] == 255) {
        if (primaryAt != 0) break;
        return Damaged("it has no primary volume descriptor");
      }
    }
    if (!ReadAt(primaryAt, descriptor, sizeof descriptor)) return false;
    block_ = Get16(descriptor + 128);
    if (block_ != 2048 && block_ != 1024 && block_ != 512)
      return Damaged("its logical block size is not one a CD has");
    // The root's record in the descriptor: its place and length are what
    // count. Its record length, flags and date are not read, as writers
    // fill them in different ways.
    const unsigned char* r = descriptor + 156;
    std::uint64_t rootBlock = static_cast<std::uint64_t>(Get32(r + 2)) + r[1];
    FindVolumeOffset(rootBlock);
    std::uint64_t start = Place(rootBlock * block_);
    std::uint32_t rootLength = Get32(r + 10);
    if (!Inside(start, rootLength)) return Damaged("an extent lies past its end");
    root = Entry();
    root.directory = true;
    root.attribute = AttrDirectory;
    root.identity = std::make_shared<Extent>(start, rootLength, true);
    rootStart_ = start;
    rootLength_ = rootLength;
    jolietStart_ = Place(jolietStart_ * block_);
    if (jolietLength_ != 0 && !Inside(jolietStart_, jolietLength_)) jolietLength_ = 0;
    return true;
  }

  // False if the directory at start was entered before.
  bool EnterOnce(std::uint64_t start) { return entered_.insert(start).second; }

  bool Inside(std::uint64_t start, std::uint64_t length) const {
    return start <= size_ && length <= size_ - start;
  }

  bool ReadAt(std::uint64_t position, void* into, std::size_t count) {
    if (position > size_ || count > size_ - position) return Damaged("an extent lies past its end");
    int read = ReadExactly(*file_, position, into, count);
    return read > 0 || (read == 0 && Damaged("it ends early"));
  }

  // The entries of the directory at extent, in the order they lie, and
  // after them the files there that only the Joliet tree names.
  bool List(const Extent& extent, std::vector<Entry>& entries) {
    if (!Read(extent, entries, false)) return false;
    if (extent.start == rootStart_ && catalogSector_ != 0) ShowBootImage(entries);
    if (jolietLength_ == 0) return true;
    if (!hiddenKnown_) FindHidden();
    auto hidden = hidden_.find(extent.start);
    if (hidden == hidden_.end()) return true;
    // One whose name the primary tree gives another file (GAME.COM beside
    // the Joliet game.com) is shown beside it, as names that fold alike
    // are; one of the very same spelling under a name of its own.
    for (Entry entry : hidden->second) {
      std::string name = entry.name;
      std::size_t dot = name.rfind('.');
      if (dot == std::string::npos) dot = name.size();
      for (int n = 1;
           std::any_of(entries.begin(), entries.end(),
                       [&entry](const Entry& other) { return other.name == entry.name; });
           ++n)
        entry.name = name.substr(0, dot) + "~" + std::to_string(n) + name.substr(dot);
      entries.push_back(std::move(entry));
    }
    ShowFoldedNames(entries);
    return true;
  }

 private:
  // Where the image holds the byte that the volume's addresses put at
  // address: a volume made for a track after the disc's first (behind audio
  // tracks, or in a later session) counts its blocks from the disc's start.
  // An address before the track lies off the image.
  std::uint64_t Place(std::uint64_t address) const {
    return address >= volumeOffset_ ? address - volumeOffset_ : ~std::uint64_t{0} / 2;
  }

  // Whether the volume counts its blocks from the disc's start rather than
  // the track's: where the root directory, whose "." record names its own
  // block, is found only so.
  void FindVolumeOffset(std::uint64_t rootBlock) {
    auto rootAt = [&](std::uint64_t offset) {
      unsigned char dot[34];
      std::uint64_t at = rootBlock * block_;
      if (at < offset || !Inside(at - offset, sizeof dot) ||
          ReadExactly(*file_, at - offset, dot, sizeof dot) <= 0)
        return false;
      return dot[0] >= 34 && dot[32] == 1 && dot[33] == 0 && (dot[25] & 2) != 0 &&
             std::uint64_t{Get32(dot + 2)} + dot[1] == rootBlock;
    };
    volumeOffset_ = 0;
    if (discStart_ != 0 && !rootAt(0) && rootAt(discStart_ * Sector))
      volumeOffset_ = discStart_ * Sector;
  }

  // The records of the directory at extent; joliet: of the Joliet tree,
  // whose names are UCS-2.
  bool Read(const Extent& extent, std::vector<Entry>& entries, bool joliet) {
    if (extent.length > LongestDirectory) return Damaged("a directory is too large");
    // Records are read sector by sector, as far as the sector where the
    // directory's length ends, and no further than the image.
    std::uint64_t length = (std::uint64_t{extent.length} + Sector - 1) / Sector * Sector;
    length = std::min(length, size_ - std::min(size_, extent.start));
    if (length < extent.length) return Damaged("an extent lies past its end");
    std::vector<unsigned char> bytes(length);
    if (!ReadAt(extent.start, bytes.data(), bytes.size())) return false;
    entries.clear();
    return Records(bytes.data(), bytes.size(), extent.start, entries, joliet);
  }

  // Finds the files that the Joliet tree names and the primary tree does
  // not (a mastering tool may hide a file from one tree), and the directory
  // of the primary tree each is shown in: the one that its Joliet directory
  // is by name, else the one that holds the other files of its Joliet
  // directory, else the one its Joliet parent is shown as. Directories that
  // cannot be read are passed over here: the walk reports the primary ones.
  // The walks over a tree are bounded in entries and in bytes read,
  // whatever the image's records claim: at most twice the image's bytes, or
  // 64 MiB for a small one.
  static constexpr std::size_t MostEntries = 1u << 20;
  struct TreeBudget {
    std::size_t seen = 0;
    std::uint64_t bytes;
    bool Afford(const Extent& dir) {
      if (dir.length > bytes) return false;
      bytes -= dir.length;
      return true;
    }
  };

  // Where each file of the primary tree lies, and the directory that names
  // it; and the entries of each directory.
  void WalkPrimary(TreeBudget& budget, std::map<std::uint64_t, std::uint64_t>& named,
                   std::map<std::uint64_t, std::vector<Entry>>& primary) {
    std::vector<Extent> todo{Extent(rootStart_, rootLength_, true)};
    std::set<std::uint64_t> done;
    while (!todo.empty() && budget.seen < MostEntries) {
      Extent dir = todo.back();
      todo.pop_back();
      std::vector<Entry> entries;
      if (!done.insert(dir.start).second || !budget.Afford(dir) || !Read(dir, entries, false))
        continue;
      budget.seen += entries.size();
      for (const Entry& entry : entries) {
        const Extent* extent = ExtentOf(entry);
        if (entry.directory && extent->inside) todo.push_back(*extent);
        if (!entry.directory && extent->start != 0) named.emplace(extent->start, dir.start);
      }
      primary[dir.start] = std::move(entries);
    }
  }

  // The disk image that the boot catalog's default entry loads (El Torito),
  // shown in the root as BOOT.IMG where no file of the primary tree holds
  // it: mastering tools often hide it, and it is a floppy or hard disk of
  // its own. One that emulates no disk is shown as the sectors it loads: a
  // loader of a few sectors is then a file like any other, no disk image.
  void ShowBootImage(std::vector<Entry>& root) {
    unsigned char catalog[64];
    std::uint64_t at = Place(std::uint64_t{catalogSector_} * 2048);
    if (!Inside(at, sizeof catalog) || ReadExactly(*file_, at, catalog, sizeof catalog) <= 0)
      return;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 32; i += 2) sum += Get16(catalog + i);
    if (catalog[0] != 1 || catalog[30] != 0x55 || catalog[31] != 0xAA || (sum & 0xFFFF) != 0)
      return;
    const unsigned char* entry = catalog + 32;
    if (entry[0] != 0x88 && entry[0] != 0) return;
    std::uint64_t start = Place(std::uint64_t{Get32(entry + 8)} * 2048);
    std::uint64_t length = 0;
    switch (entry[1] & 0x0F) {
      case 1:
        length = 1228800;
        break;
      case 2:
        length = 1474560;
        break;
      case 3:
        length = 2949120;
        break;
      case 4:
        length = HardDiskLength(start);
        break;
      case 0:
        length = std::uint64_t{Get16(entry + 6)} * 512;
        break;
      default:
        return;
    }
    if (length == 0 || length > 0xFFFFFFFF || !Inside(start, length)) return;
    TreeBudget budget{0, std::max<std::uint64_t>(2 * size_, 64u << 20)};
    std::map<std::uint64_t, std::uint64_t> named;
    std::map<std::uint64_t, std::vector<Entry>> primary;
    WalkPrimary(budget, named, primary);
    if (named.count(start) != 0) return;
    std::string name = "BOOT.IMG";
    for (int n = 1;
         std::any_of(root.begin(), root.end(),
                     [&name](const Entry& other) { return EqualIgnoringCase(other.name, name); });
         ++n)
      name = "BOOT" + std::to_string(n) + ".IMG";
    Entry image;
    image.name = name;
    image.attribute = AttrReadOnly;
    image.size = static_cast<std::uint32_t>(length);
    image.identity = std::make_shared<Extent>(start, static_cast<std::uint32_t>(length), false);
    root.push_back(std::move(image));
    ShowFoldedNames(root);
  }

  // The length of a hard disk that a boot image emulates: to the end of the
  // last partition its MBR lists.
  std::uint64_t HardDiskLength(std::uint64_t start) {
    unsigned char mbr[512];
    if (!Inside(start, sizeof mbr) || ReadExactly(*file_, start, mbr, sizeof mbr) <= 0) return 0;
    std::uint64_t end = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char* part = mbr + 446 + 16 * i;
      if (part[4] == 0) continue;
      end = std::max(end, (std::uint64_t{Get32(part + 8)} + Get32(part + 12)) * 512);
    }
    return end;
  }

  void FindHidden() {
    hiddenKnown_ = true;
    TreeBudget budget{0, std::max<std::uint64_t>(2 * size_, 64u << 20)};
    std::map<std::uint64_t, std::uint64_t> named;
    std::map<std::uint64_t, std::vector<Entry>> primary;
    WalkPrimary(budget, named, primary);
    std::size_t& seen = budget.seen;
    auto afford = [&budget](const Extent& dir) { return budget.Afford(dir); };
    std::set<std::uint64_t> done;
    // The Joliet tree, each directory with the primary one it is shown as.
    std::vector<std::pair<Extent, std::uint64_t>> walk{
        {Extent(jolietStart_, jolietLength_, true), rootStart_}};
    while (!walk.empty() && seen < MostEntries) {
      auto [dir, parentShown] = walk.back();
      walk.pop_back();
      std::vector<Entry> entries;
      if (!done.insert(dir.start).second || !afford(dir) || !Read(dir, entries, true)) continue;
      seen += entries.size();
      std::map<std::uint64_t, std::size_t> holders;
      for (const Entry& entry : entries) {
        const Extent* extent = ExtentOf(entry);
        auto found = entry.directory ? named.end() : named.find(extent->start);
        if (found != named.end()) ++holders[found->second];
      }
      std::uint64_t shown = parentShown;
      std::size_t most = 0;
      for (const auto& [holder, count] : holders) {
        if (count > most) {
          most = count;
          shown = holder;
        }
      }
      for (const Entry& entry : entries) {
        const Extent* extent = ExtentOf(entry);
        if (entry.directory) {
          if (!extent->inside) continue;
          // A subdirectory of the same name in the primary tree.
          std::uint64_t child = shown;
          for (const Entry& candidate : primary[shown]) {
            if (candidate.directory && EqualIgnoringCase(candidate.name, entry.name))
              child = ExtentOf(candidate)->start;
          }
          walk.push_back({*extent, child});
        } else if (extent->start != 0 && named.count(extent->start) == 0) {
          hidden_[shown].push_back(entry);
          named.emplace(extent->start, shown);
        }
      }
    }
  }

  // A Joliet name, UCS-2 big-endian, in UTF-8; a character that could not
  // stand in a DOS name (a path separator, a control character) becomes "?".
  static std::string FromUcs2(const unsigned char* bytes, std::size_t length) {
    std::string name;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
      unsigned c = (bytes[i] << 8) | bytes[i + 1];
      if (c < 0x20 || c == '/' || c == '\\' || c == 0x7F || (c >= 0xD800 && c < 0xE000)) c = '?';
      if (c < 0x80) {
        name += static_cast<char>(c);
      } else if (c < 0x800) {
        name += static_cast<char>(0xC0 | (c >> 6));
        name += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        name += static_cast<char>(0xE0 | (c >> 12));
        name += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        name += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return name;
  }

  // Directory records; "." and ".." are left out, and so are associated
  // files (the second fork of a file, under the same name).
  bool Records(const unsigned char* bytes, std::size_t length, std::uint64_t extentStart,
               std::vector<Entry>& entries, bool joliet) {
    bool continued = false;
    for (std::size_t at = 0; at < length;) {
      std::size_t size = bytes[at];
      if (size == 0) {
        // Records never cross a sector: the rest of this one is padding.
        at = (at / Sector + 1) * Sector;
        continue;
      }
      if (size < 34 || at + size > length) return Damaged("a directory record is broken");
      const unsigned char* r = bytes + at;
      at += size;
      std::size_t nameLength = r[32];
      if (33 + nameLength > size) return Damaged("a directory record is broken");
      std::string name(reinterpret_cast<const char*>(r + 33), nameLength);
      bool directory = (r[25] & 2) != 0;
      if (joliet && nameLength > 1) name = FromUcs2(r + 33, nameLength);
      if (nameLength == 1 && name[0] == 0) {
        // The root's "." record starts the System Use Sharing Protocol: its
        // SP entry says how many bytes of every record's system use area
        // to skip.
        std::size_t sp = 34;
        if (size >= sp + 7 && r[sp] == 'S' && r[sp + 1] == 'P' && r[sp + 4] == 0xBE &&
            r[sp + 5] == 0xEF && extentStart == rootStart_ && !joliet)
          skip_ = r[sp + 6];
        continue;
      }
      if (nameLength == 1 && name[0] == 1) continue;
      if ((r[25] & 4) != 0) continue;
      Entry entry;
      if (!directory) {
        std::size_t semicolon = name.find(';');
        if (semicolon != std::string::npos) name.resize(semicolon);
        if (!name.empty() && name.back() == '.') name.pop_back();
      }
      if (name.empty()) continue;
      std::uint32_t dataLength = Get32(r + 10);
      // The further records of a file in several extents make one entry.
      if (continued) {
        continued = (r[25] & 0x80) != 0;
        if (!entries.empty() && entries.back().name == name && !directory) {
          Entry& first = entries.back();
          first.size = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(std::uint64_t{first.size} + dataLength, 0xFFFFFFFF));
          continue;
        }
      }
      continued = (r[25] & 0x80) != 0;
      entry.name = name;
      entry.directory = directory;
      // A directory that the image hides (its existence bit) is walked all
      // the same: mastering tools hide what a program on the CD still runs.
      entry.attribute = static_cast<std::uint8_t>(
          directory ? AttrDirectory : AttrReadOnly | ((r[25] & 1) != 0 ? AttrHidden : 0));
      entry.size = directory ? 0 : dataLength;
      // The recording time: years since 1900, month, day, hour, minute, second.
      if (r[18] >= 80 && r[18] < 80 + 128 && r[19] >= 1 && r[19] <= 12) {
        entry.date = static_cast<std::uint16_t>(((r[18] - 80) << 9) | (r[19] << 5) | (r[20] & 31));
        entry.time = static_cast<std::uint16_t>(((r[21] & 31) << 11) | ((r[22] & 63) << 5) |
                                                ((r[23] & 63) / 2));
      }
      // The data follow the extended attribute record, if there is one. An
      // empty file has no data, wherever its extent field points.
      std::uint64_t start = Place((static_cast<std::uint64_t>(Get32(r + 2)) + r[1]) * block_);
      if (!directory && dataLength == 0) start = 0;
      // A file in several extents, or interleaved, is not read here.
      bool plain = (r[25] & 0x80) == 0 && r[26] == 0 && r[27] == 0;
      auto extent = std::make_shared<Extent>(start, plain || directory ? dataLength : 0xFFFFFFFF,
                                             directory, Inside(start, dataLength));
      if (!directory && dataLength != 0 && PackedSize(r, size, skip_, extent->unpacked)) {
        extent->packed = true;
        entry.size = extent->unpacked;
      }
      entry.identity = std::move(extent);
      entries.push_back(std::move(entry));
    }
    ShowFoldedNames(entries);
    return true;
  }

  std::unique_ptr<File> file_;
  std::uint64_t discStart_;
  std::uint64_t volumeOffset_ = 0;  // in bytes: what the volume's addresses count before the image
  std::uint64_t size_ = 0;
  std::uint32_t block_ = 2048;
  std::uint64_t rootStart_ = 0;
  std::uint32_t rootLength_ = 0;
  // The Joliet tree's root, where the image has one (length 0 if not).
  std::uint64_t jolietStart_ = 0;
  std::uint32_t jolietLength_ = 0;
  // The boot catalog's sector, where the image has a boot record (0 if not).
  std::uint32_t catalogSector_ = 0;
  bool hiddenKnown_ = false;
  // The files only the Joliet tree names, by the primary directory they show in.
  std::map<std::uint64_t, std::vector<Entry>> hidden_;
  std::set<std::uint64_t> entered_;
  std::size_t skip_ = 0;  // of each record's system use area, as the root's SP entry says
};

class CdFile : public ReadOnlyFile {
 public:
  CdFile(std::shared_ptr<CdImage> image, const Extent& extent)
      : ReadOnlyFile(Refusal::ReadOnlyDrive),
        image_(std::move(image)),
        start_(extent.start),
        length_(extent.length) {}
  bool StampOf(Stamp& stamp) override {
    stamp = Stamp();
    stamp.mode = 0444;
    return true;
  }
  std::int64_t Length() override { return length_; }
  int Read(std::int64_t position, void* bytes, unsigned count) override {
    if (position >= length_) return 0;
    count = static_cast<unsigned>(std::min<std::int64_t>(count, length_ - position));
    return image_->ReadAt(start_ + static_cast<std::uint64_t>(position), bytes, count)
               ? static_cast<int>(count)
               : -1;
  }
  bool Flush() override { return true; }
  bool Close() override { return true; }

 private:
  std::shared_ptr<CdImage> image_;
  std::uint64_t start_;
  std::int64_t length_;
};

// A file compressed by zisofs: a header, a table of where each block's
// compressed bytes begin, and the blocks, each a zlib stream (none at all for
// a block of zeros). Read one block at a time.
class PackedFile : public CdFile {
 public:
  PackedFile(std::shared_ptr<CdImage> image, const Extent& extent)
      : CdFile(std::move(image), extent), unpacked_(extent.unpacked) {}

  // Checks the header against the ZF entry.
  bool Start() {
    unsigned char header[16];
    static const unsigned char Magic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
    if (CdFile::Length() < 16 || CdFile::Read(0, header, 16) != 16) return Broken();
    shift_ = header[13];
    table_ = header[12] * 4u;
    if (std::memcmp(header, Magic, 8) != 0 || Get32(header + 8) != unpacked_ || table_ < 16 ||
        shift_ < 15 || shift_ > 17)
      return Broken();
    std::uint64_t blocks = (std::uint64_t{unpacked_} + (1u << shift_) - 1) >> shift_;
    std::uint64_t packed = static_cast<std::uint64_t>(CdFile::Length());
    if (table_ + (blocks + 1) * 4 > packed) return Broken();
    // The table, checked whole: each block begins where the one before it
    // ends, and the last ends inside the file.
    std::vector<unsigned char> table((blocks + 1) * 4);
    if (CdFile::Read(static_cast<std::int64_t>(table_), table.data(),
                     static_cast<unsigned>(table.size())) != static_cast<int>(table.size()))
      return Broken();
    std::uint64_t size = 1u << shift_;
    for (std::size_t i = 0; i <= blocks; ++i) {
      pointers_.push_back(Get32(table.data() + 4 * i));
      // Compressed, a block grows by a few bytes at most.
      if (i == 0 ? pointers_[0] < table_ + table.size()
                 : pointers_[i] < pointers_[i - 1] ||
                       pointers_[i] - pointers_[i - 1] > size + size / 8 + 64)
        return Broken();
    }
    return pointers_.back() <= packed || Broken();
  }

  std::int64_t Length() override { return unpacked_; }

  int Read(std::int64_t position, void* bytes, unsigned count) override {
    if (position >= unpacked_) return 0;
    count = static_cast<unsigned>(std::min<std::int64_t>(count, unpacked_ - position));
    auto* into = static_cast<unsigned char*>(bytes);
    for (unsigned done = 0; done < count;) {
      std::uint64_t at = static_cast<std::uint64_t>(position) + done;
      std::uint64_t block = at >> shift_;
      if (block != loaded_ && !Load(block)) return -1;
      std::size_t from = at - (block << shift_);
      std::size_t part = std::min<std::size_t>(count - done, data_.size() - from);
      std::memcpy(into + done, data_.data() + from, part);
      done += static_cast<unsigned>(part);
    }
    return static_cast<int>(count);
  }

 private:
  bool Broken() { return Damaged("a compressed file is broken"); }

  bool Load(std::uint64_t block) {
    loaded_ = ~std::uint64_t{0};
    std::uint64_t size = 1u << shift_;
    std::size_t expected =
        static_cast<std::size_t>(std::min(size, std::uint64_t{unpacked_} - (block << shift_)));
    std::uint32_t from = pointers_[block], to = pointers_[block + 1];
    data_.assign(expected, 0);
    if (from == to) {
      loaded_ = block;
      return true;
    }
    std::vector<unsigned char> packed(to - from);
    if (CdFile::Read(from, packed.data(), static_cast<unsigned>(packed.size())) !=
        static_cast<int>(packed.size()))
      return Broken();
    uLongf length = expected;
    if (uncompress(data_.data(), &length, packed.data(), packed.size()) != Z_OK ||
        length != expected)
      return Broken();
    loaded_ = block;
    return true;
  }

  std::uint32_t unpacked_;
  unsigned shift_ = 15;
  std::uint64_t table_ = 16;
  std::vector<std::uint32_t> pointers_;  // where each block begins, and where the last ends
  std::uint64_t loaded_ = ~std::uint64_t{0};
  std::vector<unsigned char> data_;
};

class CdDirectory : public Directory {
 public:
  CdDirectory(std::shared_ptr<CdImage> image, std::vector<std::uint64_t> path, const Extent& extent)
      : image_(std::move(image)), path_(std::move(path)), extent_(extent) {
    path_.push_back(extent.start);
  }

  bool List(Listing& entries) override {
    if (!listing_) {
      auto read = std::make_shared<std::vector<Entry>>();
      if (!image_->List(extent_, *read)) return false;
      listing_ = std::move(read);
    }
    entries = listing_;
    return true;
  }

  bool Look(const Entry& listed, Entry& now) override {
    now = listed;
    return true;
  }

  bool Resolve(const std::string& name, Entry& entry) override {
    Listing entries;
    return List(entries) && FindNamed(*entries, name, entry);
  }

  std::unique_ptr<Directory> Enter(const Entry& entry, bool) override {
    const Extent* extent = ExtentOf(entry);
    if (extent == nullptr || !extent->directory) {
      SetError(ErrorPathNotFound, "it is not a directory");
      return nullptr;
    }
    if (!extent->inside) {
      Damaged("an extent lies past its end");
      return nullptr;
    }
    if (std::find(path_.begin(), path_.end(), extent->start) != path_.end()) {
      Damaged("a directory leads back to one above it");
      return nullptr;
    }
    // Every directory is walked once: records that lead to one directory
    // from several places could make the walk grow with their product.
    if (!image_->EnterOnce(extent->start)) {
      Damaged("a directory is reached a second time");
      return nullptr;
    }
    // The directory that holds this one shows the archives in it.
    return std::make_unique<CdDirectory>(image_, path_, *extent);
  }

  std::unique_ptr<File> Open(const Entry& entry, bool, OpenMode mode) override {
    const Extent* extent = ExtentOf(entry);
    if (extent == nullptr || extent->directory) {
      SetError(ErrorNotAllowed, "it is not a file");
      return nullptr;
    }
    if (mode == OpenReadWrite) {
      ReadOnly();
      return nullptr;
    }
    if (extent->length == 0xFFFFFFFF) {
      SetError(ErrorCannotRead, "lies in several extents, which klaricom cannot read");
      return nullptr;
    }
    if (!extent->inside) {
      Damaged("an extent lies past its end");
      return nullptr;
    }
    if (extent->packed) {
      auto packed = std::make_unique<PackedFile>(image_, *extent);
      if (!packed->Start()) return nullptr;
      return packed;
    }
    return std::make_unique<CdFile>(image_, *extent);
  }

  bool Rename(const Entry&, bool, const std::string&) override { return ReadOnly(); }

  bool SameAs(const Directory& other) const override {
    auto* cd = dynamic_cast<const CdDirectory*>(&other);
    return cd != nullptr && cd->image_ == image_ && cd->extent_.start == extent_.start;
  }
  bool StillIn(const Directory&) const override { return true; }
  std::unique_ptr<Replacement> BeginReplacement(const Entry&, File&) override {
    ReadOnly();
    return nullptr;
  }
  bool CanReplace() const override { return ReadOnly(); }
  bool InContainer() const override { return true; }
  const char* KindName() const override { return "CD"; }

 private:
  std::shared_ptr<CdImage> image_;
  std::vector<std::uint64_t> path_;  // the extents of the directories down to this one
  Extent extent_;
  Listing listing_;
};

}  // namespace

bool HoldsCdImage(File& file) {
  DataTrack track;
  return FindDataTrack(file, track) || HoldsCueSheet(file);
}

std::unique_ptr<Directory> EnterCdImage(std::unique_ptr<File> file, std::uint64_t discStart) {
  // A raw image is read as the 2048-byte sectors of its data track.
  DataTrack track;
  if (FindDataTrack(*file, track)) file = TrackData(std::move(file), track);
  auto image = std::make_shared<CdImage>(std::move(file), discStart);
  Entry root;
  if (!image->Load(root)) return nullptr;
  return std::make_unique<CdDirectory>(image, std::vector<std::uint64_t>(), *ExtentOf(root));
}

}  // namespace host

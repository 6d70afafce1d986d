// A CHD image (compressed hunks of data), version 5, of a hard disk: a
// header of big-endian fields, a map with one entry for each hunk (a fixed
// number of the disk's bytes), and the hunks, each stored by one of the four
// codecs the header lists, as it is, or as a copy of an earlier hunk. The
// map is itself stored compressed: the entries' types Huffman-coded, then
// each entry's length and reference in as many bits as the map's header
// says, the whole checked by a CRC-16; each hunk is checked by its own
// CRC-16 when it is read. Only read: every hunk a heal would change is
// stored compressed or shared.
#include "platform/disks/chd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/disks/chd_codecs.h"
#include "platform/disks/chd_image.h"
#include "platform/disks/image_tables.h"
#include "platform/disks/piecewise.h"
#include "platform/dos.h"

namespace host::disks::chd {
namespace {

constexpr std::size_t kHeaderSize = 124;
constexpr const char* kCut = "the CHD image is cut short";
// The largest hunk read (chdman makes 4 KiB for hard disks, 19,584 bytes
// for CDs) and the most hunks: 16 bytes of map each, held while the disk is.
constexpr std::uint32_t kLargestHunk = 1u << 20;
constexpr std::uint64_t kMostHunks = 1u << 22;
// The most metadata entries followed; a chain longer than this is a loop.
constexpr int kMostMetadata = 1024;

// The types of the version 5 map's entries. Of those the map stores, the
// runs repeat the type before them and the last five say in fewer bits a
// copy of the hunk copied last (or of the one after it); each is turned into
// one of the first seven.
enum HunkType : std::uint8_t {
  kCodecLast = 3,  // 0 to 3: packed by the header's codec of that number
  kStored = 4,
  kSelf = 5,
  kParent = 6,
  kRunSmall = 7,
  kRunLarge = 8,
  kSelf0 = 9,
  kSelf1 = 10,
  kParentSelf = 11,
  kParent0 = 12,
  kParent1 = 13,
  // The map of an image whose hunks are all stored as they are: a hunk at
  // block 0 reads as zeros, and no hunk has a CRC.
  kZeros = 0xFE,
  kStoredUnchecked = 0xFF,
};

// Where a hunk's bytes lie in the file and how they are stored.
struct Hunk {
  std::uint64_t offset = 0;  // in the file; for a copy, the hunk copied
  std::uint32_t length = 0;  // of its packed bytes
  std::uint16_t crc = 0;     // of its unpacked bytes
  std::uint8_t type = kZeros;
};

// The types of every hunk, as the map's Huffman code and runs give them.
bool ReadTypes(BitReader& bits, std::vector<Hunk>& hunks) {
  HuffmanCode code(16, 8);
  if (!code.ReadLengthsInRuns(bits)) return Damaged("the CHD map's code is not a code");
  std::uint8_t last = 0;
  std::uint64_t repeat = 0;
  for (Hunk& hunk : hunks) {
    if (repeat > 0) {
      hunk.type = last;
      --repeat;
      continue;
    }
    auto value = static_cast<std::uint8_t>(code.Decode(bits));
    if (value == kRunSmall) {
      repeat = 2 + code.Decode(bits);
    } else if (value == kRunLarge) {
      repeat = 2 + 16 + (code.Decode(bits) << 4);
      repeat += code.Decode(bits);
    } else if (value > kParent1) {
      return Damaged("the CHD map gives a hunk a type that does not exist");
    } else {
      last = value;
    }
    hunk.type = last;
  }
  return true;
}

// The version 5 map, with every copy turned into the entry of the hunk it
// copies, and the CRC of the map as its entries were stored checked.
bool ReadMap(ImageFile& image, const Header& header, Metadata& tables, std::vector<Hunk>& hunks) {
  unsigned char head[16];
  if (!ReadInFile(image, header.mapAt, head, sizeof head, "the CHD map lies off the file"))
    return false;
  std::uint64_t mapBytes = Be32(head);
  std::uint64_t offset =
      (static_cast<std::uint64_t>(Be32(head + 4)) << 16) | (head[8] << 8 | head[9]);
  std::uint16_t mapCrc = static_cast<std::uint16_t>(head[10] << 8 | head[11]);
  int lengthBits = head[12], selfBits = head[13], parentBits = head[14];
  if (lengthBits > 32 || selfBits > 32 || parentBits > 48)
    return Damaged("the CHD map's fields are wider than any hunk needs");
  std::vector<unsigned char> packed;
  if (!ReadInFile(image, header.mapAt + 16, static_cast<std::size_t>(mapBytes), packed,
                  "the CHD map lies off the file"))
    return false;
  tables.Add(header.mapAt, 16 + mapBytes);
  BitReader bits(packed.data(), packed.size());
  if (!ReadTypes(bits, hunks)) return false;
  std::uint16_t crc = 0xFFFF;
  std::uint64_t lastSelf = 0;
  for (std::size_t index = 0; index < hunks.size(); ++index) {
    Hunk& hunk = hunks[index];
    switch (hunk.type) {
      case kStored:
        hunk.length = header.hunkBytes;
        [[fallthrough]];
      case 0:
      case 1:
      case 2:
      case 3:
        if (hunk.type != kStored) hunk.length = static_cast<std::uint32_t>(bits.Read(lengthBits));
        hunk.offset = offset;
        offset += hunk.length;
        hunk.crc = static_cast<std::uint16_t>(bits.Read(16));
        break;
      case kSelf:
        hunk.offset = lastSelf = bits.Read(selfBits);
        break;
      case kSelf1:
        ++lastSelf;
        [[fallthrough]];
      case kSelf0:
        hunk.type = kSelf;
        hunk.offset = lastSelf;
        break;
      default:  // every kind of hunk kept in the parent
        if (hunk.type == kParent) bits.Read(parentBits);
        hunk.type = kParent;
        break;
    }
    if (hunk.type == kParent && !header.hasParent)
      return Damaged("the CHD map points into a parent image that the image does not name");
    if (hunk.type == kParent)
      return NotRead("its hunks lie in a parent CHD image, which is not read here");
    unsigned char entry[12];
    entry[0] = hunk.type;
    PutBe(entry + 1, hunk.length, 3);
    PutBe(entry + 4, hunk.offset, 6);
    PutBe(entry + 10, hunk.crc, 2);
    crc = Crc16(entry, sizeof entry, crc);
  }
  if (bits.Over()) return Damaged("the CHD map is cut short");
  if (crc != mapCrc) return Damaged("the CHD map fails its CRC");
  return true;
}

// The map of an image stored without codecs: a 32-bit block number for
// each hunk.
bool ReadPlainMap(ImageFile& image, const Header& header, Metadata& tables,
                  std::vector<Hunk>& hunks) {
  std::vector<unsigned char> map;
  if (!ReadInFile(image, header.mapAt, static_cast<std::size_t>(hunks.size() * 4), map,
                  "the CHD map lies off the file"))
    return false;
  tables.Add(header.mapAt, map.size());
  for (std::size_t index = 0; index < hunks.size(); ++index) {
    std::uint64_t block = Be32(map.data() + 4 * index);
    hunks[index].type = block == 0 ? kZeros : kStoredUnchecked;
    hunks[index].offset = block * header.hunkBytes;
    hunks[index].length = header.hunkBytes;
  }
  return true;
}

// Every hunk's bytes in the file and clear of its tables, every codec it
// names listed, and every copy made the entry of the hunk it copies.
bool CheckHunks(const Header& header, const Metadata& tables, std::uint64_t fileSize,
                std::vector<Hunk>& hunks) {
  for (std::size_t index = 0; index < hunks.size(); ++index) {
    Hunk& hunk = hunks[index];
    if (hunk.type == kSelf) {
      if (hunk.offset >= index)
        return Damaged("the CHD map copies a hunk that does not come before");
      hunk = hunks[static_cast<std::size_t>(hunk.offset)];
      continue;
    }
    if (hunk.type == kZeros) continue;
    if (hunk.type <= kCodecLast && header.codecs[hunk.type] == 0)
      return Damaged("the CHD map names a codec that the header does not list");
    if (hunk.length > 2 * static_cast<std::uint64_t>(header.hunkBytes) + 4096)
      return Damaged("a hunk of the CHD image is larger than any codec makes it");
    if (!InFile(hunk.offset, hunk.length, fileSize))
      return Damaged("the CHD map points off the file");
    if (tables.Touches(hunk.offset, hunk.length))
      return Damaged("the CHD map points onto the image's own tables");
  }
  return true;
}

// The metadata entries' places, the tracks a CD's entries list, and whether
// any says the image is a DVD or a LaserDisc rather than a hard disk or CD.
bool ReadMetadata(ImageFile& image, const Header& header, Metadata& tables,
                  std::vector<Track>& tracks, std::string& notDisk) {
  std::uint64_t at = header.metadataAt;
  for (int count = 0; at != 0; ++count) {
    if (count == kMostMetadata) return Damaged("the CHD metadata runs in a loop");
    unsigned char entry[16];
    if (!ReadInFile(image, at, entry, sizeof entry, "the CHD metadata lies off the file"))
      return false;
    std::uint32_t tag = Be32(entry);
    std::uint64_t length = Be32(entry + 4) & 0xFFFFFF;
    if (!InFile(at, 16 + length, image.Size()))
      return Damaged("the CHD metadata lies off the file");
    tables.Add(at, 16 + length);
    if (tag == Tag("CHT2") || tag == Tag("CHTR")) {
      std::vector<unsigned char> text;
      if (length > 1024 || !ReadInFile(image, at + 16, static_cast<std::size_t>(length), text,
                                       "the CHD metadata lies off the file"))
        return length > 1024 ? Damaged("a CHD track's metadata is longer than any track's") : false;
      Track track;
      std::string line(text.begin(), std::find(text.begin(), text.end(), 0));
      if (!ReadTrack(line, track))
        return Damaged("a CHD track's metadata does not say its type and length");
      tracks.push_back(track);
    }
    for (const char* cd : {"CHCD", "CHGT", "CHGD"}) {
      if (tag == Tag(cd)) notDisk = "a CD of a kind whose tracks are not read here";
    }
    if (tag == Tag("DVD ")) notDisk = "a DVD";
    if (tag == Tag("AVAV")) notDisk = "a LaserDisc";
    at = Be64(entry + 8);
  }
  return true;
}

// The hunks read through the map, each unpacked and checked by its CRC.
class ChdDisk final : public ReadOnlyDisk<ChdDisk> {
 public:
  ChdDisk(std::shared_ptr<ImageFile> image, const Header& header, std::vector<Hunk> hunks)
      : ReadOnlyDisk(header.logical, kOnlyRead),
        image_(std::move(image)),
        header_(header),
        hunks_(std::move(hunks)),
        codecs_(header.hunkBytes),
        kept_(std::clamp<std::size_t>(kKeptBytes / header.hunkBytes, 4, 256)) {
    for (Kept& kept : kept_) kept.bytes.resize(header.hunkBytes);
  }

  // What of [offset, offset + count) lies in one hunk.
  std::size_t ReadPiece(std::uint64_t offset, unsigned char* into, std::size_t count) {
    std::uint64_t index = offset / header_.hunkBytes;
    std::size_t within = static_cast<std::size_t>(offset % header_.hunkBytes);
    std::size_t part = std::min<std::size_t>(count, header_.hunkBytes - within);
    const unsigned char* hunk = Load(static_cast<std::size_t>(index));
    if (hunk == nullptr) return 0;
    std::memcpy(into, hunk + within, part);
    return part;
  }

  // A write is refused in any case; where one is asked for (a heal of a
  // file in the disk), the whole image is first checked by its SHA-1, once,
  // so that the line says whether the image is damaged too. A walk reads
  // only what its volume's tables lead to, each hunk checked by its CRC:
  // the whole costs every hunk unpacked.
  bool Owns(std::uint64_t offset, std::uint64_t count, std::string& why) const override {
    ReadOnlyDisk::Owns(offset, count, why);
    if (!const_cast<ChdDisk&>(*this).WholeIsSound()) why = wholeWhy_;
    return false;
  }

 private:
  bool WholeIsSound() {
    if (wholeChecked_) return wholeWhy_.empty();
    wholeChecked_ = true;
    if (std::all_of(header_.rawSha1.begin(), header_.rawSha1.end(),
                    [](unsigned char b) { return b == 0; }))
      return true;
    Sha1 sha1;
    for (std::size_t index = 0; index < hunks_.size(); ++index) {
      const unsigned char* hunk = Load(index);
      if (hunk == nullptr) {
        wholeWhy_ = DosErrorText();
        return false;
      }
      std::uint64_t at = std::uint64_t{index} * header_.hunkBytes;
      sha1.Add(hunk, static_cast<std::size_t>(
                         std::min<std::uint64_t>(header_.hunkBytes, header_.logical - at)));
    }
    if (sha1.Digest() != header_.rawSha1)
      wholeWhy_ = "the image is damaged: the CHD image's data fail their SHA-1";
    return wholeWhy_.empty();
  }

  // The unpacked bytes of a hunk's stored data, by where the file keeps them,
  // so that the hunks that copy one another share them; the walk reads a
  // volume's tables and directories again and again.
  struct Kept {
    std::uint64_t key = ~std::uint64_t{0};
    std::uint64_t used = 0;
    std::vector<unsigned char> bytes;
  };
  static constexpr std::size_t kKeptBytes = 1u << 20;

  // The hunk's unpacked bytes, checked by its CRC; null, with the error set,
  // where they cannot be had.
  const unsigned char* Load(std::size_t index) {
    const Hunk& hunk = hunks_[index];
    std::uint64_t key = hunk.offset << 8 | hunk.type;
    if (auto found = where_.find(key); found != where_.end()) {
      Kept& kept = kept_[found->second];
      kept.used = ++clock_;
      return kept.bytes.data();
    }
    // The slot used longest ago, found by a walk over the slots only when a
    // hunk is unpacked, which costs far more.
    Kept* slot = &kept_[0];
    for (Kept& kept : kept_) {
      if (kept.used < slot->used) slot = &kept;
    }
    where_.erase(slot->key);
    slot->key = ~std::uint64_t{0};
    std::vector<unsigned char>& out = slot->bytes;
    if (hunk.type == kZeros) {
      std::fill(out.begin(), out.end(), 0);
    } else if (hunk.type == kStored || hunk.type == kStoredUnchecked) {
      if (!image_->Read(hunk.offset, out.data(), out.size())) return Damaged(kCut), nullptr;
    } else {
      packed_.resize(hunk.length);
      if (!image_->Read(hunk.offset, packed_.data(), packed_.size())) return Damaged(kCut), nullptr;
      if (!codecs_.Unpack(header_.codecs[hunk.type], packed_.data(), packed_.size(), out.data()))
        return nullptr;
    }
    if (hunk.type <= kStored && Crc16(out.data(), out.size()) != hunk.crc)
      return Damaged("a hunk of the CHD image fails its CRC"), nullptr;
    slot->key = key;
    slot->used = ++clock_;
    where_[key] = static_cast<std::size_t>(slot - kept_.data());
    return out.data();
  }

  std::shared_ptr<ImageFile> image_;
  Header header_;
  std::vector<Hunk> hunks_;
  Codecs codecs_;
  std::vector<Kept> kept_;
  std::unordered_map<std::uint64_t, std::size_t> where_;  // the slot of each key kept
  std::uint64_t clock_ = 0;
  std::vector<unsigned char> packed_;
  bool wholeChecked_ = false;
  std::string wholeWhy_;  // why the whole fails its check, once checked; empty if it passes
};

}  // namespace

bool Recognise(ImageFile& image) {
  unsigned char magic[8];
  return image.Size() >= 16 && image.Read(0, magic, sizeof magic) &&
         std::memcmp(magic, "MComprHD", 8) == 0;
}

namespace {

bool ReadHeader(ImageFile& image, Header& header) {
  unsigned char bytes[kHeaderSize];
  if (!ReadInFile(image, 0, bytes, 16, kCut)) return false;
  std::uint32_t version = Be32(bytes + 12);
  if (version != 5)
    return NotRead("it is a CHD image of version " + std::to_string(version) +
                   ", which is not read here (only version 5 is)");
  if (Be32(bytes + 8) != kHeaderSize) return Damaged("the CHD header has the wrong length");
  if (!ReadInFile(image, 0, bytes, sizeof bytes, kCut)) return false;
  for (std::size_t i = 0; i < 4; ++i) header.codecs[i] = Be32(bytes + 16 + 4 * i);
  header.logical = Be64(bytes + 32);
  header.mapAt = Be64(bytes + 40);
  header.metadataAt = Be64(bytes + 48);
  header.hunkBytes = Be32(bytes + 56);
  header.unitBytes = Be32(bytes + 60);
  header.hasParent = std::any_of(bytes + 104, bytes + 124, [](unsigned char b) { return b != 0; });
  std::copy(bytes + 64, bytes + 84, header.rawSha1.begin());
  if (header.hunkBytes == 0 || header.hunkBytes > kLargestHunk || Be32(bytes + 60) == 0)
    return Damaged("the CHD header gives an impossible hunk size");
  header.hunkCount = header.logical / header.hunkBytes + (header.logical % header.hunkBytes != 0);
  if (header.hunkCount > kMostHunks)
    return NotRead("its CHD image holds more hunks than klaricom reads (" +
                   std::to_string(header.hunkCount) + ")");
  if (header.hasParent)
    return NotRead("it is a CHD image made over a parent image, which is not read here");
  return true;
}

}  // namespace

bool ReadContents(ImageFile& image, Contents& contents) {
  if (!ReadHeader(image, contents.header)) return false;
  contents.tables.Add(0, kHeaderSize);
  if (!ReadMetadata(image, contents.header, contents.tables, contents.tracks, contents.notDisk))
    return false;
  contents.cd = !contents.tracks.empty();
  for (std::uint32_t codec : contents.header.codecs) {
    if (codec == Tag("cdzl") || codec == Tag("cdlz") || codec == Tag("cdfl") ||
        codec == Tag("cdzs"))
      contents.cd = true;
  }
  return true;
}

std::unique_ptr<Disk> OpenHunks(std::shared_ptr<ImageFile> image, Contents& contents) {
  const Header& header = contents.header;
  std::vector<Hunk> hunks(static_cast<std::size_t>(header.hunkCount));
  bool read = header.codecs[0] == 0 ? ReadPlainMap(*image, header, contents.tables, hunks)
                                    : ReadMap(*image, header, contents.tables, hunks);
  if (!read) return nullptr;
  if (!contents.tables.Seal()) return Damaged("the CHD image's tables overlap");
  if (!CheckHunks(header, contents.tables, image->Size(), hunks)) return nullptr;
  return std::make_unique<ChdDisk>(std::move(image), header, std::move(hunks));
}

namespace {

std::unique_ptr<Disk> Open(std::shared_ptr<ImageFile> image, const OpenBeside&) {
  Contents contents;
  if (!ReadContents(*image, contents)) return nullptr;
  if (!contents.notDisk.empty())
    return NotRead("it is a CHD image of " + contents.notDisk + ", which is not read here");
  // A CD is for the CD kind to read, through OpenChdCd.
  if (contents.cd) {
    Fail(host::Failure{ErrorNotAllowed, "", "it is a CHD image of a CD", true});
    return nullptr;
  }
  return OpenHunks(std::move(image), contents);
}

}  // namespace
}  // namespace host::disks::chd

namespace host::disks {

const Layout& ChdLayout() {
  static const Layout layout{"CHD", "CHD", chd::Recognise, chd::Open};
  return layout;
}

}  // namespace host::disks

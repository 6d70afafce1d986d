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

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/disks/image_tables.h"

namespace host::disks {
namespace {

constexpr std::size_t kHeaderSize = 124;
constexpr const char* kCut = "the CHD image is cut short";
constexpr const char* kOnlyRead =
    "its sectors are stored compressed in the CHD image, which is only read";
// The largest hunk read (chdman makes 4 KiB for hard disks, 19,584 bytes
// for CDs) and the most hunks: 16 bytes of map each, held while the disk is.
constexpr std::uint32_t kLargestHunk = 1u << 20;
constexpr std::uint64_t kMostHunks = 1u << 22;
// The most metadata entries followed; a chain longer than this is a loop.
constexpr int kMostMetadata = 1024;

// A four-letter name ("zlib") as the header and the metadata store it.
constexpr std::uint32_t Tag(const char* name) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
         static_cast<unsigned char>(name[3]);
}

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

// The CRC-16 of the map and the hunks: CCITT's polynomial, from 0xFFFF,
// most significant bit first.
std::uint16_t Crc16(const unsigned char* bytes, std::size_t count, std::uint16_t crc = 0xFFFF) {
  static const std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> made{};
    for (unsigned byte = 0; byte < 256; ++byte) {
      std::uint16_t value = static_cast<std::uint16_t>(byte << 8);
      for (int bit = 0; bit < 8; ++bit)
        value = static_cast<std::uint16_t>(value & 0x8000 ? (value << 1) ^ 0x1021 : value << 1);
      made[byte] = value;
    }
    return made;
  }();
  for (std::size_t i = 0; i < count; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ bytes[i]) & 0xFF]);
  return crc;
}

// Bits from the most significant of each byte first; past the end they read
// as zeros, and Over says that the reading ran past it.
class BitReader {
 public:
  BitReader(const unsigned char* bytes, std::size_t count) : bytes_(bytes), count_(count) {}
  // The next count bits (at most 24), without taking them.
  std::uint32_t Peek(int count) const {
    if (count == 0) return 0;
    std::uint64_t byte = at_ / 8;
    std::uint32_t window = 0;
    for (std::uint64_t i = 0; i < 4; ++i)
      window = window << 8 | (byte + i < count_ ? bytes_[byte + i] : 0u);
    return (window << (at_ % 8)) >> (32 - count);
  }
  void Skip(int count) { at_ += static_cast<std::uint64_t>(count); }
  // The next count bits (at most 64), taken.
  std::uint64_t Read(int count) {
    std::uint64_t value = 0;
    while (count > 0) {
      int part = std::min(count, 16);
      value = value << part | Peek(part);
      Skip(part);
      count -= part;
    }
    return value;
  }
  bool Over() const { return at_ > static_cast<std::uint64_t>(count_) * 8; }

 private:
  const unsigned char* bytes_;
  std::size_t count_;
  std::uint64_t at_ = 0;
};

// A canonical Huffman code of some symbols, each at most maxBits long, as
// the map's types and the huff codec store theirs: the code lengths come
// first, run-length or themselves Huffman-coded, and the codes follow from
// the lengths, the longest taking the lowest values.
class HuffmanCode {
 public:
  HuffmanCode(int symbols, int maxBits)
      : lengths_(static_cast<std::size_t>(symbols)), maxBits_(maxBits), lookup_(1u << maxBits) {}

  // Lengths of 4 bits (5 for codes of 16 bits or more, 3 below 8), where a
  // 1 escapes a literal 1 or a run of one length three times or more.
  bool ReadLengthsInRuns(BitReader& bits) {
    int width = maxBits_ >= 16 ? 5 : maxBits_ >= 8 ? 4 : 3;
    for (std::size_t symbol = 0; symbol < lengths_.size();) {
      auto length = static_cast<std::uint8_t>(bits.Read(width));
      std::size_t repeat = 1;
      if (length == 1) {
        length = static_cast<std::uint8_t>(bits.Read(width));
        if (length != 1) repeat = bits.Read(width) + 3;
      }
      if (repeat > lengths_.size() - symbol) return false;
      std::fill_n(lengths_.begin() + static_cast<std::ptrdiff_t>(symbol), repeat, length);
      symbol += repeat;
    }
    return Build() && !bits.Over();
  }

  // Lengths coded by a small code of 24 symbols read first: symbol 0 repeats
  // the last length, any other is the length plus one.
  bool ReadLengthsCoded(BitReader& bits) {
    HuffmanCode small(24, 6);
    small.lengths_[0] = static_cast<std::uint8_t>(bits.Read(3));
    std::size_t start = bits.Read(3) + 1;
    std::uint8_t count = 0;
    for (std::size_t symbol = 1; symbol < 24; ++symbol) {
      if (symbol < start || count == 7) continue;
      count = static_cast<std::uint8_t>(bits.Read(3));
      small.lengths_[symbol] = count == 7 ? 0 : count;
    }
    if (!small.Build()) return false;
    int runBits = 0;
    for (std::size_t left = lengths_.size() - 9; left != 0; left >>= 1) ++runBits;
    std::uint8_t last = 0;
    for (std::size_t symbol = 0; symbol < lengths_.size();) {
      std::uint32_t value = small.Decode(bits);
      if (value != 0) {
        lengths_[symbol++] = last = static_cast<std::uint8_t>(value - 1);
        continue;
      }
      std::uint64_t repeat = bits.Read(3) + 2;
      if (repeat == 9) repeat += bits.Read(runBits);
      for (; repeat != 0 && symbol < lengths_.size(); --repeat) lengths_[symbol++] = last;
      if (bits.Over()) return false;
    }
    return Build() && !bits.Over();
  }

  std::uint32_t Decode(BitReader& bits) const {
    std::uint32_t entry = lookup_[bits.Peek(maxBits_)];
    bits.Skip(static_cast<int>(entry & 0x1F));
    return entry >> 5;
  }

 private:
  // The codes from the lengths, and the table of every maxBits-bit window
  // to its symbol and length; false if the lengths make no code.
  bool Build() {
    std::array<std::uint32_t, 33> firstOfLength{};
    for (std::uint8_t length : lengths_) {
      if (length > maxBits_) return false;
      ++firstOfLength[length];
    }
    std::uint32_t start = 0;
    for (int length = 32; length > 0; --length) {
      std::uint32_t next = (start + firstOfLength[static_cast<std::size_t>(length)]) >> 1;
      if (length != 1 && next * 2 != start + firstOfLength[static_cast<std::size_t>(length)])
        return false;
      firstOfLength[static_cast<std::size_t>(length)] = start;
      start = next;
    }
    std::fill(lookup_.begin(), lookup_.end(), 0);
    for (std::size_t symbol = 0; symbol < lengths_.size(); ++symbol) {
      int length = lengths_[symbol];
      if (length == 0) continue;
      std::uint64_t code = firstOfLength[static_cast<std::size_t>(length)]++;
      int shift = maxBits_ - length;
      std::uint64_t from = code << shift, to = (code + 1) << shift;
      if (to > lookup_.size()) return false;
      std::fill(lookup_.begin() + static_cast<std::ptrdiff_t>(from),
                lookup_.begin() + static_cast<std::ptrdiff_t>(to),
                static_cast<std::uint32_t>(symbol << 5 | static_cast<std::size_t>(length)));
    }
    return true;
  }

  std::vector<std::uint8_t> lengths_;
  int maxBits_;
  std::vector<std::uint32_t> lookup_;
};

// Where a hunk's bytes lie in the file and how they are stored.
struct Hunk {
  std::uint64_t offset = 0;  // in the file; for a copy, the hunk copied
  std::uint32_t length = 0;  // of its packed bytes
  std::uint16_t crc = 0;     // of its unpacked bytes
  std::uint8_t type = kZeros;
};

struct Header {
  std::array<std::uint32_t, 4> codecs{};
  std::uint64_t logical = 0, mapAt = 0, metadataAt = 0;
  std::uint32_t hunkBytes = 0, unitBytes = 0;
  std::uint64_t hunkCount = 0;
  bool hasParent = false;
};

void PutBe(unsigned char* into, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) into[i] = static_cast<unsigned char>(value);
}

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

// A track of a CD, as the image's metadata lists it.
struct Track {
  std::string type;                // "MODE1", "MODE1_RAW", "AUDIO", ...
  std::uint64_t frames = 0;        // in the image, its stored pregap included
  std::uint64_t storedPregap = 0;  // frames before its first sector
};

// The value of a field "NAME:value" of a track's metadata text.
std::string Field(const std::string& text, const std::string& name) {
  std::size_t at = 0;
  while ((at = text.find(name + ":", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == ' ') {
      std::size_t from = at + name.size() + 1;
      return text.substr(from, text.find(' ', from) - from);
    }
    at += name.size();
  }
  return std::string();
}

bool ReadTrack(const std::string& text, Track& track) {
  track.type = Field(text, "TYPE");
  std::string frames = Field(text, "FRAMES"), pregap = Field(text, "PREGAP");
  if (track.type.empty() || frames.empty() || frames.size() > 9 ||
      frames.find_first_not_of("0123456789") != std::string::npos)
    return false;
  track.frames = std::stoull(frames);
  // A pregap whose type begins with V is stored in the image, before the
  // track's first sector.
  if (Field(text, "PGTYPE").rfind('V', 0) == 0 && !pregap.empty() && pregap.size() <= 9 &&
      pregap.find_first_not_of("0123456789") == std::string::npos)
    track.storedPregap = std::stoull(pregap);
  return track.storedPregap <= track.frames;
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

// The CD-ROM error codes of a mode 1 sector, as the writer drops them where
// they can be made again: the P and Q parity of ECMA-130, two Reed-Solomon
// codes over GF(2^8) across the 2,064 bytes that follow the sync pattern.
void MakeSectorParity(unsigned char* sector) {
  static const auto tables = [] {
    std::array<std::array<std::uint8_t, 256>, 2> made{};  // times x, and its inverse step
    for (unsigned i = 0; i < 256; ++i) {
      auto times = static_cast<std::uint8_t>((i << 1) ^ (i & 0x80 ? 0x11D : 0));
      made[0][i] = times;
      made[1][i ^ times] = static_cast<std::uint8_t>(i);
    }
    return made;
  }();
  auto parity = [&](unsigned majors, unsigned minors, unsigned majorStep, unsigned minorStep,
                    unsigned char* into) {
    const unsigned char* from = sector + 12;
    unsigned size = majors * minors;
    for (unsigned major = 0; major < majors; ++major) {
      unsigned index = (major >> 1) * majorStep + (major & 1);
      std::uint8_t a = 0, b = 0;
      for (unsigned minor = 0; minor < minors; ++minor) {
        std::uint8_t byte = from[index];
        index += minorStep;
        if (index >= size) index -= size;
        a ^= byte;
        b ^= byte;
        a = tables[0][a];
      }
      a = tables[1][tables[0][a] ^ b];
      into[major] = a;
      into[major + majors] = a ^ b;
    }
  };
  parity(86, 24, 2, 86, sector + 0x81C);
  parity(52, 43, 86, 88, sector + 0x8C8);
}

constexpr std::uint32_t kFrame = 2448, kSectorBytes = 2352, kSubcodeBytes = 96;

// Unpacks one hunk by the codec the header names; false, with the error
// set, where the codec is not read here or the bytes do not unpack whole.
class Codecs {
 public:
  explicit Codecs(std::uint32_t hunkBytes) : hunkBytes_(hunkBytes) {}
  ~Codecs() {
    if (inflating_) inflateEnd(&zlib_);
    lzma_end(&lzma_);
    ZSTD_freeDCtx(zstd_);
    if (flac_ != nullptr) FLAC__stream_decoder_delete(flac_);
  }
  Codecs(const Codecs&) = delete;
  Codecs& operator=(const Codecs&) = delete;

  bool Unpack(std::uint32_t codec, const unsigned char* packed, std::size_t length,
              unsigned char* out) {
    bool whole = false;
    if (codec == Tag("cdzl") || codec == Tag("cdlz") || codec == Tag("cdzs") ||
        codec == Tag("cdfl")) {
      whole = UnpackCd(codec, packed, length, out);
    } else if (codec == Tag("flac")) {
      whole = length >= 2 && (packed[0] == 'L' || packed[0] == 'B') &&
              UnpackFlac(packed + 1, length - 1, out, hunkBytes_, packed[0] == 'B',
                         FlacBlock(hunkBytes_, 2048)) != 0;
    } else if (IsPlainCodec(codec)) {
      whole = UnpackPlain(codec, packed, length, out, hunkBytes_);
    } else {
      char name[5] = {static_cast<char>(codec >> 24), static_cast<char>(codec >> 16),
                      static_cast<char>(codec >> 8), static_cast<char>(codec), 0};
      for (char& c : name)
        if (c != 0 && (c < 0x20 || c > 0x7E)) c = '?';
      return NotRead(std::string("its CHD image uses compression method ") + name +
                     ", which klaricom cannot read");
    }
    return whole || Damaged("a hunk of the CHD image does not unpack");
  }

 private:
  // The samples of a FLAC frame that the writer takes for bytes of a hunk.
  static std::uint32_t FlacBlock(std::size_t bytes, std::uint32_t most) {
    auto block = static_cast<std::uint32_t>(bytes / 4);
    while (block > most) block /= 2;
    return block;
  }

  static bool IsPlainCodec(std::uint32_t codec) {
    return codec == Tag("zlib") || codec == Tag("lzma") || codec == Tag("huff") ||
           codec == Tag("zstd");
  }

  bool UnpackPlain(std::uint32_t codec, const unsigned char* packed, std::size_t length,
                   unsigned char* out, std::size_t size) {
    if (codec == Tag("zlib")) return Inflate(packed, length, out, size);
    if (codec == Tag("lzma")) return UnpackLzma(packed, length, out, size);
    if (codec == Tag("huff")) return Unhuff(packed, length, out, size);
    if (zstd_ == nullptr) zstd_ = ZSTD_createDCtx();
    return zstd_ != nullptr && ZSTD_decompressDCtx(zstd_, out, size, packed, length) == size;
  }

  // A hunk of CD frames: the frames' 2,352-byte sectors packed together,
  // then their 96-byte subcodes. But for FLAC, which takes the sectors as
  // big-endian samples and says itself where it ends, a bit for each frame
  // and the length of the packed sectors come first; a frame's bit says that
  // its sync pattern and parity were dropped, to be made again here.
  bool UnpackCd(std::uint32_t codec, const unsigned char* packed, std::size_t length,
                unsigned char* out) {
    if (hunkBytes_ % kFrame != 0) return false;
    std::size_t frames = hunkBytes_ / kFrame;
    std::vector<unsigned char>& sectors = cdSectors_;
    sectors.resize(frames * (kSectorBytes + kSubcodeBytes));
    unsigned char* subcodes = sectors.data() + frames * kSectorBytes;
    std::size_t sectorBytes = frames * kSectorBytes, subcodeBytes = frames * kSubcodeBytes;
    std::size_t eccBytes = 0, sectorsAt = 0, sectorsLength = 0;
    if (codec == Tag("cdfl")) {
      sectorsLength = UnpackFlac(packed, length, sectors.data(), sectorBytes, true,
                                 FlacBlock(sectorBytes, kSectorBytes));
      if (sectorsLength == 0) return false;
      if (!Inflate(packed + sectorsLength, length - sectorsLength, subcodes, subcodeBytes))
        return false;
    } else {
      eccBytes = (frames + 7) / 8;
      std::size_t lengthBytes = hunkBytes_ < 65536 ? 2 : 3;
      sectorsAt = eccBytes + lengthBytes;
      if (length < sectorsAt) return false;
      sectorsLength = 0;
      for (std::size_t i = 0; i < lengthBytes; ++i)
        sectorsLength = sectorsLength << 8 | packed[eccBytes + i];
      if (sectorsLength > length - sectorsAt) return false;
      std::uint32_t base = codec == Tag("cdzl")   ? Tag("zlib")
                           : codec == Tag("cdlz") ? Tag("lzma")
                                                  : Tag("zstd");
      std::uint32_t sub = codec == Tag("cdzs") ? Tag("zstd") : Tag("zlib");
      if (!UnpackPlain(base, packed + sectorsAt, sectorsLength, sectors.data(), sectorBytes) ||
          !UnpackPlain(sub, packed + sectorsAt + sectorsLength, length - sectorsAt - sectorsLength,
                       subcodes, subcodeBytes))
        return false;
    }
    static const unsigned char kSync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (std::size_t frame = 0; frame < frames; ++frame) {
      unsigned char* into = out + frame * kFrame;
      std::memcpy(into, sectors.data() + frame * kSectorBytes, kSectorBytes);
      std::memcpy(into + kSectorBytes, subcodes + frame * kSubcodeBytes, kSubcodeBytes);
      if (eccBytes != 0 && (packed[frame / 8] >> (frame % 8) & 1) != 0) {
        std::memcpy(into, kSync, sizeof kSync);
        MakeSectorParity(into);
      }
    }
    return true;
  }

  bool Inflate(const unsigned char* packed, std::size_t length, unsigned char* out,
               std::size_t size) {
    if (!inflating_) {
      if (inflateInit2(&zlib_, -MAX_WBITS) != Z_OK) return false;
      inflating_ = true;
    } else if (inflateReset(&zlib_) != Z_OK) {
      return false;
    }
    zlib_.next_in = const_cast<unsigned char*>(packed);
    zlib_.avail_in = static_cast<uInt>(length);
    zlib_.next_out = out;
    zlib_.avail_out = static_cast<uInt>(size);
    int result = inflate(&zlib_, Z_FINISH);
    return (result == Z_STREAM_END || result == Z_OK || result == Z_BUF_ERROR) &&
           zlib_.avail_out == 0;
  }

  // Raw LZMA with the properties the writer takes for a hunk: the usual
  // literal and position bits, and a dictionary no smaller than what it
  // packs; the stream has no end mark, so it ends where the output is full.
  bool UnpackLzma(const unsigned char* packed, std::size_t length, unsigned char* out,
                  std::size_t size) {
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 6)) return false;
    options.dict_size =
        std::max<std::uint32_t>(static_cast<std::uint32_t>(size), LZMA_DICT_SIZE_MIN);
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&lzma_, filters) != LZMA_OK) return false;
    lzma_.next_in = packed;
    lzma_.avail_in = length;
    lzma_.next_out = out;
    lzma_.avail_out = size;
    while (lzma_.avail_out > 0) {
      std::size_t before = lzma_.avail_out;
      lzma_ret result = lzma_code(&lzma_, LZMA_RUN);
      if (result != LZMA_OK || lzma_.avail_out == before) break;
    }
    return lzma_.avail_out == 0;
  }

  // The writer's own Huffman code of the bytes.
  static bool Unhuff(const unsigned char* packed, std::size_t length, unsigned char* out,
                     std::size_t size) {
    BitReader bits(packed, length);
    HuffmanCode code(256, 16);
    if (!code.ReadLengthsCoded(bits)) return false;
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(code.Decode(bits));
    return !bits.Over();
  }

  // Bytes as 16-bit samples of two channels, in FLAC frames with no stream
  // header (the header the frames need is the one the writer assumes, made
  // here), their bytes taken big- or little-endian.
  struct FlacSource {
    std::vector<unsigned char> stream;
    std::size_t at = 0;
    unsigned char* out;
    std::size_t samples, written = 0;  // samples of both channels together
    bool bigEndian;
  };

  static FLAC__StreamDecoderReadStatus FlacRead(const FLAC__StreamDecoder*, FLAC__byte bytes[],
                                                std::size_t* count, void* data) {
    auto& source = *static_cast<FlacSource*>(data);
    std::size_t part = std::min(*count, source.stream.size() - source.at);
    std::memcpy(bytes, source.stream.data() + source.at, part);
    source.at += part;
    *count = part;
    return part == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                     : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  static FLAC__StreamDecoderTellStatus FlacTell(const FLAC__StreamDecoder*, FLAC__uint64* at,
                                                void* data) {
    *at = static_cast<const FlacSource*>(data)->at;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }

  static FLAC__StreamDecoderWriteStatus FlacWrite(const FLAC__StreamDecoder*,
                                                  const FLAC__Frame* frame,
                                                  const FLAC__int32* const channels[], void* data) {
    auto& source = *static_cast<FlacSource*>(data);
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16)
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    for (unsigned i = 0; i < frame->header.blocksize && source.written < source.samples; ++i) {
      for (unsigned channel = 0; channel < 2; ++channel) {
        auto sample = static_cast<std::uint16_t>(channels[channel][i]);
        unsigned char* into = source.out + 4 * source.written + 2 * channel;
        into[source.bigEndian ? 0 : 1] = static_cast<unsigned char>(sample >> 8);
        into[source.bigEndian ? 1 : 0] = static_cast<unsigned char>(sample);
      }
      ++source.written;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void FlacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    static_cast<FlacSource*>(data)->samples = 0;  // nothing that follows is taken
  }

  // The bytes of the FLAC frames taken to fill size bytes, or 0 where they
  // do not fill them.
  std::size_t UnpackFlac(const unsigned char* packed, std::size_t length, unsigned char* out,
                         std::size_t size, bool bigEndian, std::uint32_t block) {
    if (length == 0 || size % 4 != 0) return 0;
    // "fLaC", then the one metadata block, STREAMINFO: block sizes, frame
    // sizes unknown, 44,100 Hz, two channels, 16 bits, length and MD5 unknown.
    unsigned char info[42] = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    PutBe(info + 8, block, 2);
    PutBe(info + 10, block, 2);
    std::uint64_t fields =
        std::uint64_t{44100} << 44 | std::uint64_t{1} << 41 | std::uint64_t{15} << 36;
    PutBe(info + 18, fields, 8);
    FlacSource source{{}, 0, out, size / 4, 0, bigEndian};
    source.stream.resize(sizeof info + length);
    std::memcpy(source.stream.data(), info, sizeof info);
    std::memcpy(source.stream.data() + sizeof info, packed, length);
    if (flac_ == nullptr && (flac_ = FLAC__stream_decoder_new()) == nullptr) return 0;
    if (FLAC__stream_decoder_init_stream(flac_, FlacRead, nullptr, FlacTell, nullptr, nullptr,
                                         FlacWrite, nullptr, FlacError,
                                         &source) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return 0;
    while (source.written < source.samples &&
           FLAC__stream_decoder_get_state(flac_) < FLAC__STREAM_DECODER_END_OF_STREAM) {
      if (!FLAC__stream_decoder_process_single(flac_)) break;
    }
    FLAC__uint64 end = 0;
    bool whole = source.samples != 0 && source.written == source.samples &&
                 FLAC__stream_decoder_get_decode_position(flac_, &end) && end >= sizeof info &&
                 end - sizeof info <= length;
    FLAC__stream_decoder_finish(flac_);
    return whole ? static_cast<std::size_t>(end - sizeof info) : 0;
  }

  std::uint32_t hunkBytes_;
  FLAC__StreamDecoder* flac_ = nullptr;
  z_stream zlib_{};
  bool inflating_ = false;
  lzma_stream lzma_ = LZMA_STREAM_INIT;
  ZSTD_DCtx* zstd_ = nullptr;
  std::vector<unsigned char> cdSectors_;
};

class ChdDisk final : public Disk {
 public:
  ChdDisk(std::shared_ptr<ImageFile> image, const Header& header, std::vector<Hunk> hunks)
      : image_(std::move(image)),
        header_(header),
        hunks_(std::move(hunks)),
        codecs_(header.hunkBytes),
        kept_(std::clamp<std::size_t>(kKeptBytes / header.hunkBytes, 4, 256)) {
    for (Kept& kept : kept_) kept.bytes.resize(header.hunkBytes);
  }

  std::uint64_t Size() const override { return header_.logical; }

  bool Read(std::uint64_t offset, void* bytes, std::size_t count) override {
    if (offset > header_.logical || count > header_.logical - offset) {
      SetError(ErrorNotAllowed, "the bytes lie past the end of the disk");
      return false;
    }
    auto* into = static_cast<unsigned char*>(bytes);
    while (count > 0) {
      std::uint64_t index = offset / header_.hunkBytes;
      std::size_t within = static_cast<std::size_t>(offset % header_.hunkBytes);
      std::size_t part = std::min<std::size_t>(count, header_.hunkBytes - within);
      const unsigned char* hunk = Load(static_cast<std::size_t>(index));
      if (hunk == nullptr) return false;
      std::memcpy(into, hunk + within, part);
      into += part;
      offset += part;
      count -= part;
    }
    return true;
  }

  bool Write(std::uint64_t, const void*, std::size_t) override {
    SetError(ErrorNotAllowed, kOnlyRead);
    return false;
  }
  bool Owns(std::uint64_t, std::uint64_t, std::string& why) const override {
    why = kOnlyRead;
    return false;
  }
  bool Flush() override { return true; }

 private:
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
};

bool Recognise(ImageFile& image) {
  unsigned char magic[8];
  return image.Size() >= 16 && image.Read(0, magic, sizeof magic) &&
         std::memcmp(magic, "MComprHD", 8) == 0;
}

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

// What an image's header and metadata say it holds.
struct Contents {
  Header header;
  Metadata tables;
  std::vector<Track> tracks;
  std::string notDisk;  // what it holds that is read neither as a disk nor as a CD
  bool cd = false;
};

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

// The whole of the image's hunks, every one checked to lie in the file.
std::unique_ptr<ChdDisk> OpenHunks(std::shared_ptr<ImageFile> image, Contents& contents) {
  const Header& header = contents.header;
  std::vector<Hunk> hunks(static_cast<std::size_t>(header.hunkCount));
  bool read = header.codecs[0] == 0 ? ReadPlainMap(*image, header, contents.tables, hunks)
                                    : ReadMap(*image, header, contents.tables, hunks);
  if (!read) return nullptr;
  if (!contents.tables.Seal()) return Damaged("the CHD image's tables overlap");
  if (!CheckHunks(header, contents.tables, image->Size(), hunks)) return nullptr;
  return std::make_unique<ChdDisk>(std::move(image), header, std::move(hunks));
}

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

// Where a data track's 2,048 bytes of user data lie in each 2,352-byte
// sector as the image keeps it: whole raw sectors, or their data alone.
bool UserDataAt(const std::string& type, std::uint32_t& at) {
  static const struct {
    const char* type;
    std::uint32_t at;
  } kTypes[] = {{"MODE1", 0},
                {"MODE2_FORM1", 0},
                {"MODE1_RAW", 16},
                {"MODE2_RAW", 24},
                {"MODE2_FORM_MIX", 8}};
  for (const auto& kind : kTypes) {
    if (type == kind.type) {
      at = kind.at;
      return true;
    }
  }
  return false;
}

// The user data of one track of a CD in a CHD image, as 2,048-byte sectors.
class CdTrackDisk final : public Disk {
 public:
  CdTrackDisk(std::unique_ptr<ChdDisk> whole, std::uint64_t firstFrame, std::uint64_t sectors,
              std::uint32_t dataAt)
      : whole_(std::move(whole)), firstFrame_(firstFrame), sectors_(sectors), dataAt_(dataAt) {}

  std::uint64_t Size() const override { return sectors_ * 2048; }
  bool Read(std::uint64_t offset, void* bytes, std::size_t count) override {
    if (offset > Size() || count > Size() - offset) {
      SetError(ErrorNotAllowed, "the bytes lie past the end of the disk");
      return false;
    }
    auto* into = static_cast<unsigned char*>(bytes);
    while (count > 0) {
      std::uint64_t sector = offset / 2048, within = offset % 2048;
      std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, 2048 - within));
      if (!whole_->Read((firstFrame_ + sector) * kFrame + dataAt_ + within, into, part))
        return false;
      into += part;
      offset += part;
      count -= part;
    }
    return true;
  }
  bool Write(std::uint64_t, const void*, std::size_t) override {
    SetError(ErrorNotAllowed, kOnlyRead);
    return false;
  }
  bool Owns(std::uint64_t, std::uint64_t, std::string& why) const override {
    why = kOnlyRead;
    return false;
  }
  bool Flush() override { return true; }

 private:
  std::unique_ptr<ChdDisk> whole_;
  std::uint64_t firstFrame_, sectors_;
  std::uint32_t dataAt_;
};

}  // namespace

const Layout& ChdLayout() {
  static const Layout layout{"CHD", "CHD", Recognise, Open};
  return layout;
}

bool HoldsChdCd(ImageFile& image) {
  Contents contents;
  return Recognise(image) && ReadContents(image, contents) && contents.cd &&
         contents.notDisk.empty();
}

std::unique_ptr<Disk> OpenChdCd(std::shared_ptr<ImageFile> image) {
  Contents contents;
  if (!Recognise(*image) || !ReadContents(*image, contents)) return nullptr;
  const Header& header = contents.header;
  if (header.unitBytes != kFrame || header.hunkBytes % kFrame != 0)
    return Damaged("the CHD image's CD frames are not of 2,448 bytes");
  // Each track starts on a multiple of four frames, as the writer lays them.
  std::uint64_t frame = 0;
  for (const Track& track : contents.tracks) {
    std::uint32_t dataAt = 0;
    if (UserDataAt(track.type, dataAt)) {
      std::uint64_t first = frame + track.storedPregap;
      std::uint64_t sectors = track.frames - track.storedPregap;
      if (first + sectors > header.logical / kFrame)
        return Damaged("a CHD track runs past the image's end");
      std::unique_ptr<ChdDisk> whole = OpenHunks(std::move(image), contents);
      if (whole == nullptr) return nullptr;
      return std::make_unique<CdTrackDisk>(std::move(whole), first, sectors, dataAt);
    }
    frame += (track.frames + 3) / 4 * 4;
  }
  return NotRead("its CHD image of a CD holds no data track that is read here");
}

}  // namespace host::disks

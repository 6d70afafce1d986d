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
  std::uint32_t hunkBytes = 0;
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

// The metadata entries' places, and whether any says the image is a CD, a
// DVD or a LaserDisc rather than a hard disk.
bool ReadMetadata(ImageFile& image, const Header& header, Metadata& tables, std::string& notDisk) {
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
    for (const char* cd : {"CHCD", "CHTR", "CHT2", "CHGT", "CHGD"}) {
      if (tag == Tag(cd)) notDisk = "a CD";
    }
    if (tag == Tag("DVD ")) notDisk = "a DVD";
    if (tag == Tag("AVAV")) notDisk = "a LaserDisc";
    at = Be64(entry + 8);
  }
  return true;
}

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
    if (codec == Tag("zlib")) {
      whole = Inflate(packed, length, out);
    } else if (codec == Tag("lzma")) {
      whole = UnpackLzma(packed, length, out);
    } else if (codec == Tag("huff")) {
      whole = Unhuff(packed, length, out);
    } else if (codec == Tag("flac")) {
      whole = UnpackFlac(packed, length, out);
    } else if (codec == Tag("zstd")) {
      if (zstd_ == nullptr) zstd_ = ZSTD_createDCtx();
      whole = zstd_ != nullptr &&
              ZSTD_decompressDCtx(zstd_, out, hunkBytes_, packed, length) == hunkBytes_;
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
  bool Inflate(const unsigned char* packed, std::size_t length, unsigned char* out) {
    if (!inflating_) {
      if (inflateInit2(&zlib_, -MAX_WBITS) != Z_OK) return false;
      inflating_ = true;
    } else if (inflateReset(&zlib_) != Z_OK) {
      return false;
    }
    zlib_.next_in = const_cast<unsigned char*>(packed);
    zlib_.avail_in = static_cast<uInt>(length);
    zlib_.next_out = out;
    zlib_.avail_out = hunkBytes_;
    int result = inflate(&zlib_, Z_FINISH);
    return (result == Z_STREAM_END || result == Z_OK || result == Z_BUF_ERROR) &&
           zlib_.avail_out == 0;
  }

  // Raw LZMA with the properties the writer takes for a hunk: the usual
  // literal and position bits, and a dictionary no smaller than a hunk; the
  // stream has no end mark, so it ends where the hunk is full.
  bool UnpackLzma(const unsigned char* packed, std::size_t length, unsigned char* out) {
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 6)) return false;
    options.dict_size = std::max<std::uint32_t>(hunkBytes_, LZMA_DICT_SIZE_MIN);
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&lzma_, filters) != LZMA_OK) return false;
    lzma_.next_in = packed;
    lzma_.avail_in = length;
    lzma_.next_out = out;
    lzma_.avail_out = hunkBytes_;
    while (lzma_.avail_out > 0) {
      std::size_t before = lzma_.avail_out;
      lzma_ret result = lzma_code(&lzma_, LZMA_RUN);
      if (result != LZMA_OK || lzma_.avail_out == before) break;
    }
    return lzma_.avail_out == 0;
  }

  // The writer's own Huffman code of the hunk's bytes.
  bool Unhuff(const unsigned char* packed, std::size_t length, unsigned char* out) {
    BitReader bits(packed, length);
    HuffmanCode code(256, 16);
    if (!code.ReadLengthsCoded(bits)) return false;
    for (std::uint32_t i = 0; i < hunkBytes_; ++i)
      out[i] = static_cast<unsigned char>(code.Decode(bits));
    return !bits.Over();
  }

  // The hunk as 16-bit samples of two channels, in FLAC frames with no
  // stream header: a first byte says whether the samples' bytes were taken
  // little-endian ('L') or big-endian ('B'); the header the frames need is
  // the one the writer assumes, made here.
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

  bool UnpackFlac(const unsigned char* packed, std::size_t length, unsigned char* out) {
    if (length < 2 || (packed[0] != 'L' && packed[0] != 'B') || hunkBytes_ % 4 != 0) return false;
    std::uint32_t block = hunkBytes_ / 4;
    while (block > 2048) block /= 2;
    // "fLaC", then the one metadata block, STREAMINFO: block sizes, frame
    // sizes unknown, 44,100 Hz, two channels, 16 bits, length and MD5 unknown.
    unsigned char info[42] = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    PutBe(info + 8, block, 2);
    PutBe(info + 10, block, 2);
    std::uint64_t fields =
        std::uint64_t{44100} << 44 | std::uint64_t{1} << 41 | std::uint64_t{15} << 36;
    PutBe(info + 18, fields, 8);
    FlacSource source{{}, 0, out, hunkBytes_ / 4, 0, packed[0] == 'B'};
    source.stream.resize(sizeof info + length - 1);
    std::memcpy(source.stream.data(), info, sizeof info);
    std::memcpy(source.stream.data() + sizeof info, packed + 1, length - 1);
    if (flac_ == nullptr && (flac_ = FLAC__stream_decoder_new()) == nullptr) return false;
    if (FLAC__stream_decoder_init_stream(flac_, FlacRead, nullptr, nullptr, nullptr, nullptr,
                                         FlacWrite, nullptr, FlacError,
                                         &source) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return false;
    while (source.written < source.samples &&
           FLAC__stream_decoder_get_state(flac_) < FLAC__STREAM_DECODER_END_OF_STREAM) {
      if (!FLAC__stream_decoder_process_single(flac_)) break;
    }
    bool whole = source.samples != 0 && source.written == source.samples;
    FLAC__stream_decoder_finish(flac_);
    return whole;
  }

  std::uint32_t hunkBytes_;
  FLAC__StreamDecoder* flac_ = nullptr;
  z_stream zlib_{};
  bool inflating_ = false;
  lzma_stream lzma_ = LZMA_STREAM_INIT;
  ZSTD_DCtx* zstd_ = nullptr;
};

class ChdDisk final : public Disk {
 public:
  ChdDisk(std::shared_ptr<ImageFile> image, const Header& header, std::vector<Hunk> hunks)
      : image_(std::move(image)),
        header_(header),
        hunks_(std::move(hunks)),
        codecs_(header.hunkBytes),
        hunk_(header.hunkBytes) {}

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
      if (!Load(static_cast<std::size_t>(index))) return false;
      std::memcpy(into, hunk_.data() + within, part);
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
  // The hunk's unpacked bytes into hunk_, checked by its CRC.
  bool Load(std::size_t index) {
    if (index == loaded_) return true;
    loaded_ = kNone;
    const Hunk& hunk = hunks_[index];
    if (hunk.type == kZeros) {
      std::fill(hunk_.begin(), hunk_.end(), 0);
    } else if (hunk.type == kStored || hunk.type == kStoredUnchecked) {
      if (!image_->Read(hunk.offset, hunk_.data(), hunk_.size())) return Damaged(kCut);
    } else {
      packed_.resize(hunk.length);
      if (!image_->Read(hunk.offset, packed_.data(), packed_.size())) return Damaged(kCut);
      if (!codecs_.Unpack(header_.codecs[hunk.type], packed_.data(), packed_.size(), hunk_.data()))
        return false;
    }
    if (hunk.type <= kStored && Crc16(hunk_.data(), hunk_.size()) != hunk.crc)
      return Damaged("a hunk of the CHD image fails its CRC");
    loaded_ = index;
    return true;
  }

  static constexpr std::size_t kNone = ~std::size_t{0};
  std::shared_ptr<ImageFile> image_;
  Header header_;
  std::vector<Hunk> hunks_;
  Codecs codecs_;
  std::vector<unsigned char> hunk_, packed_;
  std::size_t loaded_ = kNone;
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

std::unique_ptr<Disk> Open(std::shared_ptr<ImageFile> image, const OpenBeside&) {
  Header header;
  if (!ReadHeader(*image, header)) return nullptr;
  Metadata tables;
  tables.Add(0, kHeaderSize);
  std::string notDisk;
  if (!ReadMetadata(*image, header, tables, notDisk)) return nullptr;
  for (std::uint32_t codec : header.codecs) {
    if (codec == Tag("cdzl") || codec == Tag("cdlz") || codec == Tag("cdfl") ||
        codec == Tag("cdzs"))
      notDisk = "a CD";
  }
  if (!notDisk.empty())
    return NotRead("it is a CHD image of " + notDisk + ", which is not read here (hard disks are)");
  std::vector<Hunk> hunks(static_cast<std::size_t>(header.hunkCount));
  bool read = header.codecs[0] == 0 ? ReadPlainMap(*image, header, tables, hunks)
                                    : ReadMap(*image, header, tables, hunks);
  if (!read) return nullptr;
  if (!tables.Seal()) return Damaged("the CHD image's tables overlap");
  if (!CheckHunks(header, tables, image->Size(), hunks)) return nullptr;
  return std::make_unique<ChdDisk>(std::move(image), header, std::move(hunks));
}

}  // namespace

const Layout& ChdLayout() {
  static const Layout layout{"CHD", "CHD", Recognise, Open};
  return layout;
}

}  // namespace host::disks

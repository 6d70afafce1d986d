// The codecs of CHD hunks: zlib, LZMA, Huffman, FLAC and Zstandard, and the
// CD codecs, which pack a hunk's sectors and subcodes apart, drop what can
// be made again of a sector (its sync and parity) and restore it here.
#include "platform/disks/chd_codecs.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "platform/disks/image_tables.h"

namespace host::disks::chd {

// Checks and unpacks the data of CHD hunks. Codecs::Unpack hands each hunk to one Decoders object,
// which picks a routine by the codec's four-character tag and judges success by whether the output
// was filled. That object keeps library state and scratch space from one hunk to the next, so
// hunks must go through it one at a time. HuffmanCode rebuilds a code from its stored lengths, for
// the map's types and for hunks of the writer's own code. Crc16 can be chained by passing its last
// result back in, as the map's check does entry by entry; Sha1 sums the whole disk piece by piece.
std::uint16_t Crc16(const unsigned char* bytes, std::size_t count, std::uint16_t crc) {
  static const std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> made{};
    // Each entry is what eight shift steps make of that byte in the register's high half, so the
    // loop over the data needs one lookup a byte.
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

// Mixes exactly 64 bytes into state_. The words are put together big-endian by shifts, so the
// result does not depend on the machine's byte order.
void Sha1::Block(const unsigned char* block) {
  // The count must be from 1 to 31: with 0 the right shift would be by 32, which is undefined for
  // a 32-bit value.
  auto rotate = [](std::uint32_t value, int by) { return value << by | value >> (32 - by); };
  std::array<std::uint32_t, 80> w{};
  for (std::size_t i = 0; i < 16; ++i)
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
  for (std::size_t i = 16; i < 80; ++i)
    w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (std::size_t i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    std::uint32_t next = rotate(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotate(b, 30);
    b = a;
    a = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

// Between calls held_ is below 64 and counts the bytes waiting in pending_. Whole blocks are
// hashed straight from the input only while nothing waits, which keeps the bytes in order. After
// 100 bytes given to an empty sum, one block has been hashed and 36 bytes wait.
void Sha1::Add(const unsigned char* bytes, std::size_t count) {
  length_ += count;
  while (count > 0) {
    if (held_ == 0 && count >= 64) {
      Block(bytes);
      bytes += 64;
      count -= 64;
      continue;
    }
    std::size_t part = std::min(count, 64 - held_);
    std::memcpy(pending_.data() + held_, bytes, part);
    held_ += part;
    bytes += part;
    count -= part;
    if (held_ == 64) {
      Block(pending_.data());
      held_ = 0;
    }
  }
}

// Finishes the sum by feeding the padding through Add, which changes the state, so it is to be
// called once, after the last Add.
std::array<unsigned char, 20> Sha1::Digest() {
  // Taken before the padding is added, since Add counts the padding in length_ too.
  std::uint64_t bits = length_ * 8;
  unsigned char end[72] = {0x80};
  // The padding brings the held bytes to 56 past a block's start, leaving 8 for the length. With
  // 60 held it is 60 bytes, and 60 + 60 + 8 fills two blocks; with 56 held it is 64, the most
  // there can be, which with the length takes all 72 bytes of end.
  std::size_t padding = (held_ < 56 ? 56 : 120) - held_;
  PutBe(end + padding, bits, 8);
  Add(end, padding + 8);
  std::array<unsigned char, 20> digest{};
  for (std::size_t i = 0; i < 5; ++i) PutBe(digest.data() + 4 * i, state_[i], 4);
  return digest;
}

// Reads one length for each symbol in fields of a fixed width, 4 bits for the map's code of at
// most 8 bits. The value 1 is an escape: 1, 1 stands for a single length of 1, and 1, n, r for the
// length n given to r + 3 symbols, so 1, 5, 2 gives five symbols the length 5.
bool HuffmanCode::ReadLengthsInRuns(BitReader& bits) {
  int width = maxBits_ >= 16 ? 5 : maxBits_ >= 8 ? 4 : 3;
  for (std::size_t symbol = 0; symbol < lengths_.size();) {
    auto length = static_cast<std::uint8_t>(bits.Read(width));
    std::size_t repeat = 1;
    if (length == 1) {
      length = static_cast<std::uint8_t>(bits.Read(width));
      if (length != 1) repeat = bits.Read(width) + 3;
    }
    // A run may not pass the last symbol; the check comes before the fill, which would otherwise
    // write beyond lengths_.
    if (repeat > lengths_.size() - symbol) return false;
    std::fill_n(lengths_.begin() + static_cast<std::ptrdiff_t>(symbol), repeat, length);
    symbol += repeat;
  }
  return Build() && !bits.Over();
}

// Reads the lengths through a smaller code of 24 symbols, whose own lengths come first in 3-bit
// fields. In that code symbol 0 means a run of the last length, and any other value v means the
// length v - 1.
bool HuffmanCode::ReadLengthsCoded(BitReader& bits) {
  HuffmanCode small(24, 6);
  small.lengths_[0] = static_cast<std::uint8_t>(bits.Read(3));
  std::size_t start = bits.Read(3) + 1;
  std::uint8_t count = 0;
  for (std::size_t symbol = 1; symbol < 24; ++symbol) {
    // Symbols before start are skipped without reading any bits. A 7 ends the list, and count then
    // keeps that value, so nothing is read for the symbols after it.
    if (symbol < start || count == 7) continue;
    count = static_cast<std::uint8_t>(bits.Read(3));
    small.lengths_[symbol] = count == 7 ? 0 : count;
  }
  if (!small.Build()) return false;
  int runBits = 0;
  // Counts the bits needed to write the number of lengths less 9, the size of a long run's extra
  // field: for 256 symbols that is 247, so 8 bits. The subtraction needs at least 9 symbols.
  for (std::size_t left = lengths_.size() - 9; left != 0; left >>= 1) ++runBits;
  std::uint8_t last = 0;
  for (std::size_t symbol = 0; symbol < lengths_.size();) {
    std::uint32_t value = small.Decode(bits);
    if (value != 0) {
      lengths_[symbol++] = last = static_cast<std::uint8_t>(value - 1);
      continue;
    }
    // A short run is of 2 to 8. The field's largest value, 7, gives 9 and says that more bits
    // follow to be added to it. A run longer than the symbols left is cut at the last one, not
    // refused.
    std::uint64_t repeat = bits.Read(3) + 2;
    if (repeat == 9) repeat += bits.Read(runBits);
    for (; repeat != 0 && symbol < lengths_.size(); --repeat) lengths_[symbol++] = last;
    if (bits.Over()) return false;
  }
  return Build() && !bits.Over();
}

// Gives out canonical codes from the longest length to the shortest, so longer codes have the
// smaller values. Lengths 1, 2, 2 give the two long symbols 00 and 01 and the short one 1. Then it
// fills the table that decoding looks up. False means that the lengths make no usable code.
bool HuffmanCode::Build() {
  std::array<std::uint32_t, 33> firstOfLength{};
  for (std::uint8_t length : lengths_) {
    if (length > maxBits_) return false;
    ++firstOfLength[length];
  }
  std::uint32_t start = 0;
  for (int length = 32; length > 0; --length) {
    // The codes of one length, taken in pairs, are the prefixes that the next shorter length must
    // pass over. An odd number would leave half a prefix unused, so it is refused, except at
    // length 1, where a code of a single symbol is let through.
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
    // A code shorter than maxBits_ owns every table index that begins with it. With maxBits_ of 8,
    // the 3-bit code 2 is shifted by 5 and fills entries 64 to 95.
    std::uint64_t from = code << shift, to = (code + 1) << shift;
    // Too many codes of a length run past the table's end: with three codes of length 1 and
    // maxBits_ of 8, the third would end at 384 of 256.
    if (to > lookup_.size()) return false;
    // An entry packs the symbol above the low five bits and the code's length in them, so one
    // lookup gives both.
    std::fill(lookup_.begin() + static_cast<std::ptrdiff_t>(from),
              lookup_.begin() + static_cast<std::ptrdiff_t>(to),
              static_cast<std::uint32_t>(symbol << 5 | static_cast<std::size_t>(length)));
  }
  return true;
}

namespace {

// The CD-ROM error codes of a mode 1 sector, as the writer drops them where
// they can be made again: the P and Q parity of ECMA-130, two Reed-Solomon
// codes over GF(2^8) across the 2,064 bytes that follow the sync pattern.
void MakeSectorParity(unsigned char* sector) {
  // The first table multiplies by x in the field, so 0x80 becomes 0x1D. The second undoes a
  // multiplication by x + 1, which is one-to-one, so the loop fills each of its entries.
  static const auto tables = [] {
    std::array<std::array<std::uint8_t, 256>, 2> made{};  // times x, and its inverse step
    for (unsigned i = 0; i < 256; ++i) {
      auto times = static_cast<std::uint8_t>((i << 1) ^ (i & 0x80 ? 0x11D : 0));
      made[0][i] = times;
      made[1][i ^ times] = static_cast<std::uint8_t>(i);
    }
    return made;
  }();
  // Makes two parity bytes for each of the majors codewords, the first bytes of them all and then
  // the second. A codeword takes every minorStep-th byte, starting from the header after the sync
  // pattern.
  auto parity = [&](unsigned majors, unsigned minors, unsigned majorStep, unsigned minorStep,
                    unsigned char* into) {
    const unsigned char* from = sector + 12;
    unsigned size = majors * minors;
    for (unsigned major = 0; major < majors; ++major) {
      // Even and odd codewords start on neighbouring bytes, as the code runs over the two bytes of
      // each 16-bit word apart.
      unsigned index = (major >> 1) * majorStep + (major & 1);
      std::uint8_t a = 0, b = 0;
      for (unsigned minor = 0; minor < minors; ++minor) {
        std::uint8_t byte = from[index];
        index += minorStep;
        // Only Q's diagonals wrap: its codeword 2 starts at 86 and after 25 steps of 88 reaches
        // 2,286, which becomes 50.
        if (index >= size) index -= size;
        a ^= byte;
        b ^= byte;
        a = tables[0][a];
      }
      // Here b is the plain sum of the bytes and a their sum weighted by powers of x. The two
      // parity bytes must add up to b and bring the weighted sum to zero, which leaves one
      // equation in the first byte times x + 1; the second follows from b.
      a = tables[1][tables[0][a] ^ b];
      into[major] = a;
      into[major + majors] = a ^ b;
    }
  };
  // P must be made before Q. P covers 86 * 24 = 2,064 bytes and its 172 parity bytes land right
  // after them; Q covers 52 * 43 = 2,236 bytes, which take in those 172.
  parity(86, 24, 2, 86, sector + 0x81C);
  parity(52, 43, 86, 88, sector + 0x8C8);
}

}  // namespace

// Owns the libraries' decoders, which are reused for each hunk. The destructor frees them through
// raw handles, so copying is deleted: two copies would free the same ones.
class Codecs::Decoders {
 public:
  explicit Decoders(std::uint32_t hunkBytes) : hunkBytes_(hunkBytes) {}
  ~Decoders() {
    if (inflating_) inflateEnd(&zlib_);
    lzma_end(&lzma_);
    ZSTD_freeDCtx(zstd_);
    if (flac_ != nullptr) FLAC__stream_decoder_delete(flac_);
  }
  Decoders(const Decoders&) = delete;
  Decoders& operator=(const Decoders&) = delete;

  // Fills out with hunkBytes_ bytes or returns false with the error set. After a failure out may
  // be partly written, which is why Load drops its slot's key before it unpacks.
  bool Unpack(std::uint32_t codec, const unsigned char* packed, std::size_t length,
              unsigned char* out) {
    bool whole = false;
    if (codec == Tag("cdzl") || codec == Tag("cdlz") || codec == Tag("cdzs") ||
        codec == Tag("cdfl")) {
      // The CD codecs share one path, as each makes sectors and subcodes apart and then weaves
      // them together.
      whole = UnpackCd(codec, packed, length, out);
    } else if (codec == Tag("flac")) {
      // The first byte says in which order the samples' bytes go, L for little-endian and B for
      // big-endian, and the frames follow it.
      whole = length >= 2 && (packed[0] == 'L' || packed[0] == 'B') &&
              UnpackFlac(packed + 1, length - 1, out, hunkBytes_, packed[0] == 'B',
                         FlacBlock(hunkBytes_, 2048)) != 0;
    } else if (IsPlainCodec(codec)) {
      whole = UnpackPlain(codec, packed, length, out, hunkBytes_);
    } else {
      // The tag is spelled out for the message, highest byte first. Bytes that cannot be printed
      // become question marks; a zero is left and ends the name.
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
    // Four bytes make one 16-bit sample of both channels. A hunk of 19,584 bytes gives 4,896,
    // halved to 2,448 and then to 1,224 under a limit of 2,048.
    auto block = static_cast<std::uint32_t>(bytes / 4);
    while (block > most) block /= 2;
    return block;
  }

  // Must list just what UnpackPlain can tell apart, since that takes any tag it does not test for
  // as Zstandard.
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
    // Errors come back as very large values, so the one comparison with size refuses both a
    // failure and a short result.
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
    // Taken after the resize, which may move the buffer.
    unsigned char* subcodes = sectors.data() + frames * kSectorBytes;
    std::size_t sectorBytes = frames * kSectorBytes, subcodeBytes = frames * kSubcodeBytes;
    std::size_t eccBytes = 0, sectorsAt = 0, sectorsLength = 0;
    if (codec == Tag("cdfl")) {
      sectorsLength = UnpackFlac(packed, length, sectors.data(), sectorBytes, true,
                                 FlacBlock(sectorBytes, kSectorBytes));
      if (sectorsLength == 0) return false;
      // The count of bytes the FLAC frames took is the only thing that says where the deflated
      // subcodes begin.
      if (!Inflate(packed + sectorsLength, length - sectorsLength, subcodes, subcodeBytes))
        return false;
    } else {
      // A hunk of 19,584 bytes has 8 frames, so one byte of bits and two of length come first and
      // the sectors start at byte 3. Hunks of 65,536 bytes or more have a three-byte length.
      eccBytes = (frames + 7) / 8;
      std::size_t lengthBytes = hunkBytes_ < 65536 ? 2 : 3;
      sectorsAt = eccBytes + lengthBytes;
      if (length < sectorsAt) return false;
      sectorsLength = 0;
      for (std::size_t i = 0; i < lengthBytes; ++i)
        sectorsLength = sectorsLength << 8 | packed[eccBytes + i];
      // With the check before it, this keeps the length left for the subcodes from wrapping below
      // zero.
      if (sectorsLength > length - sectorsAt) return false;
      std::uint32_t base = codec == Tag("cdzl")   ? Tag("zlib")
                           : codec == Tag("cdlz") ? Tag("lzma")
                                                  : Tag("zstd");
      // The subcodes of an LZMA hunk are deflated, not packed with LZMA; only the Zstandard codec
      // uses its own method for both parts.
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
      // Bits count from the lowest of each byte, so frame 10 is bit 2 of byte 1. With FLAC
      // eccBytes stays 0, as packed then starts with audio frames and holds no such bits.
      if (eccBytes != 0 && (packed[frame / 8] >> (frame % 8) & 1) != 0) {
        std::memcpy(into, kSync, sizeof kSync);
        MakeSectorParity(into);
      }
    }
    return true;
  }

  bool Inflate(const unsigned char* packed, std::size_t length, unsigned char* out,
               std::size_t size) {
    // The inflater is set up once and only reset for later hunks, which saves allocating its state
    // anew. The negative window size means raw deflate, with no zlib header or checksum.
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
    // A full output decides. Z_BUF_ERROR is let through because inflate may give it when the
    // output fills before the stream's end is seen; a stream that ends early leaves avail_out
    // above zero and is refused.
    return (result == Z_STREAM_END || result == Z_OK || result == Z_BUF_ERROR) &&
           zlib_.avail_out == 0;
  }

  // Raw LZMA with the properties the writer takes for a hunk: the usual
  // literal and position bits, and a dictionary no smaller than what it
  // packs; the stream has no end mark, so it ends where the output is full.
  bool UnpackLzma(const unsigned char* packed, std::size_t length, unsigned char* out,
                  std::size_t size) {
    lzma_options_lzma options{};
    // The preset fills the fields not set below; it returns true when it fails.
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
      // Stopping when a call yields no output keeps a cut or damaged stream from looping for ever.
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
    // Checked once after the loop, which size bounds in any case, rather than at each symbol.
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

  // Serves the made header and the frames from memory; a read that finds nothing left reports the
  // end of the stream.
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

  // The decoder reads ahead, and needs this position to work out how much of the input it has
  // really used, which UnpackFlac asks for at the end.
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
    // Stops at the samples wanted, so a frame longer than what is left of the hunk cannot write
    // past out.
    for (unsigned i = 0; i < frame->header.blocksize && source.written < source.samples; ++i) {
      for (unsigned channel = 0; channel < 2; ++channel) {
        auto sample = static_cast<std::uint16_t>(channels[channel][i]);
        unsigned char* into = source.out + 4 * source.written + 2 * channel;
        // The sample 0x1234 is written as 12 34 when big-endian and as 34 12 otherwise, whatever
        // the machine's own order.
        into[source.bigEndian ? 0 : 1] = static_cast<unsigned char>(sample >> 8);
        into[source.bigEndian ? 1 : 0] = static_cast<unsigned char>(sample);
      }
      ++source.written;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void FlacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    // Zero also ends the loop in UnpackFlac and fails its test that samples is not zero, so a hunk
    // with any decoding error is refused even if samples were written before it.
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
    // The field packs 20 bits of rate, 3 of channels less one, 5 of bits a sample less one and 36
    // of length, hence the shifts of 44, 41 and 36 and the values 1 and 15.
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
      // Takes one metadata block or one frame at a time, so decoding stops with the frame that
      // fills the hunk and does not run into the subcodes that follow in a CD hunk.
      if (!FLAC__stream_decoder_process_single(flac_)) break;
    }
    FLAC__uint64 end = 0;
    // The position must be asked for before the decoder is finished. It counts the 42 made bytes
    // too, so they are taken off to give the length used of packed.
    bool whole = source.samples != 0 && source.written == source.samples &&
                 FLAC__stream_decoder_get_decode_position(flac_, &end) && end >= sizeof info &&
                 end - sizeof info <= length;
    // Ends the decoder's use of source, which lives only in this call, and makes it ready to be
    // set up again for the next hunk.
    FLAC__stream_decoder_finish(flac_);
    return whole ? static_cast<std::size_t>(end - sizeof info) : 0;
  }

  std::uint32_t hunkBytes_;
  FLAC__StreamDecoder* flac_ = nullptr;
  z_stream zlib_{};
  // Whether zlib_ has been set up, and so whether it is to be reset or ended.
  bool inflating_ = false;
  lzma_stream lzma_ = LZMA_STREAM_INIT;
  ZSTD_DCtx* zstd_ = nullptr;
  std::vector<unsigned char> cdSectors_;
};

Codecs::Codecs(std::uint32_t hunkBytes) : decoders_(std::make_unique<Decoders>(hunkBytes)) {}
// Defined here, where Decoders is a complete type, as the unique_ptr needs in order to delete it.
Codecs::~Codecs() = default;

bool Codecs::Unpack(std::uint32_t codec, const unsigned char* packed, std::size_t length,
                    unsigned char* out) {
  return decoders_->Unpack(codec, packed, length, out);
}

}  // namespace host::disks::chd

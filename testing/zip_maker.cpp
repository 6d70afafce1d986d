/*
 * Builds ZIP archives in memory. For each member MakeZip gets the stored bytes from Packed,
 * appends local header, name and bytes to the archive, and gathers the matching central header in
 * a second string, which follows the last member together with the end record. Packed picks the
 * encoder by method number: zlib does the deflating, while Shrunk and Imploded search for repeats
 * themselves and send their codes through a BitWriter.
 */
#include "testing/zip_maker.h"

#include <zlib.h>

#include <map>
#include <stdexcept>
#include <unordered_map>

namespace testing_support {

namespace {

// Lowest byte first, as ZIP fields are: 0x0014 gives the bytes 14 00. Bits above the sixteenth are
// dropped.
void Put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Bits from the lowest of each byte up, as the PKZIP 1.x methods store them.
class BitWriter {
 public:
  void Bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  // A tree code, its highest bit first.
  void Code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  // Fills the last byte up with zero bits; when the bits end on a byte boundary nothing is added.
  std::string Done() {
    if (held_ > 0) out_ += static_cast<char>(byte_);
    held_ = 0;
    byte_ = 0;
    return out_;
  }

 private:
  // The first bit lands in bit 0 of the byte, so the bits 1, 0, 1 make 5.
  void Bit(unsigned bit) {
    byte_ |= bit << held_;
    if (++held_ == 8) {
      out_ += static_cast<char>(byte_);
      held_ = 0;
      byte_ = 0;
    }
  }
  std::string out_;
  unsigned byte_ = 0;
  int held_ = 0;
};

std::string Packed(const ZipMember& m) {
  // Bytes packed beforehand win over the method, which still goes into the headers. The CRC and
  // unpacked size come from data, so it must hold what they unpack to.
  if (!m.packed.empty()) return m.packed;
  switch (m.method) {
    case 0:
      return m.data;
    case 1:
      return Shrunk(m.data);
    case 6:
      return Imploded(m.data, m.flags);
    case 8:
      return Deflated(m.data);
    default:
      throw std::runtime_error("no such method here");
  }
}

}  // namespace

std::uint32_t Crc32(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string Deflated(const std::string& bytes) {
  z_stream z{};
  // The negative window size asks for a raw deflate stream, without the zlib header and checksum,
  // as ZIP members hold it.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that the single deflate call can finish; total_out then trims the
  // string.
  std::string out(deflateBound(&z, bytes.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Extends the current string w while the table knows it, then emits its code and enters it with
// the next byte added. For "abab" the codes are 97, 98 and 257, where 257 was entered for "ab".
std::string Shrunk(const std::string& bytes) {
  BitWriter out;
  if (bytes.empty()) return out.Done();
  std::unordered_map<std::uint32_t, int> table;  // (prefix code << 8 | byte) -> code
  // Code 256 is kept for control sequences, so new strings start at 257.
  int next = 257, width = 9;
  auto emit = [&](int code) {
    // The pair 256, 1 tells the reader that codes get one bit wider, and is itself written at the
    // old width: before code 512 it goes out in 9 bits, and 512 follows in 10.
    while (code >= (1 << width)) {
      out.Bits(256, width);
      out.Bits(1, width);
      ++width;
    }
    out.Bits(static_cast<std::uint32_t>(code), width);
  };
  int w = static_cast<unsigned char>(bytes[0]);
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::uint32_t key = (static_cast<std::uint32_t>(w) << 8) | c;
    auto found = table.find(key);
    if (found != table.end()) {
      w = found->second;
      continue;
    }
    emit(w);
    // The table stops growing at 8192 codes, which keeps the width within 13 bits.
    if (next < 8192) table[key] = next++;
    w = c;
  }
  emit(w);
  return out.Done();
}

std::string Imploded(const std::string& bytes, std::uint16_t flags) {
  bool big = (flags & 2) != 0, literalTree = (flags & 4) != 0;
  const int lowBits = big ? 7 : 6;
  const std::size_t window = big ? 8192 : 4096;
  // The length code covers 0 to 63 above the minimum and an extra byte adds up to 255, so with a
  // literal tree the longest match is 321 bytes.
  const std::size_t minimum = literalTree ? 3 : 2, longest = minimum + 63 + 255;
  std::string out;
  // Every value of a tree gets a code of one length: 8 bits for the 256
  // literals, 6 for the 64 lengths and distances. Stored as runs of at most
  // 16 values, each a byte of (count - 1) << 4 | (length - 1).
  auto tree = [&out](int values, int length) {
    // 256 values of 8 bits become a count byte of 15 and sixteen bytes 0xF7; 64 values of 6 bits
    // become 3 and four bytes 0xF5.
    int runs = values / 16;
    out += static_cast<char>(runs - 1);
    for (int i = 0; i < runs; ++i) out += static_cast<char>((15 << 4) | (length - 1));
  };
  if (literalTree) tree(256, 8);
  tree(64, 6);
  tree(64, 6);
  BitWriter bits;
  std::map<std::uint32_t, std::vector<std::size_t>> seen;  // three bytes -> where they were
  auto key = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<unsigned char>(bytes[at + 2]);
  };
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t bestLength = 0, bestDistance = 0;
    // The key needs three bytes, so near the end just literals are written. Matches found through
    // it are at least three long, even where the minimum is 2.
    if (at + 3 <= bytes.size()) {
      const std::vector<std::size_t>& places = seen[key(at)];
      // Places are stored in rising order, so this tries the nearest first, at most 32 of them,
      // and can stop at the first one outside the window.
      for (std::size_t k = places.size(); k-- > 0 && places.size() - k <= 32;) {
        std::size_t from = places[k];
        if (at - from > window) break;
        std::size_t length = 0;
        // The match may run past at into bytes it is itself producing: "aaaaaa" becomes one
        // literal and a match of length 5 at distance 1.
        while (at + length < bytes.size() && length < longest &&
               bytes[from + length] == bytes[at + length])
          ++length;
        if (length > bestLength) {
          bestLength = length;
          bestDistance = at - from;
        }
      }
    }
    if (bestLength >= minimum) {
      bits.Bits(0, 1);
      // Distances are stored less one, low bits plain and the upper six as a tree code. With the
      // 8K window, distance 300 gives 299: low bits 43, upper part 2, code 61, since codes count
      // down from 63.
      std::size_t d = bestDistance - 1;
      bits.Bits(static_cast<std::uint32_t>(d & ((1u << lowBits) - 1)), lowBits);
      bits.Code(static_cast<std::uint32_t>(63 - (d >> lowBits)), 6);
      // With a minimum of 3, length 100 leaves 97: value 63 announces an extra byte, which holds
      // 34.
      std::size_t l = bestLength - minimum;
      bits.Code(static_cast<std::uint32_t>(63 - std::min<std::size_t>(l, 63)), 6);
      if (l >= 63) bits.Bits(static_cast<std::uint32_t>(l - 63), 8);
    } else {
      bestLength = 1;
      bits.Bits(1, 1);
      unsigned char c = static_cast<unsigned char>(bytes[at]);
      if (literalTree) {
        bits.Code(255u - c, 8);
      } else {
        bits.Bits(c, 8);
      }
    }
    // Advances at, which the outer loop does not, and records each position passed, so later
    // matches can start inside this one.
    for (std::size_t k = 0; k < bestLength; ++k, ++at) {
      if (at + 3 <= bytes.size()) seen[key(at)].push_back(at);
    }
  }
  return out + bits.Done();
}

std::string MakeZip(const std::vector<ZipMember>& members, const std::string& comment,
                    ZipLayout* layout) {
  std::string out, central;
  ZipLayout where;
  for (const ZipMember& m : members) {
    std::string packed = Packed(m);
    std::uint32_t crc = Crc32(m.data);
    // The 26 bytes that local and central headers share, from the version needed to the length of
    // the extra field.
    std::string common;
    Put16(common, m.method == 8 ? 20 : 10);
    Put16(common, m.flags);
    Put16(common, static_cast<unsigned>(m.method));
    Put16(common, m.time);
    Put16(common, m.date);
    Put32(common, crc);
    Put32(common, static_cast<std::uint32_t>(packed.size()));
    Put32(common, static_cast<std::uint32_t>(m.data.size()));
    Put16(common, static_cast<unsigned>(m.name.size()));
    Put16(common, 0);
    where.local.push_back(out.size());
    // Taken before the signature is written, since the central header must point at the start of
    // the local one.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    out += common + m.name + packed;
    std::string c;
    Put32(c, 0x02014b50);
    Put16(c, m.madeBy);
    c += common;
    Put16(c, 0);  // comment
    Put16(c, 0);  // disk
    Put16(c, 0);  // internal attributes
    Put32(c, m.external);
    Put32(c, offset);
    where.central.push_back(central.size());
    central += c + m.name;
  }
  std::size_t centralAt = out.size();
  // These positions were counted from the start of central; its place in the archive is known only
  // now that the members are written.
  for (std::size_t& at : where.central) at += centralAt;
  out += central;
  where.end = out.size();
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The same count goes in twice, for this disk and for the whole archive. Both are 16-bit fields,
  // so an archive must stay below 65536 members.
  Put16(out, static_cast<unsigned>(members.size()));
  Put16(out, static_cast<unsigned>(members.size()));
  Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, static_cast<std::uint32_t>(centralAt));
  Put16(out, static_cast<unsigned>(comment.size()));
  out += comment;
  if (layout != nullptr) *layout = where;
  return out;
}

}  // namespace testing_support

// Directories and names: the short-name entries of a directory as they lie,
// the long names that belong to them, and 8.3 names packed and unpacked.
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_layout.h"

namespace host {

namespace {

// DOS holds at most 65,536 entries of 32 bytes in a directory.
std::size_t DirectoryLimit(const FatVolume& volume) {
  // Rounds up, so the limit is a count of whole clusters: 2,097,152 bytes make 1,024 clusters of
  // 2,048 bytes. The cluster size must not be zero.
  return (65536u * 32u + volume.clusterSize - 1) / volume.clusterSize;
}

}  // namespace

// Undoes the padding of the stored form: "GAME    COM" becomes "GAME.COM", and a blank extension
// leaves no dot. Bytes above 0x7F pass through as stored, with no change of code page.
std::string ShortName(const unsigned char name[11]) {
  std::string base(reinterpret_cast<const char*>(name), 8);
  std::string extension(reinterpret_cast<const char*>(name) + 8, 3);
  if (!base.empty() && base[0] == 0x05)
    base[0] = static_cast<char>(0xE5);  // stands for a real 0xE5
  // For a field of spaces only, the search gives npos; adding 1 wraps to 0 and the whole field is
  // erased.
  base.erase(base.find_last_not_of(' ') + 1);
  extension.erase(extension.find_last_not_of(' ') + 1);
  return extension.empty() ? base : base + "." + extension;
}

// Splits at the last dot, so "A.B.C" has the base "A.B" and is refused for the dot left in it. On
// false, packed may already be partly filled.
bool PackShortName(const std::string& name, unsigned char packed[11]) {
  std::size_t dot = name.rfind('.');
  std::string base = name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3) return false;
  std::memset(packed, ' ', 11);
  for (std::size_t i = 0; i < base.size() + extension.size(); ++i) {
    unsigned char c =
        static_cast<unsigned char>(i < base.size() ? base[i] : extension[i - base.size()]);
    // strchr also finds the string's closing zero, but a zero byte is already refused as below
    // 0x20.
    if (c < 0x20 || c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr) return false;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    // The extension starts at byte 8 however short the base is: in "AB.COM" the C has i = 2 and
    // lands at 8 + 2 - 2 = 8.
    packed[i < base.size() ? i : 8 + i - base.size()] = c;
  }
  // A first byte of 0xE5 would mark the entry as deleted; ShortName turns 0x05 back.
  if (packed[0] == 0xE5) packed[0] = 0x05;
  return true;
}

namespace {

void ParseEntry(const FatVolume& volume, const unsigned char* raw, std::uint64_t offset,
                FatEntry& entry) {
  entry.offset = offset;
  std::memcpy(entry.name, raw, 11);
  entry.attribute = raw[11];
  // The upper half of the cluster number counts on FAT32 only; on other types those two bytes are
  // ignored.
  entry.cluster = Get16(raw + 26) | (volume.type == 32 ? Get16(raw + 20) << 16 : 0);
  entry.size = Get32(raw + 28);
  entry.time = static_cast<std::uint16_t>(Get16(raw + 22));
  entry.date = static_cast<std::uint16_t>(Get16(raw + 24));
}

}  // namespace

// Takes whatever lies at the offset, even a deleted entry, so callers must compare the result with
// what they expect. It leaves longNames as it was.
bool ReadEntryAt(const FatVolume& volume, std::uint64_t offset, FatEntry& entry) {
  unsigned char raw[32];
  if (!ReadAt(volume, offset, raw, sizeof raw)) return false;
  ParseEntry(volume, raw, offset, entry);
  return true;
}

namespace {

std::string Utf8(const std::u16string& units) {
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t code = units[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment consumes the
      // second unit; a surrogate without its partner is encoded alone in three bytes.
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      text += static_cast<char>(0xE0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (code >> 18));
      text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

}  // namespace

// An entry without long-name parts succeeds with an empty name. If a read fails, name keeps its
// old value.
bool LongName(const FatVolume& volume, const FatEntry& entry, std::string& name) {
  // The parts lie last first, 13 UTF-16 units each, ended by a zero.
  std::u16string units;
  for (std::uint64_t offset : entry.longNames) {
    unsigned char raw[32];
    if (!ReadAt(volume, offset, raw, sizeof raw)) return false;
    std::u16string part;
    // The gaps step over the attribute, type, checksum and cluster fields between the characters.
    for (int field : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
      char16_t unit = static_cast<char16_t>(Get16(raw + field));
      if (unit == 0) break;
      part += unit;
    }
    units.insert(0, part);
  }
  name = Utf8(units);
  return true;
}

// Volume labels and the dot entries are returned too, so callers filter them. On failure, entries
// may hold those parsed so far.
bool ReadDirectory(const FatVolume& volume, std::uint32_t cluster, std::vector<FatEntry>& entries) {
  entries.clear();
  // Where the directory's bytes lie: the fixed root, or its clusters.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  if (cluster == 0) {
    if (volume.type == 32) return Damaged("a directory starts at cluster 0");
    spans.emplace_back(volume.rootOffset, volume.rootEntries * 32ull);
  } else {
    std::vector<std::uint32_t> chain;
    bool more = false;
    if (!FatChain(volume, cluster, DirectoryLimit(volume), chain, more)) return false;
    if (more) return Damaged("a directory is longer than DOS allows");
    for (std::uint32_t c : chain) {
      // Data clusters are numbered from 2. The product is widened first, as it can exceed 32 bits.
      spans.emplace_back(volume.dataOffset + static_cast<std::uint64_t>(c - 2) * volume.clusterSize,
                         volume.clusterSize);
    }
  }
  // Kept outside the loop over spans, since a long name may begin in one cluster and end in the
  // next.
  std::vector<std::uint64_t> longNames;
  unsigned char sum = 0;
  std::vector<unsigned char> bytes;
  for (const auto& [offset, length] : spans) {
    bytes.resize(length);
    if (!ReadAt(volume, offset, bytes.data(), length)) return false;
    for (std::uint64_t at = 0; at + 32 <= length; at += 32) {
      const unsigned char* raw = bytes.data() + at;
      if (raw[0] == 0x00) return true;  // nothing lies past the end mark
      if (raw[0] == 0xE5) {
        longNames.clear();
        continue;
      }
      if (raw[11] == 0x0F) {
        // 0x40 marks the name's last part, which lies first, so any parts gathered before it are
        // orphans.
        if ((raw[0] & 0x40) != 0) longNames.clear();
        sum = raw[13];
        longNames.push_back(offset + at);
        continue;
      }
      FatEntry entry;
      ParseEntry(volume, raw, offset + at, entry);
      // Long-name entries belong to the short name whose checksum they carry.
      unsigned char check = 0;
      // Rotates the sum right by one bit, then adds the byte, modulo 256: "A" gives 0x41, and a
      // following "B" gives 0x80 + 0x20 + 0x42 = 0xE2.
      for (int i = 0; i < 11; ++i)
        check = static_cast<unsigned char>(((check & 1) << 7) + (check >> 1) + raw[i]);
      // On a mismatch the entry is still listed, only without a long name.
      if (!longNames.empty() && check == sum) entry.longNames = longNames;
      longNames.clear();
      entries.push_back(std::move(entry));
    }
  }
  return true;
}

}  // namespace host

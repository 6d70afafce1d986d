// The tests' own reading of a FAT volume and of the disks that hold one
// (MBR and extended partitions, GPT, VHD records), from the formats'
// descriptions, to judge a run over an image by: which bytes of a volume
// may have changed, and whether every file whose bytes changed was
// remedied exactly and every other file reads as it did.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/sample.h"

namespace testing_support::fat_oracle {

// The test's own reading of a FAT volume, from the format's description, to
// judge a run by: which bytes of the volume may have changed, and whether
// every file whose bytes changed was remedied exactly.
// Runs of bytes, sorted and apart: where an image holds data.
using Extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct Volume {
  std::uint64_t at = 0, extent = 0;  // in the image
  std::uint64_t sector = 0, clusterBytes = 0, fatAt = 0, fatBytes = 0, fats = 0;
  std::uint64_t rootAt = 0, rootEnd = 0, dataAt = 0, clusters = 0, fsInfo = 0;
  int bits = 0;
  std::uint32_t rootCluster = 0;
};

inline std::uint64_t Le(std::string_view b, std::uint64_t at, int bytes) {
  std::uint64_t value = 0;
  if (at > b.size() || static_cast<std::uint64_t>(bytes) > b.size() - at) return 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(b[at + i]);
  return value;
}

inline bool ReadBootSector(std::string_view b, std::uint64_t at, std::uint64_t extent, Volume& v) {
  v = Volume();
  v.at = at;
  v.extent = extent;
  v.sector = Le(b, at + 11, 2);
  std::uint64_t perCluster = Le(b, at + 13, 1), reserved = Le(b, at + 14, 2);
  v.fats = Le(b, at + 16, 1);
  std::uint64_t rootEntries = Le(b, at + 17, 2);
  std::uint64_t total = Le(b, at + 19, 2) != 0 ? Le(b, at + 19, 2) : Le(b, at + 32, 4);
  std::uint64_t fatSectors = Le(b, at + 22, 2) != 0 ? Le(b, at + 22, 2) : Le(b, at + 36, 4);
  if ((v.sector != 512 && v.sector != 1024 && v.sector != 2048 && v.sector != 4096) ||
      perCluster == 0 || (perCluster & (perCluster - 1)) != 0 || reserved == 0 || v.fats == 0 ||
      fatSectors == 0)
    return false;
  v.clusterBytes = perCluster * v.sector;
  v.fatAt = at + reserved * v.sector;
  v.fatBytes = fatSectors * v.sector;
  v.rootAt = v.fatAt + v.fats * v.fatBytes;
  v.rootEnd = v.rootAt + rootEntries * 32;
  v.dataAt = v.rootAt + (rootEntries * 32 + v.sector - 1) / v.sector * v.sector;
  if (v.dataAt - at > total * v.sector) return false;
  v.clusters = (total * v.sector - (v.dataAt - at)) / v.clusterBytes;
  // FAT32 by the boot sector's own field, as Linux tells it; else by count.
  v.bits = Le(b, at + 22, 2) == 0 ? 32 : v.clusters < 4085 ? 12 : 16;
  if (v.bits == 32) {
    v.rootEnd = v.rootAt;
    v.rootCluster = static_cast<std::uint32_t>(Le(b, at + 44, 4) & 0x0FFFFFFF);
    std::uint64_t info = Le(b, at + 48, 2);
    if (info != 0 && info != 0xFFFF && info < reserved) v.fsInfo = at + info * v.sector;
  }
  return true;
}

// The cluster's entry in FAT copy number copy (the first by default).
inline std::uint32_t Next(std::string_view b, const Volume& v, std::uint32_t cluster,
                          std::uint64_t copy = 0) {
  std::uint64_t fat = v.fatAt + copy * v.fatBytes;
  if (v.bits == 12) {
    std::uint64_t word = Le(b, fat + cluster * 3 / 2, 2);
    return static_cast<std::uint32_t>((cluster & 1) != 0 ? word >> 4 : word & 0xFFF);
  }
  if (v.bits == 16) return static_cast<std::uint32_t>(Le(b, fat + cluster * 2, 2));
  return static_cast<std::uint32_t>(Le(b, fat + cluster * 4, 4) & 0x0FFFFFFF);
}

// Whether some FAT copy holds the cluster free. A cluster that one copy links
// and another holds free, with no file reaching it, is what a change cut
// short between two copies leaves; the volume frees it in every copy before
// it writes, and may then use it.
inline bool FreeInSomeCopy(std::string_view b, const Volume& v, std::uint32_t cluster) {
  for (std::uint64_t copy = 0; copy < std::max<std::uint64_t>(v.fats, 1); ++copy)
    if (Next(b, v, cluster, copy) == 0) return true;
  return false;
}

// Whether every FAT copy links the chain's clusters alike.
inline bool ChainAgrees(std::string_view b, const Volume& v,
                        const std::vector<std::uint32_t>& chain) {
  for (std::uint32_t cluster : chain) {
    for (std::uint64_t copy = 1; copy < v.fats; ++copy)
      if (Next(b, v, cluster, copy) != Next(b, v, cluster)) return false;
  }
  return true;
}

inline bool InVolume(const Volume& v, std::uint32_t cluster) {
  return cluster >= 2 && cluster < v.clusters + 2;
}

inline std::uint64_t ClusterAt(const Volume& v, std::uint32_t cluster) {
  return v.dataAt + (cluster - 2) * v.clusterBytes;
}

// A chain from its first cluster, at most limit long, ending where the FAT
// ends it or where it leaves the volume or loops.
inline std::vector<std::uint32_t> Chain(std::string_view b, const Volume& v, std::uint32_t first,
                                        std::uint64_t limit) {
  std::vector<std::uint32_t> chain;
  std::set<std::uint32_t> seen;
  for (std::uint32_t c = first; InVolume(v, c) && chain.size() < limit && seen.insert(c).second;
       c = Next(b, v, c))
    chain.push_back(c);
  return chain;
}

struct FileEntry {
  std::uint64_t slot = 0;  // where its 32 bytes lie
  std::vector<std::uint32_t> chain;
};

// Every directory slot of the volume, and the files' entries and chains.
inline void ReadDirectories(std::string_view b, const Volume& v,
                            std::map<std::uint64_t, bool>& slots, std::vector<FileEntry>& files) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pending;  // runs of slots
  std::set<std::uint32_t> entered;
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> work;
  auto runsOf = [&](std::uint32_t first) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (std::uint32_t c : Chain(b, v, first, 65536)) {
      if (!entered.insert(c).second) break;
      runs.emplace_back(ClusterAt(v, c), ClusterAt(v, c) + v.clusterBytes);
    }
    return runs;
  };
  if (v.bits == 32) {
    work.push_back(runsOf(v.rootCluster));
  } else {
    work.push_back({{v.rootAt, v.rootEnd}});
  }
  while (!work.empty() && slots.size() < (1u << 20)) {
    auto runs = work.back();
    work.pop_back();
    bool ended = false;
    for (auto [from, to] : runs) {
      for (std::uint64_t at = from; !ended && at + 32 <= to && at + 32 <= b.size(); at += 32) {
        unsigned char first = static_cast<unsigned char>(b[at]);
        if (first == 0) {
          ended = true;
          break;
        }
        unsigned attribute = static_cast<unsigned char>(b[at + 11]);
        bool longName = (attribute & 0x3F) == 0x0F;
        slots[at] = longName;
        if (first == 0xE5 || longName || (attribute & 0x08) != 0) continue;
        std::uint32_t cluster = static_cast<std::uint32_t>(
            Le(b, at + 26, 2) | (v.bits == 32 ? Le(b, at + 20, 2) << 16 : 0));
        if ((attribute & 0x10) != 0) {
          if (first != '.' && InVolume(v, cluster)) work.push_back(runsOf(cluster));
          continue;
        }
        std::uint64_t size = Le(b, at + 28, 4);
        FileEntry file;
        file.slot = at;
        file.chain = Chain(b, v, cluster, (size + v.clusterBytes - 1) / v.clusterBytes);
        files.push_back(file);
      }
    }
  }
}

// A file's bytes as its entry and the FAT give them.
inline std::string FileBytes(std::string_view b, const Volume& v, std::uint64_t slot) {
  std::uint32_t cluster = static_cast<std::uint32_t>(
      Le(b, slot + 26, 2) | (v.bits == 32 ? Le(b, slot + 20, 2) << 16 : 0));
  std::uint64_t size = Le(b, slot + 28, 4);
  std::string bytes;
  for (std::uint32_t c : Chain(b, v, cluster, (size + v.clusterBytes - 1) / v.clusterBytes)) {
    std::uint64_t at = ClusterAt(v, c);
    if (at >= b.size()) break;
    bytes += b.substr(at, std::min<std::uint64_t>(v.clusterBytes, size - bytes.size()));
  }
  return bytes;
}

inline bool Infected(const std::string& file) {
  return file.size() > 1701 && file.compare(file.size() - 1674, 7, "141$FLu") == 0;
}

inline std::string Upper(std::string_view view) {
  std::string text(view);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

inline bool Container(const std::string& ext) {
  for (const char* kind : {"ZIP", "EXE", "IMG", "IMA", "VFD", "FLP", "DSK", "HDD", "VHD"}) {
    if (ext == kind) return true;
  }
  return false;
}

// What is wrong with the run's changes to the volume, or nothing: every
// changed byte lies in a FAT, FSInfo, a directory entry of a file, the
// clusters of a file, or clusters that were free (an archive written anew
// beside the old one); every changed COM file was infected and is now healed
// (or has only its first bytes back, its body still on) or quarantined, its
// contents unchanged; every other changed file is a container; the FAT
// copies agree if they agreed before.
inline std::string CheckVolume(std::string_view before, std::string_view after, std::uint64_t at,
                               std::uint64_t extent, const Extents& where) {
  Volume v;
  if (!ReadBootSector(before, at, extent, v)) return "a volume with no sound boot sector changed";
  std::map<std::uint64_t, bool> slots;
  std::vector<FileEntry> files;
  ReadDirectories(before, v, slots, files);
  std::map<std::uint32_t, std::size_t> owner;
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::uint32_t c : files[i].chain) owner.emplace(c, i);
  }
  std::set<std::uint64_t> touched;  // the slots of files whose entry or data changed
  std::uint64_t end = std::min<std::uint64_t>(at + extent, before.size());
  for (auto [from, to] : where) {
    for (std::uint64_t x = from; x < to; ++x) {
      if (x % 4096 == 0 && x + 4096 <= to &&
          std::memcmp(before.data() + x, after.data() + x, 4096) == 0) {
        x += 4095;
        continue;
      }
      if (before[x] == after[x]) continue;
      if (x < at || x >= end) return "a byte outside the volume changed";
      if (x >= v.fatAt && x < v.rootAt) continue;
      if (v.fsInfo != 0 && x >= v.fsInfo && x < v.fsInfo + v.sector) continue;
      auto slot = slots.upper_bound(x);
      if (slot != slots.begin() && (--slot)->first + 32 > x) {
        if (slot->second) continue;  // a long name's entry, removed by a quarantine
        touched.insert(slot->first);
        continue;
      }
      if (x < v.dataAt)
        return "a byte of the boot area or root directory changed, outside any entry";
      std::uint32_t cluster = static_cast<std::uint32_t>((x - v.dataAt) / v.clusterBytes + 2);
      if (!InVolume(v, cluster)) return "a byte past the last cluster changed";
      if (auto file = owner.find(cluster); file != owner.end()) {
        touched.insert(files[file->second].slot);
        continue;
      }
      // Free before: a new copy of an archive or of a shortened file.
      if (FreeInSomeCopy(before, v, cluster)) continue;
      return "a byte of a cluster that no file owns changed";
    }
  }
  for (std::uint64_t slot : touched) {
    std::string name(before.substr(slot, 8)), ext = Upper(std::string(before.substr(slot + 8, 3)));
    if (Container(ext)) continue;
    if (ext != "COM") return "a file that is no COM file nor container changed: " + name + ext;
    std::string was = FileBytes(before, v, slot), is = FileBytes(after, v, slot);
    if (!Infected(was)) return "a clean COM file changed: " + name + ext;
    // A short name holds no lower-case letter; one that does (a damaged
    // entry) may be written back in upper case by a quarantine.
    if (after.compare(slot, 8, name) != 0 && Upper(after.substr(slot, 8)) != Upper(name))
      return "an entry's name changed: " + name + ext;
    if (Upper(after.substr(slot + 8, 3)) == "VIR") {
      if (is != was || before.compare(slot + 11, 21, after, slot + 11, 21) != 0)
        return "a quarantine changed more than a name: " + name + ext;
      continue;
    }
    if (after.compare(slot + 8, 3, before, slot + 8, 3) != 0)
      return "an entry's extension changed: " + name + ext;
    std::string three = testing_support::StoredFirstThree(was);
    std::size_t length = was.size() - 1701 < 3 ? 3 : was.size() - 1701;
    bool healed = is.size() == length && is.compare(0, 3, three) == 0 &&
                  (length == 3 || is.compare(3, length - 3, was, 3, length - 3) == 0);
    bool begun = is.size() == was.size() && is.compare(0, 3, three) == 0 &&
                 is.compare(3, std::string::npos, was, 3, std::string::npos) == 0;
    if (!healed && !begun) return "a file is not its healed form: " + name + ext;
  }
  // Every file the run did not touch reads as it did, through the FAT as it
  // is now: a heal that freed or reused a cluster another file still uses
  // shows here, whichever file is listed first. A file whose chain the FAT
  // copies disagreed on is left out: which copy to trust is the volume's;
  // and so is one whose chain runs through a directory (a damaged entry),
  // whose bytes a rename changes.
  std::set<std::uint32_t> directories;
  for (const auto& [slot, longName] : slots) {
    if (slot >= v.dataAt)
      directories.insert(static_cast<std::uint32_t>((slot - v.dataAt) / v.clusterBytes + 2));
  }
  for (const FileEntry& file : files) {
    if (touched.count(file.slot) != 0 || !ChainAgrees(before, v, file.chain)) continue;
    if (std::any_of(file.chain.begin(), file.chain.end(),
                    [&](std::uint32_t c) { return directories.count(c) != 0; }))
      continue;
    std::string name(before.substr(file.slot, 11));
    for (std::uint32_t c : file.chain) {
      if (Next(after, v, c) != Next(before, v, c))
        return "the FAT changed under a file the run did not touch: " + name;
    }
    if (FileBytes(after, v, file.slot) != FileBytes(before, v, file.slot))
      return "a file the run did not touch reads differently: " + name;
  }
  for (std::uint64_t copy = 1; copy < v.fats; ++copy) {
    std::uint64_t other = v.fatAt + copy * v.fatBytes;
    if (other + v.fatBytes > before.size()) break;
    if (before.compare(v.fatAt, v.fatBytes, before, other, v.fatBytes) == 0 &&
        after.compare(v.fatAt, v.fatBytes, after, other, v.fatBytes) != 0)
      return "the FAT copies no longer agree";
  }
  return "";
}

// What breaks a volume's chains, or nothing: a cluster in the chains of
// two files, or a file whose chain is shorter than its size or runs on
// past it.
inline std::string CheckChains(std::string_view b) {
  Volume v;
  if (!ReadBootSector(b, 0, b.size(), v)) return "the volume has no sound boot sector";
  std::map<std::uint64_t, bool> slots;
  std::vector<FileEntry> files;
  ReadDirectories(b, v, slots, files);
  std::uint32_t end = v.bits == 12 ? 0xFF8 : v.bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
  std::set<std::uint32_t> used;
  for (const FileEntry& file : files) {
    std::string name(b.substr(file.slot, 11));
    std::uint64_t size = Le(b, file.slot + 28, 4);
    if (file.chain.size() != (size + v.clusterBytes - 1) / v.clusterBytes)
      return "a file's chain is shorter than its size: " + name;
    if (!file.chain.empty() && Next(b, v, file.chain.back()) < end)
      return "a file's chain runs on past its size: " + name;
    for (std::uint32_t c : file.chain)
      if (!used.insert(c).second) return "a cluster lies in the chains of two files: " + name;
  }
  return "";
}

// The places where a raw disk's own tables (MBR, the extended boot records,
// GPT headers and entry arrays, in sectors of 512 or 4096 bytes) say a
// partition lies, and the bytes of those tables, which no run may change.
// Whether a GPT header lies at this place: never the first sector, its
// signature, and its size and CRC-32 as a reader checks them, so that bytes
// that only look like one (a boot sector patched to begin "EFI PART") are
// taken for what the program takes them for.
inline bool GptHeader(std::string_view b, std::uint64_t at, std::uint64_t unit) {
  if (at == 0 || at >= b.size() || b.compare(at, 8, "EFI PART") != 0) return false;
  std::uint64_t size = Le(b, at + 12, 4);
  if (size < 92 || size > unit || size > b.size() - at) return false;
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint64_t i = 0; i < size; ++i) {
    crc ^= i >= 16 && i < 20 ? 0 : static_cast<unsigned char>(b[at + i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc == Le(b, at + 16, 4);
}

inline void ReadTables(std::string_view b,
                       std::vector<std::pair<std::uint64_t, std::uint64_t>>& parts,
                       std::vector<std::pair<std::uint64_t, std::uint64_t>>& tables) {
  parts.emplace_back(0, b.size());  // a volume with no table at all
  for (std::uint64_t unit : {512u, 4096u}) {
    if (Le(b, 510, 2) == 0xAA55) {
      tables.emplace_back(0, 512);
      for (int i = 0; i < 4; ++i) {
        std::uint64_t e = 446 + 16 * i;
        std::uint64_t type = Le(b, e + 4, 1), start = Le(b, e + 8, 4), count = Le(b, e + 12, 4);
        if (type == 0) continue;
        parts.emplace_back(start * unit, count * unit);
        if (type != 0x05 && type != 0x0F && type != 0x85) continue;
        std::set<std::uint64_t> seen;
        for (std::uint64_t ebr = start; seen.size() < 4096 && seen.insert(ebr).second;) {
          std::uint64_t at = ebr * unit;
          if (Le(b, at + 510, 2) != 0xAA55) break;
          tables.emplace_back(at, 512);
          parts.emplace_back((ebr + Le(b, at + 446 + 8, 4)) * unit, Le(b, at + 446 + 12, 4) * unit);
          if (Le(b, at + 462 + 4, 1) == 0) break;
          ebr = start + Le(b, at + 462 + 8, 4);
        }
      }
    }
    std::vector<std::uint64_t> headers = {unit};
    if (b.size() >= unit) headers.push_back(b.size() / unit * unit - unit);
    headers.push_back(Le(b, unit + 32, 8) * unit);
    for (std::uint64_t header : headers) {
      if (!GptHeader(b, header, unit)) continue;
      tables.emplace_back(header, unit);
      std::uint64_t array = Le(b, header + 72, 8) * unit;
      std::uint64_t count = std::min<std::uint64_t>(Le(b, header + 80, 4), 65536);
      std::uint64_t size = Le(b, header + 84, 4);
      if (size < 128) continue;
      tables.emplace_back(array, count * size);
      for (std::uint64_t i = 0; i < count && array + i * size < b.size(); ++i) {
        std::uint64_t e = array + i * size;
        if (Le(b, e, 8) == 0 && Le(b, e + 8, 8) == 0) continue;
        std::uint64_t first = Le(b, e + 32, 8), last = Le(b, e + 40, 8);
        if (last >= first) parts.emplace_back(first * unit, (last - first + 1) * unit);
      }
    }
  }
}

// A VHD's own records (the footer, its copy, the dynamic header and the
// block table), which no run may change; false if the image is no VHD.
inline bool ReadVhdRecords(std::string_view b,
                           std::vector<std::pair<std::uint64_t, std::uint64_t>>& records) {
  if (b.size() < 512 || b.compare(b.size() - 512, 8, "conectix") != 0) return false;
  records.emplace_back(b.size() - 512, 512);
  if (Le(b, b.size() - 512 + 60, 4) == 0x03000000) {  // dynamic, big-endian 3
    records.emplace_back(0, 512);
    std::uint64_t header = 0;
    for (int i = 0; i < 8; ++i)
      header = (header << 8) | static_cast<unsigned char>(b[b.size() - 512 + 16 + i]);
    records.emplace_back(header, 1024);
    if (header + 1024 <= b.size()) {
      std::uint64_t table = 0, entries = 0;
      for (int i = 0; i < 8; ++i)
        table = (table << 8) | static_cast<unsigned char>(b[header + 16 + i]);
      for (int i = 0; i < 4; ++i)
        entries = (entries << 8) | static_cast<unsigned char>(b[header + 28 + i]);
      records.emplace_back(table, entries * 4);
    }
  }
  return true;
}

// Judges a raw disk's run: no table or VHD record changed, and the changes
// lie in one place the tables name, which then passes the volume check.
inline std::string CheckRawDisk(std::string_view before, std::string_view after) {
  if (before == after) return "";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts, tables;
  bool vhd = ReadVhdRecords(before, tables);
  if (!vhd) ReadTables(before, parts, tables);
  for (auto [from, length] : tables) {
    if (from >= before.size()) continue;
    length = std::min<std::uint64_t>(length, before.size() - from);
    if (before.compare(from, length, after, from, length) != 0)
      return "a partition table or VHD record changed, at " + std::to_string(from);
  }
  if (vhd) return "";  // its volume lies in blocks: only its records are judged
  std::string problem = "no partition holds the changes";
  for (auto [from, length] : parts) {
    std::string found = CheckVolume(before, after, from, length, {{0, before.size()}});
    if (found.empty()) return "";
    if (found != "a byte outside the volume changed") problem = found;
  }
  return problem;
}

}  // namespace testing_support::fat_oracle

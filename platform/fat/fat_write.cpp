// Changing a FAT volume: who uses each cluster, the FATs, and the chains and
// entries of its files.
//
// The writes are ordered so that the volume is whole after each of them: a
// crash at any moment leaves every file as it was or as it was meant to
// become, with at worst clusters that nothing uses (lost clusters, which
// fsck.fat reclaims), or FAT copies that differ only in such clusters, which
// the next run that may write the volume makes agree again. A file's chain
// never changes while its entry leads into it: a new chain is made in free
// clusters, linked in the first FAT and then in the others, and the entry
// takes it in one write.
#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/drive/drive.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_layout.h"

namespace host {

namespace {

void Count(std::vector<unsigned char>& counts, std::uint32_t cluster, int change) {
  unsigned char& count = counts[cluster];
  if (count < 255) count = static_cast<unsigned char>(count + change);
}

// Why the last failure failed: for the volume's own damage, the damage alone.
std::string Reason() {
  const Failure& last = LastFailure();
  return last.what == VolumeDamaged ? last.why : DosErrorText();
}

// Calls use(cluster) for each cluster where a chain starts: FAT32's root and
// the first cluster of every entry of every directory ("." and "..", and the
// volume label, aside). False, with the error set, if a directory cannot be
// read.
template <typename Use>
bool ForEachStart(const FatVolume& volume, Use use) {
  if (volume.type == 32) use(volume.rootCluster);
  std::vector<std::uint32_t> pending = {volume.rootCluster};
  std::unordered_set<std::uint32_t> seen;
  std::vector<FatEntry> entries;
  while (!pending.empty()) {
    std::uint32_t directory = pending.back();
    pending.pop_back();
    if (!seen.insert(directory).second) continue;
    if (!ReadDirectory(volume, directory, entries)) return false;
    for (const FatEntry& entry : entries) {
      // "." and ".." name directories already counted; any other entry whose
      // name begins with a dot (a damaged one) still uses its clusters.
      bool dot = (entry.attribute & AttrDirectory) != 0 &&
                 (std::memcmp(entry.name, ".          ", 11) == 0 ||
                  std::memcmp(entry.name, "..         ", 11) == 0);
      if (dot || (entry.attribute & AttrVolume) != 0 || !InRange(volume, entry.cluster)) continue;
      use(entry.cluster);
      if ((entry.attribute & AttrDirectory) != 0) pending.push_back(entry.cluster);
    }
  }
  return true;
}

// Counts the users of every cluster: the FAT's links, the first clusters of
// the entries of every directory, and FAT32's root. The FAT copies must
// agree, or which one is right cannot be known.
bool KnowUsers(FatVolume& volume) {
  if (volume.usersKnown) return true;
  if (!volume.unknowable.empty()) return Damaged(volume.unknowable);
  std::vector<unsigned char> copy(volume.fat.size());
  for (std::uint32_t other = 1; other < volume.fatCount; ++other) {
    if (!ReadAt(volume, volume.fatOffset + other * volume.fatBytes, copy.data(), copy.size()))
      return false;
    if (copy != volume.fat) {
      volume.unknowable = "its FAT copies differ, so no file on it is changed";
      return Damaged(volume.unknowable);
    }
  }
  volume.leadsInto.assign(volume.clusters + 2, 0);
  volume.startsAt.assign(volume.clusters + 2, 0);
  for (std::uint32_t cluster = 2; cluster <= volume.clusters + 1; ++cluster) {
    std::uint32_t next = FatNext(volume, cluster);
    if (InRange(volume, next)) Count(volume.leadsInto, next, 1);
  }
  if (!ForEachStart(volume, [&](std::uint32_t cluster) { Count(volume.startsAt, cluster, 1); })) {
    volume.unknowable =
        "no file on it is changed while one of its directories cannot be read (" + Reason() + ")";
    return Damaged(volume.unknowable);
  }
  volume.usersKnown = true;
  return true;
}

// A cluster's entry in the bytes of a FAT: where it lies (its first byte and
// how many), its value as it stands (FAT32's top four bits included), and a
// new value put in (FAT32's top four bits kept).
std::pair<std::uint64_t, std::size_t> EntrySpan(unsigned type, std::uint32_t cluster) {
  if (type == 12) return {cluster + cluster / 2, 2};
  if (type == 16) return {cluster * 2ull, 2};
  return {cluster * 4ull, 4};
}

std::uint32_t RawEntry(unsigned type, const unsigned char* fat, std::uint32_t cluster) {
  auto [at, length] = EntrySpan(type, cluster);
  if (type == 12) return (cluster & 1) ? Get16(fat + at) >> 4 : Get16(fat + at) & 0xFFF;
  return length == 2 ? Get16(fat + at) : Get32(fat + at);
}

void PutEntry(unsigned type, unsigned char* fat, std::uint32_t cluster, std::uint32_t value) {
  auto [at, length] = EntrySpan(type, cluster);
  if (type == 12) {
    std::uint32_t pair = Get16(fat + at);
    pair = (cluster & 1) ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | (value & 0xFFF);
    Set16(fat + at, static_cast<std::uint16_t>(pair));
  } else if (length == 2) {
    Set16(fat + at, static_cast<std::uint16_t>(value));
  } else {
    Set32(fat + at, (Get32(fat + at) & 0xF0000000) | (value & 0x0FFFFFFF));
  }
}

// Byte ranges of a FAT, [from, to), sorted and joined where they touch.
using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

void Join(Spans& spans) {
  std::sort(spans.begin(), spans.end());
  Spans joined;
  for (const auto& span : spans) {
    if (!joined.empty() && span.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  spans = std::move(joined);
}

// Writes the spans of the FAT in memory into one copy on the volume.
bool WriteSpans(const FatVolume& volume, std::uint32_t copy, const Spans& spans) {
  for (const auto& [from, to] : spans) {
    if (!WriteAt(volume, volume.fatOffset + copy * volume.fatBytes + from, volume.fat.data() + from,
                 static_cast<std::size_t>(to - from)))
      return false;
  }
  return true;
}

// Sets FAT entries in memory and on the volume: all of them in the first
// copy, flushed, then in the next copy, flushed, and so on. Nothing reaches
// the clusters changed while this goes on (they are a new chain not yet
// taken, or an old one already left), so a crash between two copies leaves
// copies that differ only in clusters that nothing uses.
bool SetFats(FatVolume& volume,
             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& changes) {
  Spans spans;
  for (const auto& [cluster, value] : changes) {
    if (volume.usersKnown) {
      std::uint32_t old = FatNext(volume, cluster);
      if (InRange(volume, old)) Count(volume.leadsInto, old, -1);
      if (InRange(volume, value)) Count(volume.leadsInto, value, 1);
    }
    PutEntry(volume.type, volume.fat.data(), cluster, value);
    auto [at, length] = EntrySpan(volume.type, cluster);
    spans.emplace_back(at, at + length);
  }
  Join(spans);
  for (std::uint32_t copy = 0; copy < volume.fatCount; ++copy) {
    if (!WriteSpans(volume, copy, spans) || !Sync(volume)) return false;
  }
  return true;
}

// The free clusters, counted from the FAT.
std::int64_t CountFree(const FatVolume& volume) {
  std::int64_t free = 0;
  for (std::uint32_t cluster = 2; cluster <= volume.clusters + 1; ++cluster)
    free += FatNext(volume, cluster) == 0 ? 1 : 0;
  return free;
}

// FAT32 notes how many clusters are free. The note is only a hint: while the
// FATs change it says that the count is unknown (which DOS and fsck.fat then
// count anew), so that a crash never leaves a wrong count; afterwards it takes
// the new count. held is what it said before: a count, -1 for none that can
// be trusted, -2 for no note (none, or one that cannot be read, which is left
// as it is).
bool ForgetFree(const FatVolume& volume, std::int64_t& held) {
  held = -2;
  unsigned char info[4];
  if (volume.fsInfoOffset == 0 || !ReadAt(volume, volume.fsInfoOffset + 488, info, 4)) return true;
  std::uint32_t note = Get32(info);
  held = note <= volume.clusters ? note : -1;
  if (note == 0xFFFFFFFF) return true;
  Set32(info, 0xFFFFFFFF);
  return WriteAt(volume, volume.fsInfoOffset + 488, info, 4) && Sync(volume);
}

bool NoteFree(const FatVolume& volume, std::int64_t held, std::int64_t change) {
  if (held == -2) return true;
  std::int64_t free = held + change;
  if (held < 0 || free < 0 || free > volume.clusters) free = CountFree(volume);
  unsigned char info[4];
  Set32(info, static_cast<std::uint32_t>(free));
  return WriteAt(volume, volume.fsInfoOffset + 488, info, 4);
}

// The sectors of every FAT copy that hold the entries of these clusters, as
// runs of bytes of the volume.
Spans FatSectors(const FatVolume& volume, const std::vector<std::uint32_t>& clusters) {
  Spans spans;
  for (std::uint32_t copy = 0; copy < volume.fatCount; ++copy) {
    std::uint64_t base = volume.fatOffset + copy * volume.fatBytes;
    for (std::uint32_t cluster : clusters) {
      auto [at, length] = EntrySpan(volume.type, cluster);
      std::uint64_t from = (base + at) / volume.bytesPerSector * volume.bytesPerSector;
      std::uint64_t to = (base + at + length + volume.bytesPerSector - 1) / volume.bytesPerSector *
                         volume.bytesPerSector;
      spans.emplace_back(from, to);
    }
  }
  Join(spans);
  return spans;
}

// Whether the disk owns in place the bytes of the volume that a remedy of
// this file writes: its bytes in its clusters (a file is written within its
// length only, so the unused tail of its last cluster, which a sparse image
// may never have stored, is not asked for), its entry and long-name
// entries, its sectors of every FAT, and FAT32's free-cluster note.
bool OwnsInPlace(const FatVolume& volume, const FatEntry& entry,
                 const std::vector<std::uint32_t>& chain) {
  Spans spans = FatSectors(volume, chain);
  std::uint64_t left = entry.size;
  for (std::uint32_t cluster : chain) {
    std::uint64_t at =
        volume.dataOffset + static_cast<std::uint64_t>(cluster - 2) * volume.clusterSize;
    std::uint64_t part = std::min<std::uint64_t>(left, volume.clusterSize);
    if (part > 0) spans.emplace_back(at, at + part);
    left -= part;
  }
  spans.emplace_back(entry.offset, entry.offset + 32);
  for (std::uint64_t offset : entry.longNames) spans.emplace_back(offset, offset + 32);
  if (volume.fsInfoOffset != 0)
    spans.emplace_back(volume.fsInfoOffset, volume.fsInfoOffset + volume.bytesPerSector);
  Join(spans);
  for (const auto& [from, to] : spans) {
    if (!DiskOwns(volume, from, to - from)) return false;
  }
  return true;
}

// Whether a free cluster may take part of a new chain: the disk owns it and
// its sectors of every FAT in place; if not, why says so.
bool MayTake(const FatVolume& volume, std::uint32_t cluster, std::string& why) {
  std::uint64_t at =
      volume.dataOffset + static_cast<std::uint64_t>(cluster - 2) * volume.clusterSize;
  if (!volume.disk->Owns(at, volume.clusterSize, why)) return false;
  for (const auto& [from, to] : FatSectors(volume, {cluster})) {
    if (!volume.disk->Owns(from, to - from, why)) return false;
  }
  return true;
}

// The first need free clusters that a new chain may take: whole inside the
// image, used by nothing, and owned in place by the disk with their sectors
// of every FAT. False, with the error set, if there are fewer.
bool FindFresh(FatVolume& volume, std::size_t need, std::vector<std::uint32_t>& fresh) {
  if (!KnowUsers(volume)) return false;
  fresh.clear();
  std::string notOwned;
  for (std::uint32_t cluster = 2; cluster <= volume.lastWhole && fresh.size() < need; ++cluster) {
    if (FatNext(volume, cluster) == 0 && volume.leadsInto[cluster] == 0 &&
        volume.startsAt[cluster] == 0 && MayTake(volume, cluster, notOwned))
      fresh.push_back(cluster);
  }
  if (fresh.size() >= need) return true;
  SetError(ErrorNotAllowed,
           notOwned.empty() ? "the volume has no room for the new file beside the old one"
                            : "the volume has too few free clusters that the image owns in place "
                              "for the new file: " +
                                  notOwned);
  return false;
}

// Gives the file of entry a new chain in free clusters, holding the length
// bytes that read(position, bytes, count) supplies: they are written into
// clusters that nothing uses, linked in every FAT, then the entry takes the
// new first cluster and size in one write, then the old chain is freed in
// every FAT; each step is flushed before the next. entry and chain become
// the new ones.
template <typename Read>
bool MoveToFreeClusters(FatVolume& volume, FatEntry& entry, std::vector<std::uint32_t>& chain,
                        std::uint32_t length, Read read) {
  std::size_t need = ClustersFor(volume, length);
  std::vector<std::uint32_t> fresh;
  if (!FindFresh(volume, need, fresh)) return false;
  std::vector<char> buffer(volume.clusterSize);
  for (std::size_t i = 0; i < need; ++i) {
    std::uint64_t at = static_cast<std::uint64_t>(i) * volume.clusterSize;
    unsigned part = static_cast<unsigned>(std::min<std::uint64_t>(volume.clusterSize, length - at));
    if (!read(at, buffer.data(), part)) return false;
    if (!WriteData(volume, {fresh[i]}, 0, buffer.data(), part)) return false;
  }
  std::int64_t held = -2;
  if (!ForgetFree(volume, held)) return false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
  for (std::size_t i = 0; i < need; ++i)
    links.emplace_back(fresh[i],
                       i + 1 < need ? fresh[i + 1] : 0x0FFFFFFF & (EndOfChain(volume) | 0xF));
  if (!SetFats(volume, links)) return false;
  // The one write that puts the new file in the old one's place: its first
  // cluster (both halves) and its size, with its times between them kept.
  unsigned char fields[12];
  if (!ReadAt(volume, entry.offset + 20, fields, sizeof fields)) return false;
  std::uint32_t first = need == 0 ? 0 : fresh[0];
  fields[0] = static_cast<unsigned char>(volume.type == 32 ? first >> 16 : fields[0]);
  fields[1] = static_cast<unsigned char>(volume.type == 32 ? first >> 24 : fields[1]);
  Set16(fields + 6, static_cast<std::uint16_t>(first));
  Set32(fields + 8, length);
  if (!WriteAt(volume, entry.offset + 20, fields, sizeof fields) || !Sync(volume)) return false;
  if (!chain.empty()) Count(volume.startsAt, chain[0], -1);
  if (first != 0) Count(volume.startsAt, first, 1);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> frees;
  for (std::uint32_t cluster : chain) frees.emplace_back(cluster, 0);
  std::int64_t change = static_cast<std::int64_t>(chain.size()) - static_cast<std::int64_t>(need);
  entry.cluster = first;
  entry.size = length;
  chain = std::move(fresh);
  return SetFats(volume, frees) && NoteFree(volume, held, change) && Sync(volume);
}

}  // namespace

bool CheckWritable(FatVolume& volume, const FatEntry& entry,
                   const std::vector<std::uint32_t>& chain) {
  if (chain.size() != ClustersFor(volume, entry.size))
    return Damaged("the file's clusters do not match its size");
  if (!KnowUsers(volume)) return false;
  // The file's own entry starts its chain and each link leads on to the
  // next; any other user of these clusters is another file.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    bool alone = i == 0 ? volume.leadsInto[chain[i]] == 0 && volume.startsAt[chain[i]] == 1
                        : volume.leadsInto[chain[i]] == 1 && volume.startsAt[chain[i]] == 0;
    if (!alone) return Damaged("the file shares clusters with another");
  }
  return OwnsInPlace(volume, entry, chain);
}

bool CanShorten(FatVolume& volume, const std::vector<std::uint32_t>& chain, std::uint32_t size) {
  std::size_t keep = ClustersFor(volume, size);
  if (keep == 0 || keep > chain.size()) return Damaged("the file's clusters do not match its size");
  if (keep == chain.size()) return true;
  std::vector<std::uint32_t> fresh;
  return FindFresh(volume, keep, fresh);
}

bool ShortenFile(FatVolume& volume, FatEntry& entry, std::vector<std::uint32_t>& chain,
                 std::uint32_t size) {
  std::size_t keep = ClustersFor(volume, size);
  if (keep == 0 || keep > chain.size()) return Damaged("the file's clusters do not match its size");
  if (keep == chain.size()) {
    // The same clusters: the new size is the one write.
    unsigned char field[4];
    Set32(field, size);
    if (!WriteAt(volume, entry.offset + 28, field, sizeof field) || !Sync(volume)) return false;
    entry.size = size;
    return true;
  }
  // Fewer clusters: the entry cannot take a new size and a shorter chain in
  // one write unless the chain is a new one, so the bytes kept are copied.
  const std::vector<std::uint32_t> old = chain;
  return MoveToFreeClusters(volume, entry, chain, size,
                            [&](std::uint64_t at, char* bytes, unsigned count) {
                              return ReadData(volume, old, at, bytes, count);
                            });
}

bool ReplaceContents(FatVolume& volume, const FatEntry& entry,
                     const std::vector<std::uint32_t>& chain, File& contents,
                     std::uint32_t length) {
  FatEntry replaced = entry;
  std::vector<std::uint32_t> clusters = chain;
  return MoveToFreeClusters(
      volume, replaced, clusters, length, [&](std::uint64_t at, char* bytes, unsigned count) {
        int read = ReadExactly(contents, at, bytes, count);
        if (read == 0) SetError(ErrorChanged, "the new file grew shorter while it was copied");
        return read == 1;
      });
}

void MendFatCopies(FatVolume& volume) {
  if (!volume.writable || volume.usersKnown || volume.fatCount < 2) return;
  std::vector<std::vector<unsigned char>> copies(volume.fatCount);
  bool differ = false;
  for (std::uint32_t copy = 1; copy < volume.fatCount; ++copy) {
    copies[copy].resize(volume.fat.size());
    if (!ReadAt(volume, volume.fatOffset + copy * volume.fatBytes, copies[copy].data(),
                copies[copy].size()))
      return;
    differ = differ || copies[copy] != volume.fat;
  }
  if (!differ) return;
  // Where they differ, and nowhere but in the entries of clusters.
  std::vector<std::uint32_t> differing;
  for (std::uint32_t cluster = 0; cluster <= volume.clusters + 1; ++cluster) {
    std::uint32_t first = RawEntry(volume.type, volume.fat.data(), cluster);
    bool same = true;
    for (std::uint32_t copy = 1; copy < volume.fatCount; ++copy)
      same = same && RawEntry(volume.type, copies[copy].data(), cluster) == first;
    if (same) continue;
    if (cluster < 2) return;  // the media byte and the volume's flags are not ours to choose
    differing.push_back(cluster);
  }
  for (std::uint32_t copy = 1; copy < volume.fatCount; ++copy) {
    std::vector<unsigned char> mended = copies[copy];
    for (std::uint32_t cluster : differing) {
      auto [at, length] = EntrySpan(volume.type, cluster);
      if (volume.type == 12) {
        PutEntry(12, mended.data(), cluster, RawEntry(12, volume.fat.data(), cluster));
      } else {
        std::copy_n(volume.fat.begin() + static_cast<std::ptrdiff_t>(at), length,
                    mended.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    if (mended != volume.fat) return;
  }
  // Copies that differ in a cluster some file or directory reaches: which
  // one is right cannot be known, and nothing on the volume is changed.
  std::vector<unsigned char> reached(volume.clusters + 2, 0);
  bool read = ForEachStart(volume, [&](std::uint32_t start) {
    for (std::uint32_t cluster = start; InRange(volume, cluster) && reached[cluster] == 0;
         cluster = FatNext(volume, cluster))
      reached[cluster] = 1;
  });
  if (!read) return;
  std::vector<unsigned char> differs(volume.clusters + 2, 0);
  for (std::uint32_t cluster : differing) {
    if (reached[cluster] != 0) return;
    differs[cluster] = 1;
  }
  // Nor may a chain that the copies agree on lead into them.
  for (std::uint32_t cluster = 2; cluster <= volume.clusters + 1; ++cluster) {
    std::uint32_t next = FatNext(volume, cluster);
    if (differs[cluster] == 0 && InRange(volume, next) && differs[next] != 0) return;
  }
  // Nothing reaches them: what one copy links is lost there, and a cluster
  // that any copy holds free becomes free in all (one marked bad stays as the
  // first copy has it). This finishes a change that a crash cut short.
  const std::uint32_t bad = EndOfChain(volume) - 1;
  Spans spans;
  bool firstChanged = false;
  for (std::uint32_t cluster : differing) {
    bool free = false;
    bool marked = false;
    for (std::uint32_t copy = 0; copy < volume.fatCount; ++copy) {
      const unsigned char* fat = copy == 0 ? volume.fat.data() : copies[copy].data();
      std::uint32_t value = RawEntry(volume.type, fat, cluster) & 0x0FFFFFFF;
      free = free || value == 0;
      marked = marked || value == bad;
    }
    if (free && !marked && FatNext(volume, cluster) != 0) {
      PutEntry(volume.type, volume.fat.data(), cluster, 0);
      firstChanged = true;
    }
    auto [at, length] = EntrySpan(volume.type, cluster);
    spans.emplace_back(at, at + length);
  }
  Join(spans);
  std::int64_t held = -2;
  bool done = !firstChanged || ForgetFree(volume, held);
  for (std::uint32_t copy = firstChanged ? 0 : 1; done && copy < volume.fatCount; ++copy)
    done = WriteSpans(volume, copy, spans) && Sync(volume);
  if (done && firstChanged) done = NoteFree(volume, held == -2 ? -2 : -1, 0) && Sync(volume);
  // What is in memory may not be what the volume holds: nothing is changed.
  if (!done) volume.unknowable = "its FAT copies differ, so no file on it is changed";
}

bool RenameEntry(const FatVolume& volume, const FatEntry& entry, const unsigned char name[11]) {
  // Without its long name the file keeps a valid short one; the other way
  // round a crash would leave long-name entries that belong to nothing.
  const unsigned char deleted = 0xE5;
  for (std::uint64_t offset : entry.longNames) {
    if (!WriteAt(volume, offset, &deleted, 1)) return false;
  }
  if (!entry.longNames.empty() && !Sync(volume)) return false;
  return WriteAt(volume, entry.offset, name, 11) && Sync(volume);
}

}  // namespace host

// The FAT and its chains: the clusters of a file, checked as they are
// followed, and the bytes of a file through them.
//
// A value out of range, a chain that loops or runs off the volume, is an
// error where it is met, and nothing is read or written through it.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "platform/base/errors.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_layout.h"

namespace host {

std::uint32_t EndOfChain(const FatVolume& volume) {
  return volume.type == 12 ? 0xFF8 : volume.type == 16 ? 0xFFF8 : 0x0FFFFFF8;
}

std::uint32_t FatNext(const FatVolume& volume, std::uint32_t cluster) {
  const unsigned char* fat = volume.fat.data();
  if (volume.type == 12) {
    std::uint32_t pair = Get16(fat + cluster + cluster / 2);
    return (cluster & 1) ? pair >> 4 : pair & 0xFFF;
  }
  if (volume.type == 16) return Get16(fat + cluster * 2);
  return Get32(fat + cluster * 4) & 0x0FFFFFFF;
}

bool InRange(const FatVolume& volume, std::uint32_t cluster) {
  return cluster >= 2 && cluster <= volume.clusters + 1;
}

std::size_t ClustersFor(const FatVolume& volume, std::uint64_t size) {
  return static_cast<std::size_t>((size + volume.clusterSize - 1) / volume.clusterSize);
}

bool FatChain(const FatVolume& volume, std::uint32_t first, std::size_t limit,
              std::vector<std::uint32_t>& chain, bool& more) {
  chain.clear();
  more = false;
  if (first == 0) return true;
  // The cost stays with the clusters asked for, never the volume's size.
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t cluster = first;;) {
    if (!InRange(volume, cluster)) return Damaged("a cluster chain runs off the volume");
    if (chain.size() == limit) {
      more = true;
      return true;
    }
    if (cluster > volume.lastWhole) return Damaged("a cluster lies past the end of the image");
    bool again = false;
    if (chain.size() < 16) {
      again = std::find(chain.begin(), chain.end(), cluster) != chain.end();
    } else {
      if (seen.empty()) seen.insert(chain.begin(), chain.end());
      again = !seen.insert(cluster).second;
    }
    if (again) return Damaged("a cluster chain loops");
    chain.push_back(cluster);
    std::uint32_t next = FatNext(volume, cluster);
    if (next >= EndOfChain(volume)) return true;
    cluster = next;
  }
}

namespace {

// Calls move(offset in the image, offset in the bytes, length) for each
// piece of a file's bytes that lies within one of its clusters.
template <typename Move>
bool ForEachPiece(const FatVolume& volume, const std::vector<std::uint32_t>& chain,
                  std::uint64_t position, std::size_t count, Move move) {
  for (std::size_t done = 0; done < count;) {
    std::uint64_t index = position / volume.clusterSize;
    std::uint64_t within = position % volume.clusterSize;
    if (index >= chain.size()) return Damaged("a file is longer than its clusters");
    if (!InRange(volume, chain[index]) || chain[index] > volume.lastWhole)
      return Damaged("a cluster chain runs off the volume");
    std::size_t piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(count - done, volume.clusterSize - within));
    std::uint64_t at = volume.dataOffset +
                       static_cast<std::uint64_t>(chain[index] - 2) * volume.clusterSize + within;
    if (!move(at, done, piece)) return false;
    done += piece;
    position += piece;
  }
  return true;
}

}  // namespace

bool ReadData(const FatVolume& volume, const std::vector<std::uint32_t>& chain,
              std::uint64_t position, void* bytes, std::size_t count) {
  return ForEachPiece(volume, chain, position, count,
                      [&](std::uint64_t at, std::size_t done, std::size_t piece) {
                        return ReadAt(volume, at, static_cast<char*>(bytes) + done, piece);
                      });
}

bool WriteData(const FatVolume& volume, const std::vector<std::uint32_t>& chain,
               std::uint64_t position, const void* bytes, std::size_t count) {
  return ForEachPiece(volume, chain, position, count,
                      [&](std::uint64_t at, std::size_t done, std::size_t piece) {
                        return WriteAt(volume, at, static_cast<const char*>(bytes) + done, piece);
                      });
}

}  // namespace host

// The image file and the disk it holds: a raw image, or a VHD (fixed, or
// dynamic through its block allocation table), read and checked before
// anything else of the image is used.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/drive/drive.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_layout.h"
#include "platform/base/errors.h"

namespace host {

// Moves bytes of the image file itself, at file offset: through its
// descriptor, or through the drive's file that holds it.
bool FileIo(const FatVolume& volume, std::uint64_t at, char* bytes, std::size_t count, bool write) {
  if (volume.source != nullptr) {
    while (count > 0) {
      unsigned part = static_cast<unsigned>(std::min<std::size_t>(count, 1u << 20));
      int moved = write ? volume.source->Write(static_cast<std::int64_t>(at), bytes, part)
                        : volume.source->Read(static_cast<std::int64_t>(at), bytes, part);
      if (moved < 0) return false;
      if (moved == 0) {
        SetError(ErrorDamaged, "the volume is damaged: the image ends early");
        return false;
      }
      at += static_cast<unsigned>(moved);
      bytes += moved;
      count -= static_cast<unsigned>(moved);
    }
    return true;
  }
  for (std::size_t done = 0; done < count;) {
    ssize_t moved =
        write ? ::pwrite(volume.fd.Get(), bytes + done, count - done, static_cast<off_t>(at + done))
              : ::pread(volume.fd.Get(), bytes + done, count - done, static_cast<off_t>(at + done));
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) {
      SetSystemError(errno);
      return false;
    }
    if (moved == 0) {
      SetError(ErrorDamaged, "the volume is damaged: the image ends early");
      return false;
    }
    done += static_cast<std::size_t>(moved);
  }
  return true;
}

// Moves bytes of the disk the image holds, at disk offset: as they lie in a
// raw image or a fixed VHD; through a dynamic VHD's block table, where a
// block never written reads as zeros and is never written here, and every
// sector written must be marked present in its block's bitmap.
bool DiskIo(const FatVolume& volume, std::uint64_t offset, char* bytes, std::size_t count,
            bool write) {
  while (count > 0) {
    std::uint64_t at = offset;
    std::size_t part = count;
    if (!volume.vhdBlocks.empty()) {
      std::uint64_t block = offset / volume.vhdBlockSize;
      std::uint64_t within = offset % volume.vhdBlockSize;
      part = static_cast<std::size_t>(std::min<std::uint64_t>(count, volume.vhdBlockSize - within));
      std::uint32_t sector = block < volume.vhdBlocks.size() ? volume.vhdBlocks[block] : 0xFFFFFFFF;
      if (sector == 0xFFFFFFFF) {
        if (write) {
          SetError(ErrorNotAllowed, "the VHD holds no block for these bytes, and none is added");
          return false;
        }
        std::memset(bytes, 0, part);
        offset += part;
        bytes += part;
        count -= part;
        continue;
      }
      std::uint64_t base = static_cast<std::uint64_t>(sector) * 512;
      if (write) {
        // Each sector written must be one the bitmap says the block holds.
        for (std::uint64_t s = within / 512; s <= (within + part - 1) / 512; ++s) {
          unsigned char bits = 0;
          if (!FileIo(volume, base + s / 8, reinterpret_cast<char*>(&bits), 1, false) ||
              (bits & (0x80 >> (s % 8))) == 0) {
            SetError(ErrorNotAllowed,
                     "the VHD does not mark these bytes as written, and no mark "
                     "is added");
            return false;
          }
        }
      }
      at = base + volume.vhdBitmapSize + within;
    }
    if (!FileIo(volume, at, bytes, part, write)) return false;
    offset += part;
    bytes += part;
    count -= part;
  }
  return true;
}

namespace {

std::uint32_t Be32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
std::uint64_t Be64(const unsigned char* p) {
  return (static_cast<std::uint64_t>(Be32(p)) << 32) | Be32(p + 4);
}

// A VHD's footer or dynamic header sums to its checksum field: the ones'
// complement of the sum of every other byte.
bool VhdChecksumHolds(const unsigned char* bytes, std::size_t size, std::size_t field) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (i < field || i >= field + 4) sum += bytes[i];
  }
  return ~sum == Be32(bytes + field);
}

}  // namespace

// Whether the file is a VHD, and if so the disk it holds: 0 for no VHD, 1
// for one read (volume.imageSize its disk's size), -1 for a damaged one.
int ReadVhd(FatVolume& volume, std::uint64_t fileSize) {
  unsigned char footer[512];
  if (fileSize < 512 ||
      !FileIo(volume, fileSize - 512, reinterpret_cast<char*>(footer), sizeof footer, false) ||
      std::memcmp(footer, "conectix", 8) != 0)
    return 0;
  auto damaged = [](const std::string& why) {
    SetError(ErrorDamaged, "the VHD is damaged: " + why);
    return -1;
  };
  if (!VhdChecksumHolds(footer, sizeof footer, 64)) return damaged("its footer fails its checksum");
  std::uint64_t size = Be64(footer + 48);
  std::uint32_t type = Be32(footer + 60);
  if (type == 2) {
    if (size > fileSize - 512) return damaged("its disk is larger than the file");
    volume.imageSize = size;
    return 1;
  }
  if (type != 3) {
    SetError(ErrorNotAllowed, type == 4 ? "it is a differencing VHD, which is not read here"
                                        : "it is a VHD of a kind that is not read here");
    return -1;
  }
  std::uint64_t headerAt = Be64(footer + 16);
  unsigned char header[1024];
  if (headerAt > fileSize || fileSize - headerAt < sizeof header ||
      !FileIo(volume, headerAt, reinterpret_cast<char*>(header), sizeof header, false) ||
      std::memcmp(header, "cxsparse", 8) != 0)
    return damaged("its dynamic header is missing");
  if (!VhdChecksumHolds(header, sizeof header, 36))
    return damaged("its dynamic header fails its checksum");
  std::uint64_t tableAt = Be64(header + 16);
  std::uint32_t entries = Be32(header + 28);
  std::uint32_t blockSize = Be32(header + 32);
  if (blockSize < 512 || blockSize > (256u << 20) || (blockSize & (blockSize - 1)) != 0)
    return damaged("its block size is not one a VHD has");
  if (static_cast<std::uint64_t>(entries) * blockSize < size)
    return damaged("its block table is too short for its disk");
  if (tableAt > fileSize || (fileSize - tableAt) / 4 < entries)
    return damaged("its block table lies past the end of the file");
  std::vector<unsigned char> table(static_cast<std::size_t>(entries) * 4);
  if (!FileIo(volume, tableAt, reinterpret_cast<char*>(table.data()), table.size(), false))
    return damaged("its block table cannot be read");
  std::uint32_t bitmap = ((blockSize / 512 / 8 + 511) / 512) * 512;
  // Every block, its bitmap included, lies inside the file and clear of
  // the footer, the footer's copy, the dynamic header, the block table and
  // every other block: a write into one block changes nothing else.
  const std::uint64_t span = static_cast<std::uint64_t>(bitmap) + blockSize;
  const std::pair<std::uint64_t, std::uint64_t> own[] = {
      {0, 512}, {fileSize - 512, fileSize}, {headerAt, headerAt + sizeof header},
      {tableAt, tableAt + table.size()}};
  std::vector<std::uint64_t> starts;
  volume.vhdBlocks.assign(entries, 0xFFFFFFFF);
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::uint32_t sector = Be32(table.data() + 4 * i);
    if (sector == 0xFFFFFFFF) continue;
    std::uint64_t start = static_cast<std::uint64_t>(sector) * 512;
    if (start > fileSize || fileSize - start < span)
      return damaged("its block table points past the end of the file");
    for (const auto& [from, to] : own) {
      if (start < to && from < start + span)
        return damaged("its block table puts a block over its footer, header or table");
    }
    starts.push_back(start);
    volume.vhdBlocks[i] = sector;
  }
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] - starts[i - 1] < span)
      return damaged("its block table puts two blocks over the same bytes");
  }
  volume.vhdBlockSize = blockSize;
  volume.vhdBitmapSize = bitmap;
  volume.imageSize = size;
  return 1;
}

// Reads bytes of the disk before the volume's extent is known: the MBR and
// the boot sectors that it may point at.
bool ReadRaw(const FatVolume& volume, std::uint64_t offset, void* bytes, std::size_t count) {
  return offset <= volume.imageSize && count <= volume.imageSize - offset &&
         DiskIo(volume, offset, static_cast<char*>(bytes), count, false);
}

}  // namespace host

// The VHD layout.
#include "platform/disks/vhd.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/disks/image_tables.h"
#include "platform/disks/raw.h"

namespace host::disks {

namespace {

// A VHD's footer or dynamic header sums to its checksum field: the ones'
// complement of the sum of every other byte.
bool VhdChecksumHolds(const unsigned char* bytes, std::size_t size, std::size_t field) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (i < field || i >= field + 4) sum += bytes[i];
  }
  return ~sum == Be32(bytes + field);
}

constexpr std::uint32_t NoBlock = 0xFFFFFFFF;

// A dynamic VHD's disk, through its block table: a block never written
// reads as zeros and is never written here, and every sector written must be
// marked present in its block's bitmap. A differencing VHD's disk is the
// same over its parent's: a sector its bitmap does not mark is the parent's,
// read from there and never written.
class DynamicVhd : public Disk {
 public:
  DynamicVhd(std::shared_ptr<ImageFile> image, std::uint64_t size,
             std::vector<std::uint32_t> blocks, std::uint32_t blockSize, std::uint32_t bitmapSize,
             std::unique_ptr<Disk> parent = nullptr, std::string parentName = std::string())
      : image_(std::move(image)),
        size_(size),
        blocks_(std::move(blocks)),
        blockSize_(blockSize),
        bitmapSize_(bitmapSize),
        parent_(std::move(parent)),
        parentName_(std::move(parentName)) {}

  std::uint64_t Size() const override { return size_; }

  bool Read(std::uint64_t offset, void* bytes, std::size_t count) override {
    if (!Inside(offset, count)) return false;
    char* out = static_cast<char*>(bytes);
    while (count > 0) {
      auto [sector, within, part] = Piece(offset, count);
      if (parent_ && sector != NoBlock) {
        if (!ReadLayered(offset, sector, within, out, part)) return false;
      } else if (parent_) {
        if (!parent_->Read(offset, out, part)) return false;
      } else if (sector == NoBlock) {
        std::memset(out, 0, part);
      } else if (!image_->Read(static_cast<std::uint64_t>(sector) * 512 + bitmapSize_ + within, out,
                               part)) {
        return false;
      }
      offset += part;
      out += part;
      count -= part;
    }
    return true;
  }

  bool Write(std::uint64_t offset, const void* bytes, std::size_t count) override {
    std::string why;
    if (!Inside(offset, count)) return false;
    if (!Owns(offset, count, why)) {
      SetError(ErrorNotAllowed, why);
      return false;
    }
    const char* in = static_cast<const char*>(bytes);
    while (count > 0) {
      auto [sector, within, part] = Piece(offset, count);
      if (!image_->Write(static_cast<std::uint64_t>(sector) * 512 + bitmapSize_ + within, in, part))
        return false;
      offset += part;
      in += part;
      count -= part;
    }
    return true;
  }

  bool Owns(std::uint64_t offset, std::uint64_t count, std::string& why) const override {
    if (offset > size_ || count > size_ - offset) {
      why = "the bytes lie past the end of the VHD's disk";
      return false;
    }
    while (count > 0) {
      auto [sector, within, part] = Piece(offset, count);
      if (sector == NoBlock) {
        why = parent_ ? InParent() : "the VHD holds no block for these bytes, and none is added";
        return false;
      }
      // Each sector written must be one the bitmap says the block holds.
      bool any = false, every = false;
      if (!Marks(sector, within, part, any, every)) {
        why = std::string("the VHD's sector bitmap cannot be read (") + DosErrorText() + ")";
        return false;
      }
      if (!every) {
        why = parent_ ? InParent()
                      : "the VHD does not mark these bytes as written, and no mark is added";
        return false;
      }
      offset += part;
      count -= part;
    }
    return true;
  }

  bool Flush() override { return image_->Flush(); }

  bool ReadsThrough(const ImageFile& below, std::uint64_t offset,
                    std::uint64_t count) const override {
    if (image_.get() == &below) return true;
    if (!parent_ || offset > size_ || count > size_ - offset) return false;
    // A sector is the parent's where its block is absent or does not mark it.
    while (count > 0) {
      auto [sector, within, part] = Piece(offset, count);
      bool any = false, every = false;
      if (sector != NoBlock && (!Marks(sector, within, part, any, every) || any)) return false;
      if (!parent_->ReadsThrough(below, offset, part)) return false;
      offset += part;
      count -= part;
    }
    return true;
  }

 private:
  // Whether the bitmap of the block at sector marks any and every sector
  // of [within, within + part); false if it cannot be read.
  bool Marks(std::uint32_t sector, std::uint64_t within, std::size_t part, bool& any,
             bool& every) const {
    std::uint64_t first = within / 512, last = (within + part - 1) / 512;
    std::vector<unsigned char> bits(static_cast<std::size_t>(last / 8 - first / 8 + 1));
    if (!image_->Read(static_cast<std::uint64_t>(sector) * 512 + first / 8, bits.data(),
                      bits.size()))
      return false;
    any = false;
    every = true;
    for (std::uint64_t s = first; s <= last; ++s) {
      bool marked = (bits[s / 8 - first / 8] & (0x80 >> (s % 8))) != 0;
      any = any || marked;
      every = every && marked;
    }
    return true;
  }

  struct Span {
    std::uint32_t sector;  // of the block in the file, or NoBlock
    std::uint64_t within;
    std::size_t part;
  };
  // The piece of [offset, offset + count) that lies in one block.
  Span Piece(std::uint64_t offset, std::uint64_t count) const {
    std::uint64_t block = offset / blockSize_;
    std::uint64_t within = offset % blockSize_;
    auto part = static_cast<std::size_t>(std::min<std::uint64_t>(count, blockSize_ - within));
    return {block < blocks_.size() ? blocks_[block] : NoBlock, within, part};
  }

  // The one checked place of the disk: nothing past its end.
  bool Inside(std::uint64_t offset, std::size_t count) const {
    if (offset <= size_ && count <= size_ - offset) return true;
    SetError(ErrorDamaged, "the volume is damaged: the image ends early");
    return false;
  }

  std::string InParent() const { return "its sectors lie in the parent image " + parentName_; }

  // The piece of one allocated block of a differencing VHD: each run of
  // sectors from the image where its bitmap marks them, else from the parent.
  bool ReadLayered(std::uint64_t offset, std::uint32_t sector, std::uint64_t within, char* out,
                   std::size_t part) {
    std::uint64_t base = static_cast<std::uint64_t>(sector) * 512;
    std::uint64_t first = within / 512, last = (within + part - 1) / 512;
    std::vector<unsigned char> bits(static_cast<std::size_t>(last / 8 - first / 8 + 1));
    if (!image_->Read(base + first / 8, bits.data(), bits.size())) return false;
    auto marked = [&](std::uint64_t s) {
      return (bits[s / 8 - first / 8] & (0x80 >> (s % 8))) != 0;
    };
    for (std::size_t done = 0; done < part;) {
      std::uint64_t s = (within + done) / 512;
      bool own = marked(s);
      std::uint64_t end = s + 1;
      while (end <= last && marked(end) == own) ++end;
      auto run = static_cast<std::size_t>(std::min<std::uint64_t>(end * 512 - within, part) - done);
      bool read = own ? image_->Read(base + bitmapSize_ + within + done, out + done, run)
                      : parent_->Read(offset + done, out + done, run);
      if (!read) return false;
      done += run;
    }
    return true;
  }

  std::shared_ptr<ImageFile> image_;
  std::uint64_t size_;
  std::vector<std::uint32_t> blocks_;  // in 512-byte sectors of the file
  std::uint32_t blockSize_;
  std::uint32_t bitmapSize_;
  std::unique_ptr<Disk> parent_;  // of a differencing VHD
  std::string parentName_;        // as the lines name it
};

std::unique_ptr<Disk> VhdDamaged(const std::string& why) {
  SetError(ErrorDamaged, "the VHD is damaged: " + why);
  return nullptr;
}

bool RecogniseVhd(ImageFile& image) {
  std::uint64_t fileSize = image.Size();
  char cookie[8];
  return fileSize >= 512 && image.Read(fileSize - 512, cookie, sizeof cookie) &&
         std::memcmp(cookie, "conectix", 8) == 0;
}

std::unique_ptr<Disk> OpenVhdAt(std::shared_ptr<ImageFile> image, const OpenBeside& beside,
                                const Parents& parents);

// UTF-8 of UTF-16 units, little-endian or big-endian, up to the first zero.
std::string Utf8Of(const unsigned char* units, std::size_t count, bool bigEndian) {
  std::string text;
  for (std::size_t i = 0; i + 1 < count; i += 2) {
    std::uint32_t code =
        bigEndian ? (units[i] << 8) | units[i + 1] : units[i] | (units[i + 1] << 8);
    if (code == 0) break;
    if (code < 0x20 || (code >= 0xD800 && code < 0xE000)) code = '?';
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

// The parent of a differencing VHD as its header names it: the relative
// path of its locator ("W2ru"), else the parent's name alone. Each locator's
// data must lie inside the file, and is the VHD's own: owned gains it.
bool ParentName(ImageFile& image, const unsigned char* header,
                std::vector<std::pair<std::uint64_t, std::uint64_t>>& owned, std::string& name) {
  std::uint64_t fileSize = image.Size();
  name.clear();
  for (int i = 0; i < 8; ++i) {
    const unsigned char* locator = header + 576 + 24 * i;
    std::uint32_t code = Be32(locator);
    std::uint32_t length = Be32(locator + 8);
    std::uint64_t at = Be64(locator + 16);
    if (code == 0 || length == 0) continue;
    // Its space is counted in sectors by some tools and in bytes by others:
    // the sectors its data fills are the VHD's own.
    std::uint64_t reserved = (length + 511) / 512 * 512;
    if (at > fileSize || reserved > fileSize - at || length > 4096) return false;
    owned.emplace_back(at, at + reserved);
    if (code != 0x57327275 || !name.empty()) continue;  // "W2ru"
    std::vector<unsigned char> data(length);
    if (!image.Read(at, data.data(), data.size())) return false;
    name = Utf8Of(data.data(), data.size(), false);
  }
  if (name.empty()) name = Utf8Of(header + 64, 512, true);
  if (name.compare(0, 2, ".\\") == 0) name.erase(0, 2);
  return !name.empty();
}

std::unique_ptr<Disk> OpenVhd(std::shared_ptr<ImageFile> image, const OpenBeside& beside) {
  return OpenVhdAt(std::move(image), beside, Parents{});
}

std::unique_ptr<Disk> OpenVhdAt(std::shared_ptr<ImageFile> image, const OpenBeside& beside,
                                const Parents& parents) {
  std::uint64_t fileSize = image->Size();
  unsigned char footer[512];
  if (fileSize < 512 || !image->Read(fileSize - 512, footer, sizeof footer))
    return VhdDamaged("its footer cannot be read");
  if (!VhdChecksumHolds(footer, sizeof footer, 64))
    return VhdDamaged("its footer fails its checksum");
  std::uint64_t size = Be64(footer + 48);
  std::uint32_t type = Be32(footer + 60);
  if (type == 2) {
    if (size > fileSize - 512) return VhdDamaged("its disk is larger than the file");
    return RawDisk(std::move(image), size);
  }
  if (type != 3 && type != 4) {
    SetError(ErrorNotAllowed, "it is a VHD of a kind that is not read here");
    return nullptr;
  }
  std::uint64_t headerAt = Be64(footer + 16);
  unsigned char header[1024];
  if (headerAt > fileSize || fileSize - headerAt < sizeof header ||
      !image->Read(headerAt, header, sizeof header) || std::memcmp(header, "cxsparse", 8) != 0)
    return VhdDamaged("its dynamic header is missing");
  if (!VhdChecksumHolds(header, sizeof header, 36))
    return VhdDamaged("its dynamic header fails its checksum");
  std::uint64_t tableAt = Be64(header + 16);
  std::uint32_t entries = Be32(header + 28);
  std::uint32_t blockSize = Be32(header + 32);
  if (blockSize < 512 || blockSize > (256u << 20) || (blockSize & (blockSize - 1)) != 0)
    return VhdDamaged("its block size is not one a VHD has");
  if (static_cast<std::uint64_t>(entries) * blockSize < size)
    return VhdDamaged("its block table is too short for its disk");
  if (tableAt > fileSize || (fileSize - tableAt) / 4 < entries)
    return VhdDamaged("its block table lies past the end of the file");
  std::vector<unsigned char> table(static_cast<std::size_t>(entries) * 4);
  if (!image->Read(tableAt, table.data(), table.size()))
    return VhdDamaged("its block table cannot be read");
  std::uint32_t bitmap = ((blockSize / 512 / 8 + 511) / 512) * 512;
  // Every block, its bitmap included, lies inside the file and clear of
  // the footer, the footer's copy, the dynamic header, the block table and
  // every other block: a write into one block changes nothing else.
  const std::uint64_t span = static_cast<std::uint64_t>(bitmap) + blockSize;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> own = {{0, 512},
                                                              {fileSize - 512, fileSize},
                                                              {headerAt, headerAt + sizeof header},
                                                              {tableAt, tableAt + table.size()}};
  std::string parentName;
  if (type == 4 && !ParentName(*image, header, own, parentName))
    return VhdDamaged("its parent locators lie off the file or name no parent");
  std::vector<std::uint64_t> starts;
  std::vector<std::uint32_t> blocks(entries, NoBlock);
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::uint32_t sector = Be32(table.data() + 4 * i);
    if (sector == NoBlock) continue;
    std::uint64_t start = static_cast<std::uint64_t>(sector) * 512;
    if (start > fileSize || fileSize - start < span)
      return VhdDamaged("its block table points past the end of the file");
    for (const auto& [from, to] : own) {
      if (start < to && from < start + span)
        return VhdDamaged("its block table puts a block over its footer, header or table");
    }
    starts.push_back(start);
    blocks[i] = sector;
  }
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] - starts[i - 1] < span)
      return VhdDamaged("its block table puts two blocks over the same bytes");
  }
  if (type == 3)
    return std::make_unique<DynamicVhd>(std::move(image), size, std::move(blocks), blockSize,
                                        bitmap);
  // The parent: beside the image, a VHD of the same size, the very one the
  // child was made over (its unique id), read only.
  Parents below;
  std::shared_ptr<ImageFile> parentFile =
      OpenParent(parentName, "parent image", beside, parents, below);
  if (!parentFile) return nullptr;
  if (!RecogniseVhd(*parentFile)) {
    SetError(ErrorNotAllowed, "its parent image " + parentName + " is no VHD");
    return nullptr;
  }
  unsigned char parentFooter[512];
  if (!parentFile->Read(parentFile->Size() - 512, parentFooter, sizeof parentFooter))
    return nullptr;
  if (std::memcmp(parentFooter + 68, header + 40, 16) != 0) {
    SetError(ErrorNotAllowed,
             "its parent image " + parentName + " is not the one it was made over");
    return nullptr;
  }
  std::unique_ptr<Disk> parent = OpenVhdAt(std::move(parentFile), beside, below);
  if (!parent) {
    SetError(ErrorNotAllowed, "its parent image " + parentName + ": " + DosErrorText());
    return nullptr;
  }
  if (parent->Size() != size)
    return VhdDamaged("its parent image " + parentName + " holds a disk of another size");
  return std::make_unique<DynamicVhd>(std::move(image), size, std::move(blocks), blockSize, bitmap,
                                      std::move(parent), parentName);
}

}  // namespace

const Layout& VhdLayout() {
  static const Layout layout{.name = "VHD",
                             .extensions = "VHD",
                             .Recognise = RecogniseVhd,
                             .Open = OpenVhd,
                             .madeOver = true};
  return layout;
}

}  // namespace host::disks

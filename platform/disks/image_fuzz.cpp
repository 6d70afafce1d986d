// Fuzzes the layouts of the emulators' disk images (VDI, VHDX, ImageDisk,
// TeleDisk, CopyQM) over images of their real shapes. Templates are made
// once by the real tools (qemu-img from a FAT16 volume made by mkfs.fat and
// mtools, dsktrans from a FAT12 floppy). An input chooses a template,
// patches bytes of its headers, tables, blocks or records (and may have the
// VHDX headers and region tables, the TeleDisk header and the CopyQM header
// summed again, so that the patches reach past the checksums), and then
// names a few places of the disk to write.
//
// Each image is opened from memory. Whatever it holds, the layout must not
// crash, hang or ask for more memory than the image's size warrants; every
// byte it writes must lie inside the file; a write it accepts must read back
// and change the file at no more bytes than were written (and, for a VHDX,
// its header); a write it refuses must change nothing; and after the writes
// the whole disk (up to 32 MiB) must read as before with exactly the
// accepted writes' bytes changed, so that blocks that alias each other show. A TeleDisk or CopyQM
// floppy accepts no write at all.
//
// ImageDisk and TeleDisk floppies are also made here from the formats'
// layouts, as imaging programs leave them: sectors interleaved, tracks in
// reverse, a sector left out of its track or never read. Read by the test
// from the formats' layouts, each sector must read at the place that its
// track's cylinder and head and its own number name, and a place no sector
// fills must not read; no write may go into a track of which a sector is
// not stored; and after the writes every sector's record in the file holds
// what the disk holds at its place, with no other byte of the file changed.
// Any other outcome aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/little_endian.h"
#include "platform/disks/cqm.h"
#include "platform/disks/imd.h"
#include "platform/disks/td0.h"
#include "platform/disks/vdi.h"
#include "platform/disks/vhdx.h"
#include "testing/floppy_files.h"
#include "testing/fuzz_scratch.h"
#include "testing/sample.h"

namespace {

std::string Scratch;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "image_fuzz: %s\n", what);
  std::abort();
}

// An image file in memory that never grows: a write past its end is a
// write outside the image. It keeps the bytes each write replaced, so that
// what the writes changed is counted without a copy of the whole file.
class MemoryImage final : public host::disks::ImageFile {
 public:
  explicit MemoryImage(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t position, void* bytes, std::size_t count) override {
    if (position > bytes_.size() || count > bytes_.size() - position) return false;
    std::memcpy(bytes, bytes_.data() + position, count);
    return true;
  }
  bool Write(std::uint64_t position, const void* bytes, std::size_t count) override {
    if (position > bytes_.size() || count > bytes_.size() - position)
      Fail("a write lies outside the image file");
    replaced_.emplace_back(position, bytes_.substr(position, count));
    std::memcpy(bytes_.data() + position, bytes, count);
    return true;
  }
  bool Flush() override { return true; }

  // How many bytes of the file differ from what they were at the last
  // Forget, each counted once however often it was written.
  std::size_t Changed() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < replaced_.size(); ++i) {
      const auto& [at, was] = replaced_[i];
      for (std::size_t k = 0; k < was.size(); ++k) {
        bool earlier = false;  // an earlier write holds this byte's first value
        for (std::size_t j = 0; j < i && !earlier; ++j)
          earlier = at + k >= replaced_[j].first &&
                    at + k < replaced_[j].first + replaced_[j].second.size();
        count += !earlier && bytes_[at + k] != was[k];
      }
    }
    return count;
  }
  void Forget() { replaced_.clear(); }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::vector<std::pair<std::uint64_t, std::string>> replaced_;
};

std::string ReadAll(const std::string& path) {
  return testing_support::FuzzTemplate("image_fuzz", path);
}

void Run(const std::string& command) {
  testing_support::RunFuzzTool("image_fuzz", command,
                               "dosfstools, mtools, qemu-utils and libdsk-utils");
}

struct Template {
  const host::disks::Layout* layout;
  std::string bytes;
  bool vhdx;
};
constexpr unsigned kTemplates = 9;
Template Templates[kTemplates];

// Where a patch's region number puts it in a template: the places a
// hostile image would change.
std::uint64_t RegionStart(const Template& made, unsigned region) {
  const auto* b = reinterpret_cast<const unsigned char*>(made.bytes.data());
  if (made.vhdx) {
    constexpr std::uint64_t places[] = {0, 64 << 10, 128 << 10, 192 << 10, 256 << 10};
    if (region % 8 < 5) return places[region % 8];
    // The regions that the first region table places (BAT, metadata), and
    // the first payload block.
    std::uint32_t entries = host::Get32(b + (192 << 10) + 8);
    std::uint64_t at = entries > 0 ? host::Get64(b + (192 << 10) + 16 + 16) : 0;
    if (region % 8 == 5) return at;
    at = entries > 1 ? host::Get64(b + (192 << 10) + 16 + 32 + 16) : 0;
    if (region % 8 == 6) return at;
    return (host::Get64(b + host::Get64(b + (192 << 10) + 32)) >> 20) << 20;
  }
  if (made.layout == &host::disks::VdiLayout()) {
    switch (region % 3) {
      case 0:
        return 0;
      case 1:
        return host::Get32(b + 0x154);
      default:
        return host::Get32(b + 0x158);
    }
  }
  if (made.layout == &host::disks::Td0Layout())
    return region % 2 == 0 ? 0 : 12 + (region % 8) * 4096;
  if (made.layout == &host::disks::CqmLayout()) return (region % 8) * 512;
  return (made.bytes.find('\x1A') + 1) + (region % 8) * 4096;
}

// Sums the TeleDisk header or the CopyQM header again.
void ResealFloppy(const Template& made, std::string& bytes) {
  if (made.layout == &host::disks::Td0Layout() && bytes.size() >= 12) {
    std::uint16_t crc = 0;
    for (int i = 0; i < 10; ++i) {
      crc = static_cast<std::uint16_t>(crc ^ (static_cast<unsigned char>(bytes[i]) << 8));
      for (int bit = 0; bit < 8; ++bit)
        crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0xA097 : crc << 1);
    }
    bytes[10] = static_cast<char>(crc & 0xFF);
    bytes[11] = static_cast<char>(crc >> 8);
  }
  if (made.layout == &host::disks::CqmLayout() && bytes.size() >= 133) {
    unsigned sum = 0;
    for (int i = 0; i < 132; ++i) sum += static_cast<unsigned char>(bytes[i]);
    bytes[132] = static_cast<char>((256 - sum % 256) % 256);
  }
}

// Sums a VHDX header or region table again.
void Reseal(std::string& bytes, std::uint64_t at, std::size_t size) {
  if (at + size > bytes.size()) return;
  auto* p = reinterpret_cast<unsigned char*>(bytes.data()) + at;
  host::Set32(p + 4, 0);
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78 & (0u - (crc & 1)));
  }
  host::Set32(p + 4, ~crc);
}

// Of a disk's bytes, the most read and compared: more than any template's
// disk, so that only a header patched to claim a larger one is cut.
constexpr std::uint64_t kMostRead = 32 << 20;

bool ReadDisk(host::disks::Disk& disk, std::uint64_t from, std::uint64_t size, std::string& bytes) {
  bytes.resize(static_cast<std::size_t>(size));
  return size == 0 || disk.Read(from, bytes.data(), bytes.size());
}

// A floppy's disk read sector by sector where it does not read whole, as
// one with a sector not stored does not: unread marks each sector of
// kUnit bytes that did not read (and holds zeros).
constexpr std::uint64_t kUnit = 512;

bool ReadFloppy(host::disks::Disk& disk, std::uint64_t size, std::string& bytes,
                std::vector<bool>& unread) {
  unread.assign(static_cast<std::size_t>((size + kUnit - 1) / kUnit), false);
  if (ReadDisk(disk, 0, size, bytes)) return true;
  bool any = false;
  for (std::uint64_t at = 0; at < size; at += kUnit) {
    std::uint64_t count = std::min(kUnit, size - at);
    bool read = disk.Read(at, bytes.data() + at, static_cast<std::size_t>(count));
    if (!read) std::memset(bytes.data() + at, 0, static_cast<std::size_t>(count));
    unread[at / kUnit] = !read;
    any = any || read;
  }
  return any;
}

// The test's own reading of a floppy stored sector by sector (ImageDisk,
// TeleDisk), from the formats' layouts: every sector with the cylinder and
// head of its track, its number, and what its record holds.
struct StoredSector {
  unsigned cylinder = 0, head = 0, number = 0;
  std::uint32_t size = 0;
  enum Kind { kNone, kWhole, kFilled, kDecoded } kind = kNone;
  std::uint64_t at = 0;  // in the file, of a sector stored whole
  std::string data;      // of one filled or decoded
};

std::uint32_t Le16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

bool ReadImdSectors(const std::string& b, std::vector<StoredSector>& sectors) {
  sectors.clear();
  std::size_t at = b.find('\x1A');
  if (b.compare(0, 4, "IMD ") != 0 || at == std::string::npos) return false;
  for (++at; at < b.size();) {
    if (b.size() - at < 5) return false;
    unsigned cylinder = static_cast<unsigned char>(b[at + 1]);
    unsigned flags = static_cast<unsigned char>(b[at + 2]);
    std::size_t count = static_cast<unsigned char>(b[at + 3]);
    unsigned code = static_cast<unsigned char>(b[at + 4]);
    std::size_t numbers = at + 5;
    at = numbers + count + ((flags & 0x80) != 0 ? count : 0) + ((flags & 0x40) != 0 ? count : 0);
    std::size_t sizes = at;
    if (code == 0xFF) at += 2 * count;
    if (at > b.size() || (code > 6 && code != 0xFF)) return false;
    for (std::size_t i = 0; i < count; ++i) {
      StoredSector s;
      s.cylinder = cylinder;
      s.head = flags & 0x3F;
      s.number = static_cast<unsigned char>(b[numbers + i]);
      s.size = code == 0xFF ? Le16(b, sizes + 2 * i) : 128u << code;
      if (at >= b.size()) return false;
      unsigned type = static_cast<unsigned char>(b[at++]);
      if (type > 8) return false;
      if (type % 2 == 1) {
        s.kind = StoredSector::kWhole;
        s.at = at;
        at += s.size;
      } else if (type != 0) {
        if (at >= b.size()) return false;
        s.kind = StoredSector::kFilled;
        s.data.assign(s.size, b[at++]);
      }
      if (at > b.size()) return false;
      sectors.push_back(std::move(s));
    }
  }
  return true;
}

// A TeleDisk sector's data block (from at, length bytes): whole, a
// two-byte pattern repeated, or runs (literal, or a pattern of 2^n bytes
// repeated).
bool DecodeTd0(const std::string& b, std::size_t at, std::size_t length, std::uint32_t size,
               std::string& data) {
  data.clear();
  if (length == 0) return false;
  unsigned way = static_cast<unsigned char>(b[at]);
  std::size_t in = at + 1, end = at + length;
  if (way == 0) {
    data.assign(b, in, end - in);
  } else if (way == 1) {
    if (end - in != 4 || 2u * Le16(b, in) != size) return false;
    data.resize(size);
    for (std::uint32_t k = 0; k < size; k += 2) {
      data[k] = b[in + 2];
      data[k + 1] = b[in + 3];
    }
  } else if (way == 2) {
    data.reserve(size);
    while (in < end) {
      if (end - in < 2) return false;
      unsigned kind = static_cast<unsigned char>(b[in]),
               count = static_cast<unsigned char>(b[in + 1]);
      if (kind > 12) return false;
      std::size_t part = kind == 0 ? count : std::size_t{1} << kind;
      if (in + 2 + part > end) return false;
      std::size_t runs = kind == 0 ? 1 : count;
      if (part * runs > size - data.size()) return false;
      for (std::size_t k = 0; k < runs; ++k) data.append(b, in + 2, part);
      in += 2 + part;
    }
  } else {
    return false;
  }
  return data.size() == size;
}

bool ReadTd0Sectors(const std::string& b, std::vector<StoredSector>& sectors) {
  sectors.clear();
  if (b.size() < 12 || b.compare(0, 2, "TD") != 0) return false;  // "td": packed whole
  std::size_t at = 12;
  if ((static_cast<unsigned char>(b[7]) & 0x80) != 0) {
    if (b.size() < at + 10) return false;
    at += 10 + Le16(b, at + 2);
  }
  for (;;) {
    if (at >= b.size()) return false;
    std::size_t count = static_cast<unsigned char>(b[at]);
    if (count == 0xFF) return true;
    if (b.size() - at < 4) return false;
    unsigned cylinder = static_cast<unsigned char>(b[at + 1]),
             head = static_cast<unsigned char>(b[at + 2]);
    at += 4;
    std::size_t track = sectors.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (b.size() - at < 6) return false;
      unsigned number = static_cast<unsigned char>(b[at + 2]),
               code = static_cast<unsigned char>(b[at + 3]);
      unsigned flags = static_cast<unsigned char>(b[at + 4]);
      at += 6;
      bool stored = (flags & 0x30) == 0;
      std::string data;
      if (stored) {
        if (b.size() - at < 2 || b.size() - at - 2 < Le16(b, at) || code > 6) return false;
        if (!DecodeTd0(b, at + 2, Le16(b, at), 128u << code, data)) return false;
        at += 2 + Le16(b, at);
      } else if (code > 6) {
        continue;  // an ID with no sector behind it
      }
      // A copy of a sector the track already holds, flagged as one, adds nothing.
      bool again = std::any_of(sectors.begin() + static_cast<std::ptrdiff_t>(track), sectors.end(),
                               [&](const StoredSector& s) { return s.number == number; });
      if (again && (flags & 0x01) != 0) continue;
      StoredSector s;
      s.cylinder = cylinder;
      s.head = head;
      s.number = number;
      s.size = 128u << code;
      // A sector skipped as free holds zeros; one whose ID had no data, nothing.
      s.kind = (flags & 0x20) != 0 ? StoredSector::kNone : StoredSector::kDecoded;
      s.data = (flags & 0x10) != 0 ? std::string(s.size, '\0') : data;
      sectors.push_back(std::move(s));
    }
  }
}

// Where a floppy's sectors lie on its disk, by their numbers, where the
// floppy is plainly shaped: sectors all of one size, numbered from the
// lowest number any track holds to the highest, no track stored twice nor
// any sector twice within one.
struct FloppyPlaces {
  std::uint32_t size = 0;
  unsigned first = 0, perTrack = 0, heads = 1, cylinders = 0;

  bool Take(const std::vector<StoredSector>& sectors) {
    if (sectors.empty()) return false;
    size = sectors[0].size;
    first = 255;
    unsigned last = 0;
    std::set<std::tuple<unsigned, unsigned, unsigned>> seen;
    for (const StoredSector& s : sectors) {
      if (s.size != size || s.head > 1 || !seen.emplace(s.cylinder, s.head, s.number).second)
        return false;
      first = std::min(first, s.number);
      last = std::max(last, s.number);
      cylinders = std::max(cylinders, s.cylinder + 1);
      if (s.head == 1) heads = 2;
    }
    perTrack = last - first + 1;
    return true;
  }
  std::uint64_t Size() const { return std::uint64_t{cylinders} * heads * perTrack * size; }
  std::uint64_t TrackOf(const StoredSector& s) const {
    return std::uint64_t{s.cylinder} * heads + s.head;
  }
  std::uint64_t PlaceOf(const StoredSector& s) const {
    return (TrackOf(s) * perTrack + (s.number - first)) * size;
  }
  // The tracks of which some sector is not stored: no write may go into them.
  std::vector<bool> Broken(const std::vector<StoredSector>& sectors) const {
    std::vector<unsigned> held(static_cast<std::size_t>(std::uint64_t{cylinders} * heads), 0);
    for (const StoredSector& s : sectors) held[TrackOf(s)] += s.kind != StoredSector::kNone;
    std::vector<bool> broken(held.size());
    for (std::size_t t = 0; t < held.size(); ++t) broken[t] = held[t] != perTrack;
    return broken;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Scratch = testing_support::MakeFuzzScratch();
  std::string volume = Scratch + "/volume.img", floppy = Scratch + "/floppy.img";
  std::string program = Scratch + "/program";
  std::string bytes = testing_support::InfectedCopy(testing_support::ProgramBytes(5000, 51));
  testing_support::WriteFuzzFile(program, bytes.data(), bytes.size());
  // Two whole blocks of 1 MiB and a part of a third in VDI and VHDX.
  Run("mkfs.fat -F 16 -s 1 -C " + volume + " 2200");
  Run("mcopy -i " + volume + " " + program + " ::ONE.COM");
  Run("mkfs.fat -C " + floppy + " 1440");
  Run("mcopy -i " + floppy + " " + program + " ::ONE.COM");
  Run("qemu-img convert -f raw -O vdi " + volume + " " + Scratch + "/dynamic.vdi");
  Run("qemu-img convert -f raw -O vdi -o static=on " + volume + " " + Scratch + "/fixed.vdi");
  Run("qemu-img convert -f raw -O vhdx -o block_size=1M " + volume + " " + Scratch + "/disk.vhdx");
  Run("dsktrans -itype raw -otype imd -format pcw1440 " + floppy + " " + Scratch + "/floppy.imd");
  Run("dsktrans -itype raw -otype tele -format pcw1440 " + floppy + " " + Scratch + "/floppy.td0");
  Run("dsktrans -itype raw -otype copyqm -format pcw1440 " + floppy + " " + Scratch +
      "/floppy.cqm");
  Templates[0] = {&host::disks::VdiLayout(), ReadAll(Scratch + "/dynamic.vdi"), false};
  Templates[1] = {&host::disks::VdiLayout(), ReadAll(Scratch + "/fixed.vdi"), false};
  Templates[2] = {&host::disks::VhdxLayout(), ReadAll(Scratch + "/disk.vhdx"), true};
  Templates[3] = {&host::disks::ImdLayout(), ReadAll(Scratch + "/floppy.imd"), false};
  Templates[4] = {&host::disks::Td0Layout(), ReadAll(Scratch + "/floppy.td0"), false};
  Templates[5] = {&host::disks::CqmLayout(), ReadAll(Scratch + "/floppy.cqm"), false};
  // As the imaging programs leave a floppy whose IDs they could not all
  // read: interleaved with a sector left out of its track and one unread;
  // tracks in reverse with maps and a size table; a TeleDisk file likewise.
  // Of eight cylinders (its boot sector, FATs, root and ONE.COM), so that
  // each input reads fast.
  std::string raw = ReadAll(floppy);
  constexpr unsigned kCylinders = 8;
  testing_support::ImdShape gaps;
  gaps.interleave = true;
  gaps.absent = 23;
  gaps.missing = 40;
  gaps.cylinders = kCylinders;
  testing_support::ImdShape reversed;
  reversed.reverseTracks = reversed.maps = reversed.sizeTable = true;
  reversed.compress = false;
  reversed.cylinders = kCylinders;
  Templates[6] = {&host::disks::ImdLayout(), testing_support::WriteImd(raw, gaps), false};
  Templates[7] = {&host::disks::ImdLayout(), testing_support::WriteImd(raw, reversed), false};
  Templates[8] = {&host::disks::Td0Layout(), testing_support::WriteTd0(raw, 40, 41, 23, kCylinders),
                  false};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Template& made = Templates[(data[0] & 0x3F) % kTemplates];
  bool reseal = (data[0] & 0x80) != 0;
  bool cut = (data[0] & 0x40) != 0;
  std::string bytes = made.bytes;
  // Patches: region, offset (16 bits), length, bytes; a zero region byte
  // with a zero length ends them, and the rest names the writes.
  std::size_t at = 1;
  while (at + 4 <= size) {
    unsigned region = data[at];
    std::uint64_t offset = RegionStart(made, region) + (data[at + 1] | (data[at + 2] << 8));
    std::size_t length = data[at + 3];
    at += 4;
    if (region == 0 && length == 0) break;
    length = std::min(length, size - at);
    if (offset < bytes.size())
      bytes.replace(offset, std::min<std::size_t>(length, bytes.size() - offset),
                    reinterpret_cast<const char*>(data + at),
                    std::min<std::size_t>(length, bytes.size() - offset));
    at += length;
  }
  if (cut) bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size(), 1 + data[1] * 4099u));
  if (reseal && made.vhdx) {
    Reseal(bytes, 64 << 10, 4096);
    Reseal(bytes, 128 << 10, 4096);
    Reseal(bytes, 192 << 10, 65536);
    Reseal(bytes, 256 << 10, 65536);
  }
  if (reseal) ResealFloppy(made, bytes);

  // A floppy stored sector by sector, as the test reads it.
  bool byNumber =
      made.layout == &host::disks::ImdLayout() || made.layout == &host::disks::Td0Layout();
  static std::vector<StoredSector> sectors;
  bool read =
      byNumber && (made.layout == &host::disks::ImdLayout() ? ReadImdSectors(bytes, sectors)
                                                            : ReadTd0Sectors(bytes, sectors));
  static std::string original;
  if (read) original = bytes;
  auto image = std::make_shared<MemoryImage>(std::move(bytes));
  if (!made.layout->Recognise(*image)) return 0;
  std::unique_ptr<host::disks::Disk> disk = made.layout->Open(image, {});
  if (disk == nullptr) {
    if (image->Changed() != 0) Fail("opening a refused image wrote to it");
    return 0;
  }
  image->Forget();
  // The whole disk, before and after the writes: blocks that alias each
  // other show wherever they lie. A floppy is read sector by sector where a
  // sector of it is not stored.
  static std::string before, after, back;
  static std::vector<bool> unread, unreadAfter;
  std::uint64_t span = std::min(disk->Size(), kMostRead);
  bool encoded =
      made.layout == &host::disks::Td0Layout() || made.layout == &host::disks::CqmLayout();
  bool floppy = encoded || made.layout == &host::disks::ImdLayout();
  if (span == 0) return 0;
  if (floppy ? !ReadFloppy(*disk, span, before, unread) : !ReadDisk(*disk, 0, span, before))
    return 0;
  if (!floppy) unread.assign(static_cast<std::size_t>((span + kUnit - 1) / kUnit), false);
  // Where the floppy is plainly shaped, each sector must read at the place
  // its track's cylinder and head and its own number name, and a place
  // that no sector of the file fills must not read at all.
  FloppyPlaces places;
  bool identity = read && places.Take(sectors) && places.Size() == disk->Size() &&
                  places.size % kUnit == 0 && span == disk->Size();
  std::vector<bool> broken;
  if (identity) {
    std::vector<bool> held(unread.size(), false);
    for (const StoredSector& s : sectors) {
      if (s.kind == StoredSector::kNone) continue;
      std::uint64_t place = places.PlaceOf(s);
      for (std::uint64_t unit = place / kUnit; unit < (place + s.size) / kUnit; ++unit)
        held[unit] = true;
      bool same = s.kind == StoredSector::kWhole
                      ? before.compare(place, s.size, original, s.at, s.size) == 0
                      : before.compare(place, s.size, s.data) == 0;
      if (!same) Fail("a sector reads elsewhere than its number names");
    }
    for (std::size_t unit = 0; unit < held.size(); ++unit) {
      if (held[unit] == unread[unit]) Fail("a sector not stored reads, or a stored one does not");
    }
    broken = places.Broken(sectors);
  }
  // The writes: each an offset in the compared part of the disk and a length.
  for (int writes = 0; writes < 3 && at + 4 <= size; ++writes, at += 4) {
    std::uint64_t offset =
        (static_cast<std::uint64_t>(data[at]) << 16 | data[at + 1] << 8 | data[at + 2]) * 61 % span;
    std::size_t count = std::min<std::size_t>(1 + data[at + 3] * 5u, span - offset);
    std::string written(count, static_cast<char>(0xA5 ^ writes));
    std::string why;
    bool owned = disk->Owns(offset, count, why);
    bool wrote = disk->Write(offset, written.data(), count);
    if (wrote != owned) Fail("a write and Owns disagree");
    if (wrote && encoded) Fail("a floppy stored encoded accepted a write");
    if (!wrote) {
      if (image->Changed() != 0) Fail("a refused write changed the image file");
      continue;
    }
    if (identity) {
      std::uint64_t track = std::uint64_t{places.perTrack} * places.size;
      for (std::uint64_t t = offset / track; t <= (offset + count - 1) / track; ++t) {
        if (broken[t]) Fail("a write went into a track of which a sector is not stored");
      }
    }
    if (!ReadDisk(*disk, offset, count, back) || back != written)
      Fail("a write does not read back");
    if (image->Changed() > count + (made.vhdx ? 4096 : 0))
      Fail("a write changed more of the image file than it wrote");
    image->Forget();
    before.replace(offset, count, written);
  }
  if (floppy ? !ReadFloppy(*disk, span, after, unreadAfter) || unreadAfter != unread
             : !ReadDisk(*disk, 0, span, after))
    Fail("a write made a sector readable or unreadable");
  if (after != before)
    Fail("a write changed the disk outside its bytes, or a refused write changed it");
  // Each sector's record in the file now holds what the disk holds at the
  // place its number names, and no other byte of the file changed: a write
  // by position into a track stored out of order shows here.
  if (identity && made.layout == &host::disks::ImdLayout()) {
    for (const StoredSector& s : sectors) {
      if (s.kind == StoredSector::kWhole)
        original.replace(s.at, s.size, before, places.PlaceOf(s), s.size);
    }
    if (image->Bytes() != original)
      Fail("a write lies elsewhere than its sector's number names, or changed the file outside it");
  }
  return 0;
}

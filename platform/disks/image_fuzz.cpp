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
// floppy accepts no write at all. Any other outcome aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/little_endian.h"
#include "platform/disks/cqm.h"
#include "platform/disks/imd.h"
#include "platform/disks/td0.h"
#include "platform/disks/vdi.h"
#include "platform/disks/vhdx.h"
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

 private:
  std::string bytes_;
  std::vector<std::pair<std::uint64_t, std::string>> replaced_;
};

std::string ReadAll(const std::string& path) { return testing_support::FuzzTemplate("image_fuzz", path); }

void Run(const std::string& command) {
  testing_support::RunFuzzTool("image_fuzz", command,
                               "dosfstools, mtools, qemu-utils and libdsk-utils");
}

struct Template {
  const host::disks::Layout* layout;
  std::string bytes;
  bool vhdx;
};
constexpr unsigned kTemplates = 6;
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
      case 0: return 0;
      case 1: return host::Get32(b + 0x154);
      default: return host::Get32(b + 0x158);
    }
  }
  if (made.layout == &host::disks::Td0Layout()) return region % 2 == 0 ? 0 : 12 + (region % 8) * 4096;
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
  Run("dsktrans -itype raw -otype tele -format pcw1440 " + floppy + " " + Scratch +
      "/floppy.td0");
  Run("dsktrans -itype raw -otype copyqm -format pcw1440 " + floppy + " " + Scratch +
      "/floppy.cqm");
  Templates[0] = {&host::disks::VdiLayout(), ReadAll(Scratch + "/dynamic.vdi"), false};
  Templates[1] = {&host::disks::VdiLayout(), ReadAll(Scratch + "/fixed.vdi"), false};
  Templates[2] = {&host::disks::VhdxLayout(), ReadAll(Scratch + "/disk.vhdx"), true};
  Templates[3] = {&host::disks::ImdLayout(), ReadAll(Scratch + "/floppy.imd"), false};
  Templates[4] = {&host::disks::Td0Layout(), ReadAll(Scratch + "/floppy.td0"), false};
  Templates[5] = {&host::disks::CqmLayout(), ReadAll(Scratch + "/floppy.cqm"), false};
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
                    reinterpret_cast<const char*>(data + at), std::min<std::size_t>(length, bytes.size() - offset));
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

  auto image = std::make_shared<MemoryImage>(std::move(bytes));
  if (!made.layout->Recognise(*image)) return 0;
  std::unique_ptr<host::disks::Disk> disk = made.layout->Open(image, {});
  if (disk == nullptr) {
    if (image->Changed() != 0) Fail("opening a refused image wrote to it");
    return 0;
  }
  image->Forget();
  // The whole disk, before and after the writes: blocks that alias each
  // other show wherever they lie.
  static std::string before, after, back;
  std::uint64_t span = std::min(disk->Size(), kMostRead);
  if (span == 0 || !ReadDisk(*disk, 0, span, before)) return 0;
  // The writes: each an offset in the compared part of the disk and a length.
  bool encoded =
      made.layout == &host::disks::Td0Layout() || made.layout == &host::disks::CqmLayout();
  for (int writes = 0; writes < 3 && at + 4 <= size; ++writes, at += 4) {
    std::uint64_t offset = (static_cast<std::uint64_t>(data[at]) << 16 | data[at + 1] << 8 |
                            data[at + 2]) * 61 % span;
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
    if (!ReadDisk(*disk, offset, count, back) || back != written)
      Fail("a write does not read back");
    if (image->Changed() > count + (made.vhdx ? 4096 : 0))
      Fail("a write changed more of the image file than it wrote");
    image->Forget();
    before.replace(offset, count, written);
  }
  if (!ReadDisk(*disk, 0, span, after) || after != before)
    Fail("a write changed the disk outside its bytes, or a refused write changed it");
  return 0;
}

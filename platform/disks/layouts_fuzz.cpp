// Fuzzes the layouts of the emulators' images (qcow2, VMDK, CHD, and a CD
// kept in a CHD read as its data track) over an image held in memory. An
// input is the image file; every file it names beside it (a backing or
// parent image, an extent) is the same input again,
// read only, so that chains and loops are walked too; and where it names a
// parent, it is opened again over itself with that link cut (a qcow2's
// backing file cleared, a VMDK's parentCID renamed), so that a chain of two
// is read and written as an overlay over its base. The disk is read from its
// start; then a few writes, at places the input's last bytes choose, go in
// where the disk says it owns the bytes. After each, the image is opened
// again from its changed file and must read as before with exactly the
// written bytes changed: a write that lands on a table, or on a cluster
// another part of the disk shares, shows as a difference elsewhere. Any
// other outcome aborts, as does a write past the file's end or into a file
// opened for reading.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/errors.h"
#include "platform/disks/chd.h"
#include "platform/disks/qcow2.h"
#include "platform/disks/vmdk.h"

namespace {

using host::disks::Disk;
using host::disks::ImageFile;
using host::disks::Layout;

class MemoryImage : public ImageFile {
 public:
  MemoryImage(std::string bytes, bool writable) : bytes(std::move(bytes)), writable_(writable) {}
  std::uint64_t Size() const override { return bytes.size(); }
  bool Read(std::uint64_t position, void* out, std::size_t count) override {
    if (position > bytes.size() || count > bytes.size() - position) {
      host::SetError(ErrorDamaged, "the image ends early");
      return false;
    }
    if (count > 0) std::memcpy(out, bytes.data() + position, count);
    return true;
  }
  bool Write(std::uint64_t position, const void* in, std::size_t count) override {
    if (!writable_ || position > bytes.size() || count > bytes.size() - position) std::abort();
    if (count > 0) std::memcpy(bytes.data() + position, in, count);
    return true;
  }
  bool Flush() override { return true; }

  std::string bytes;

 private:
  bool writable_;
};

constexpr std::size_t kSpan = 1u << 20;  // of the disk read and compared

bool ReadSpan(Disk& disk, std::string& out) {
  out.assign(static_cast<std::size_t>(std::min<std::uint64_t>(disk.Size(), kSpan)), '\0');
  for (std::size_t at = 0; at < out.size();) {
    std::size_t part = std::min<std::size_t>(7000, out.size() - at);
    if (!disk.Read(at, out.data() + at, part)) return false;
    at += part;
  }
  return true;
}

// The input as a parent that names no parent of its own: qcow2's backing
// file cleared from its header, a VMDK descriptor's parentCID renamed, so
// that a chain ends below the input instead of looping back to it.
std::string WithoutParent(std::string image) {
  if (image.size() >= 20 && image.compare(0, 4, "QFI\xfb") == 0) std::memset(&image[8], 0, 12);
  for (std::size_t at = 0; (at = image.find("parentCID", at)) != std::string::npos; at += 9)
    image[at + 8] = 'X';
  return image;
}

void Exercise(const Layout& layout, const std::string& input, const std::string& parent) {
  auto beside = [&parent](const std::string&) -> std::shared_ptr<ImageFile> {
    return std::make_shared<MemoryImage>(parent, false);
  };
  auto file = std::make_shared<MemoryImage>(input, true);
  if (!layout.Recognise(*file)) return;
  std::unique_ptr<Disk> disk = layout.Open(file, beside);
  if (disk == nullptr) return;
  std::string before;
  if (!ReadSpan(*disk, before) || before.empty()) return;
  for (std::size_t k = 0; k < 3 && input.size() >= 4 * (k + 1); ++k) {
    const auto* choice = reinterpret_cast<const unsigned char*>(input.data() + input.size() - 4 * (k + 1));
    std::uint64_t offset = (choice[0] | (choice[1] << 8) | (choice[2] << 16)) % before.size();
    std::size_t count = std::min<std::size_t>(1 + choice[3] * 3, before.size() - offset);
    std::string why;
    std::string pattern(count, static_cast<char>(0xA5 ^ k));
    if (!disk->Owns(offset, count, why)) {
      std::string unchanged = file->bytes;
      if (why.empty() || disk->Write(offset, pattern.data(), count) || file->bytes != unchanged)
        std::abort();
      continue;
    }
    if (!disk->Write(offset, pattern.data(), count) || !disk->Flush()) std::abort();
    before.replace(offset, count, pattern);
    auto changed = std::make_shared<MemoryImage>(file->bytes, false);
    std::unique_ptr<Disk> reopened = layout.Open(changed, beside);
    std::string after;
    if (reopened == nullptr || !ReadSpan(*reopened, after) || after != before) std::abort();
  }
}

// A CD in a CHD image, read as its data track: every read of it the same
// twice (the hunks it keeps unpacked read as when first unpacked), nothing
// written, and every write refused with why.
void ExerciseCd(const std::string& input) {
  auto file = std::make_shared<MemoryImage>(input, false);
  if (!host::disks::HoldsChdCd(*file)) return;
  std::unique_ptr<Disk> track = host::disks::OpenChdCd(file);
  if (track == nullptr) return;
  std::string first, again;
  bool read = ReadSpan(*track, first);
  if (read != ReadSpan(*track, again) || (read && first != again)) std::abort();
  std::string why;
  if (track->Owns(0, 1, why) || why.empty() || track->Write(0, "x", 1)) std::abort();
  if (file->bytes != input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // Every file named beside the input is the input again; and where the
  // input names a parent, again with a parent that names none.
  std::string parent = WithoutParent(input);
  for (const Layout* layout :
       {&host::disks::Qcow2Layout(), &host::disks::VmdkLayout(), &host::disks::ChdLayout()}) {
    Exercise(*layout, input, input);
    if (parent != input) Exercise(*layout, input, parent);
  }
  ExerciseCd(input);
  return 0;
}

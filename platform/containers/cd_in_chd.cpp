/*
 * Swaps a CHD image of a CD for a read-only file over the track opened in it, and hands any other
 * file back as it came. Length and reads come from the track's disk, stamps and closing from the
 * image's file.
 */
#include "platform/containers/cd_in_chd.h"

#include <algorithm>
#include <utility>

#include "platform/base/errors.h"
#include "platform/disks/chd.h"
#include "platform/disks/image_file.h"

namespace host {
namespace {

// The bytes of a disk as a read-only file; the file the disk was read from
// stays open with it and gives its stamp.
class DiskFile final : public File {
 public:
  DiskFile(std::shared_ptr<File> file, std::unique_ptr<disks::Disk> disk)
      : file_(std::move(file)), disk_(std::move(disk)) {}

  bool StampOf(Stamp& stamp) override { return file_->StampOf(stamp); }
  std::int64_t Length() override { return static_cast<std::int64_t>(disk_->Size()); }
  int Read(std::int64_t position, void* bytes, unsigned count) override {
    if (position < 0) return -1;
    std::uint64_t at = static_cast<std::uint64_t>(position);
    if (at >= disk_->Size()) return 0;
    // A read across the end is cut short: on a disk of 4096 bytes, 200 asked for at 4000 become
    // 96. The check above keeps the subtraction from wrapping.
    count = static_cast<unsigned>(std::min<std::uint64_t>(count, disk_->Size() - at));
    return disk_->Read(at, bytes, count) ? static_cast<int>(count) : -1;
  }
  int Write(std::int64_t, const void*, unsigned) override { return ReadOnly(); }
  bool Flush() override { return true; }
  // ReadOnly gives -1, so this sets the error and is false for every size.
  bool Resize(std::uint32_t) override { return ReadOnly() == 0; }
  bool Close() override { return file_->Close(); }

 private:
  static int ReadOnly() {
    SetError(ErrorNotAllowed, "the drive is read-only");
    return -1;
  }

  // Declared before disk_, so this share of the file is let go after the disk is destroyed.
  std::shared_ptr<File> file_;
  std::unique_ptr<disks::Disk> disk_;
};

}  // namespace

std::unique_ptr<File> CdOfChd(std::unique_ptr<File> file) {
  {
    // Made from a reference, so its block ends before the file changes owner below.
    std::shared_ptr<disks::ImageFile> probe = disks::DriveImageFile(*file);
    if (probe == nullptr || !disks::HoldsChdCd(*probe)) return file;
  }
  std::shared_ptr<File> held(std::move(file));
  std::shared_ptr<disks::ImageFile> image = disks::DriveImageFile(held);
  if (image == nullptr) return nullptr;
  std::unique_ptr<disks::Disk> track = disks::OpenChdCd(std::move(image));
  if (track == nullptr) return nullptr;
  return std::make_unique<DiskFile>(std::move(held), std::move(track));
}

}  // namespace host

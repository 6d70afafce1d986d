// A disk image found in a walk, as a directory: the root of its volume, or
// a directory PARTn for each FAT partition of a partitioned disk.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/little_endian.h"
#include "platform/disks/disk.h"
#include "platform/disks/image_file.h"
#include "platform/disks/raw.h"
#include "platform/drive/held_listing.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_drive.h"
#include "platform/fat/fat_kind.h"

namespace host {

namespace {

// A volume read through a file of another drive, which it keeps open.
struct HeldVolume : FatVolume {
  std::shared_ptr<File> file;
};

// Where a disk image found in a walk is read: a host path that opens the
// image itself, or else the drive's file of it.
struct ImageSource {
  std::shared_ptr<File> file;
  std::string path;
  bool writable = false;                         // file was opened for writing
  std::string readOnly;                          // why not
  disks::OpenBeside beside;                      // where its parent is found
  std::shared_ptr<const disks::BasePlace> base;  // where images made over it are looked for
};

// A volume of an image found in a walk: opened when it is entered, so that
// one partition at a time holds the image's lock.
std::unique_ptr<Directory> EnterVolume(const ImageSource& source, unsigned partition,
                                       bool reportOnly) {
  if (source.path.empty()) {
    auto held = std::make_shared<HeldVolume>();
    held->file = source.file;
    if (!OpenVolumeOn(*held->file, partition, source.writable && !reportOnly,
                      reportOnly ? "the run only reports" : source.readOnly, *held, source.beside,
                      source.base))
      return nullptr;
    MendFatCopies(*held);
    return HeldVolumeRoot(std::move(held));
  }
  const std::string& path = source.path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (char letter = MappedAs(st.st_dev, st.st_ino); letter != 0) {
      SetError(ErrorAccessDenied,
               std::string("the image is drive ") + letter + ": already, and is walked there");
      return nullptr;
    }
  }
  auto volume = std::make_shared<FatVolume>();
  if (!OpenVolume(path, partition, reportOnly, *volume, source.beside, source.base)) return nullptr;
  MendFatCopies(*volume);
  return HeldVolumeRoot(std::move(volume));
}

// A partitioned disk found in a walk: a directory PARTn for each FAT
// partition, and where the tables are cut, PARTn for the first partition
// not listed, whose entering fails with the reason (cut), so that the walk
// says where it stopped.
// Each entry made for a partition, and for where the tables are cut.
Listing PartEntries(std::vector<unsigned>& partitions, bool cut, unsigned cutAt) {
  auto entries = std::make_shared<std::vector<Entry>>();
  if (cut) partitions.push_back(cutAt);
  for (unsigned number : partitions) {
    Entry entry;
    entry.name = entry.shown = "PART" + std::to_string(number);
    entry.directory = true;
    entry.attribute = AttrDirectory;
    entries->push_back(entry);
  }
  return entries;
}

class PartsDirectory : public HeldListingDirectory {
 public:
  PartsDirectory(ImageSource image, std::vector<unsigned> partitions, bool reportOnly,
                 std::string cut, unsigned cutAt)
      : HeldListingDirectory(PartEntries(partitions, !cut.empty(), cutAt)),
        image_(std::move(image)),
        reportOnly_(reportOnly),
        cut_(std::move(cut)),
        numbers_(std::move(partitions)) {}
  PartsDirectory(const PartsDirectory&) = delete;
  PartsDirectory& operator=(const PartsDirectory&) = delete;

  std::unique_ptr<Directory> Enter(const Entry& entry, bool) override {
    for (std::size_t i = 0; i < Entries().size(); ++i) {
      if (Entries()[i].name != entry.name) continue;
      if (!cut_.empty() && i + 1 == Entries().size()) {
        SetError(ErrorDamaged, cut_);
        return nullptr;
      }
      return EnterVolume(image_, numbers_[i], reportOnly_);
    }
    SetError(ErrorFileNotFound, "it does not exist");
    return nullptr;
  }
  bool Rename(const Entry&, bool, const std::string&) override {
    SetError(ErrorNotAllowed, "a partition is not renamed");
    return false;
  }
  std::unique_ptr<Replacement> BeginReplacement(const Entry&, File&) override {
    SetError(ErrorNotAllowed, "a partition is not written anew");
    return nullptr;
  }
  bool CanReplace() const override {
    SetError(ErrorNotAllowed, "a partition is not written anew");
    return false;
  }
  const char* KindName() const override { return "disk"; }

 private:
  ImageSource image_;  // kept open: its ReopenPath names it, or it is read itself
  bool reportOnly_;
  std::string cut_;
  std::vector<unsigned> numbers_;
};

}  // namespace

bool HoldsDiskImage(File& file) {
  // An image of any layout but the raw one holds a disk, whatever its
  // length (a VMDK descriptor may be a few lines); a dynamic VHD also has a
  // copy of its footer at its start.
  if (std::shared_ptr<disks::ImageFile> image = disks::DriveImageFile(file);
      image && disks::LayoutOf(*image).Open != disks::RawLayout().Open)
    return true;
  unsigned char sector[512];
  std::int64_t length = file.Length();
  if (length < static_cast<std::int64_t>(sizeof sector) ||
      file.Read(0, sector, sizeof sector) != static_cast<int>(sizeof sector))
    return false;
  if (std::memcmp(sector, "conectix", 8) == 0) return true;
  unsigned bytes = Get16(sector + 11);
  unsigned perCluster = sector[13];
  bool bootSector = (bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096) &&
                    perCluster != 0 && (perCluster & (perCluster - 1)) == 0 &&
                    (sector[14] | sector[15]) != 0 && sector[16] >= 1 && sector[16] <= 4;
  bool table = sector[510] == 0x55 && sector[511] == 0xAA;
  for (int slot = 0; slot < 4 && table; ++slot) {
    unsigned char status = sector[446 + 16 * slot];
    table = status == 0x00 || status == 0x80;
  }
  return bootSector || table;
}

std::unique_ptr<Directory> EnterDiskImage(std::unique_ptr<File> file, bool writable,
                                          const std::string& readOnly, bool reportOnly,
                                          const disks::OpenBeside& beside,
                                          std::shared_ptr<const disks::BasePlace> base) {
  // The file is closed when the last of the image's directories goes.
  ImageSource source;
  source.path = file->ReopenPath();
  source.writable = writable;
  source.readOnly = readOnly;
  source.beside = beside;
  source.base = std::move(base);
  source.file = std::shared_ptr<File>(file.release(), [](File* f) {
    f->Close();
    delete f;
  });
  bool bare = false;
  std::vector<unsigned> partitions;
  std::string cut;
  unsigned cutAt = 0;
  if (!ImageLayout(*source.file, bare, partitions, cut, cutAt, beside)) return nullptr;
  if (bare || (partitions.size() == 1 && cut.empty()))
    return EnterVolume(source, bare ? 0 : partitions[0], reportOnly);
  return std::make_unique<PartsDirectory>(std::move(source), std::move(partitions), reportOnly,
                                          std::move(cut), cutAt);
}

}  // namespace host

// Opening a FAT volume: the image's disk through its layout, and where on
// that disk the volume lies, the whole disk or a partition of it.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/disks/disk.h"
#include "platform/disks/exclusive.h"
#include "platform/disks/image_file.h"
#include "platform/disks/partitions.h"
#include "platform/disks/raw.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_layout.h"

namespace host {

namespace {

// The files beside an image that it reads (its parent, a VMDK's extents),
// through beside; an image mapped as a drive of its own has no drive to
// find them on.
disks::OpenBeside Parents(const disks::OpenBeside& beside) {
  if (beside) return beside;
  return [](const std::string&) -> std::shared_ptr<disks::ImageFile> {
    SetError(ErrorNotAllowed, "only an image found on a drive is read with the files beside it");
    return nullptr;
  };
}

// Where a partitioned disk's FAT volumes lie: its tables as read in the
// sector size they are in (a device's own, or for an image the first of 512
// and 4096 bytes in which a FAT partition holds a volume), and the FAT
// partitions that hold one (only the first, or the one numbered wanted).
struct PartitionVolumes {
  std::uint64_t sector = 0;       // 0 if no FAT partition holds a volume in any size
  disks::PartitionTable table;    // in that size, or in the first size
  std::vector<unsigned> volumes;  // numbered, in table order
  unsigned failed = 0;            // the first FAT partition whose boot sector fails
  std::string problem;            // and why
  std::string damage;             // the first damage met, in any size
};

PartitionVolumes ReadLayout(FatVolume& volume, const unsigned char* mbr, int logicalSector,
                            unsigned wanted, bool all) {
  std::vector<std::uint64_t> sizes = {512, 4096};
  if (logicalSector > 0) sizes = {static_cast<std::uint64_t>(logicalSector)};
  PartitionVolumes layout;
  bool sound = false;  // the tables hold in some size
  for (std::uint64_t sector : sizes) {
    disks::PartitionTable table;
    disks::ReadTables(*volume.disk, mbr, sector, table);
    if (layout.damage.empty() && !sound) layout.damage = table.damage;
    std::vector<unsigned> volumes;
    std::uint64_t sectors = volume.imageSize / sector;
    for (const disks::Partition& part : table.partitions) {
      if (!part.fat || (wanted != 0 && part.number != wanted) || part.start >= sectors) continue;
      // What of it lies on the disk (a partition that runs off it is refused
      // once its sector size is known).
      std::uint64_t end = part.start + std::min(part.length, sectors - part.start);
      std::string tried;
      if (ReadBootSector(volume, part.start * sector, end * sector, tried)) {
        volumes.push_back(part.number);
        if (!all) break;
      } else if (layout.failed == 0) {
        layout.failed = part.number;
        layout.problem = tried;
      }
    }
    // With no FAT volume in any size, the tables are the first that hold.
    if (sector == sizes.front() || (!sound && table.damage.empty())) layout.table = table;
    if (table.damage.empty() && !sound) {
      sound = true;
      layout.damage.clear();
    }
    if (volumes.empty()) continue;
    layout.sector = sector;
    layout.volumes = volumes;
    layout.damage = table.damage;
    layout.table = std::move(table);
    break;
  }
  return layout;
}

std::string CutLine(const disks::PartitionTable& table) {
  return "the partition table is cut at partition " + std::to_string(table.cutAt) + ": " +
         table.cut;
}

// A disk that holds no FAT volume: it may be a file of another kind.
void NoVolume(std::string why) {
  Fail(Failure{ErrorNotAllowed, std::string(), std::move(why), true});
}

}  // namespace

bool FindVolume(FatVolume& volume, unsigned partition, int logicalSector) {
  std::string problem;
  if (partition == 0 && ReadBootSector(volume, 0, volume.imageSize, problem)) return true;
  // Else a partitioned disk: its MBR names up to four partitions.
  unsigned char mbr[512];
  if (volume.imageSize < sizeof mbr || !ReadRaw(volume, 0, mbr, sizeof mbr) ||
      !disks::IsPartitionTable(mbr)) {
    NoVolume("it holds no FAT volume: " + (problem.empty() ? "no boot sector" : problem));
    return false;
  }
  PartitionVolumes layout = ReadLayout(volume, mbr, logicalSector, partition, false);
  if (layout.sector != 0 && layout.damage.empty()) {
    const disks::Partition* chosen = nullptr;
    for (const disks::Partition& part : layout.table.partitions) {
      if (part.number == layout.volumes.front()) chosen = &part;
    }
    std::uint64_t sector = layout.sector;
    if (chosen != nullptr && ReadBootSector(volume, chosen->start * sector,
                                            (chosen->start + chosen->length) * sector, problem))
      return true;
  }
  if (layout.sector == 0 && layout.failed != 0) {
    NoVolume("partition " + std::to_string(layout.failed) +
             " holds no FAT volume: " + layout.problem);
  } else if (!layout.damage.empty()) {
    SetError(ErrorDamaged, "the disk image is damaged: " + layout.damage);
  } else if (layout.sector != 0) {
    SetError(ErrorDamaged, "the disk image is damaged: " + problem);
  } else {
    std::string none = partition != 0 ? "it has no FAT partition " + std::to_string(partition)
                                      : std::string("it holds no FAT volume or FAT partition");
    if (partition > disks::LastNumbered) {
      none += " (Linux numbers partitions 1 to " + std::to_string(disks::LastNumbered) + ")";
    } else if (!layout.table.cut.empty() && (partition == 0 || partition >= layout.table.cutAt)) {
      none += ": " + CutLine(layout.table);
    }
    if (partition != 0) {
      SetError(ErrorNotAllowed, none);
    } else {
      NoVolume(none);
    }
  }
  return false;
}

bool ImageLayout(File& file, bool& bare, std::vector<unsigned>& partitions, std::string& cut,
                 unsigned& cutAt, const disks::OpenBeside& beside) {
  FatVolume probe;
  std::shared_ptr<disks::ImageFile> image = disks::DriveImageFile(file);
  if (!image) return false;
  probe.disk = disks::OpenDisk(std::move(image), Parents(beside));
  if (!probe.disk) return false;
  probe.imageSize = probe.disk->Size();
  partitions.clear();
  cut.clear();
  cutAt = 0;
  std::string problem;
  bare = ReadBootSector(probe, 0, probe.imageSize, problem);
  if (bare) return true;
  unsigned char mbr[512];
  if (probe.imageSize < sizeof mbr || !ReadRaw(probe, 0, mbr, sizeof mbr) ||
      !disks::IsPartitionTable(mbr)) {
    SetError(ErrorDamaged,
             "the disk image is damaged: it holds no FAT volume and no partition "
             "table (" +
                 problem + ")");
    return false;
  }
  PartitionVolumes layout = ReadLayout(probe, mbr, 0, 0, true);
  if (!layout.damage.empty()) {
    SetError(ErrorDamaged, "the disk image is damaged: " + layout.damage);
    return false;
  }
  if (!layout.table.cut.empty()) {
    cut = "the partition table is cut here: " + layout.table.cut;
    cutAt = layout.table.cutAt;
  }
  if (layout.sector == 0 && cut.empty()) {
    SetError(ErrorDamaged, "the disk image is damaged: none of its partitions holds a FAT volume");
    return false;
  }
  partitions = layout.volumes;
  std::sort(partitions.begin(), partitions.end());
  return true;
}

bool OpenVolume(const std::string& path, unsigned partition, bool reportOnly, FatVolume& volume,
                const disks::OpenBeside& beside, std::shared_ptr<const disks::BasePlace> base) {
  disks::OpenedHostImage image;
  if (!disks::OpenHostImage(path, reportOnly, image)) return false;
  volume.writable = image.writable;
  volume.readOnly = image.readOnly;
  volume.device = image.deviceId;
  volume.inode = image.inode;
  // A block device is a disk as it lies; an image file is read through its
  // layout.
  std::uint64_t size = image.file->Size();
  std::unique_ptr<disks::Disk> disk;
  if (image.device) {
    disk = disks::RawDisk(std::move(image.file), size);
  } else {
    const disks::Layout& layout = disks::LayoutOf(*image.file);
    volume.madeOver = layout.madeOver ? layout.name : nullptr;
    volume.format = layout.name;
    disk = base && volume.writable
               ? disks::OpenKept(layout, std::move(image.file), Parents(beside), std::move(base))
               : layout.Open(std::move(image.file), Parents(beside));
  }
  if (!disk) return false;
  return OpenVolumeOnDisk(std::move(disk), partition, image.logicalSector, volume);
}

bool OpenVolumeOn(File& file, unsigned partition, bool writable, const std::string& readOnly,
                  FatVolume& volume, const disks::OpenBeside& beside,
                  std::shared_ptr<const disks::BasePlace> base) {
  volume.writable = writable;
  volume.readOnly = readOnly;
  std::shared_ptr<disks::ImageFile> image = disks::DriveImageFile(file);
  if (!image) return false;
  const disks::Layout& layout = disks::LayoutOf(*image);
  volume.madeOver = layout.madeOver ? layout.name : nullptr;
  volume.format = layout.name;
  std::unique_ptr<disks::Disk> disk =
      base && writable ? disks::OpenKept(layout, std::move(image), Parents(beside), std::move(base))
                       : layout.Open(std::move(image), Parents(beside));
  if (!disk) return false;
  return OpenVolumeOnDisk(std::move(disk), partition, 0, volume);
}

bool OpenVolumeOnDisk(std::unique_ptr<disks::Disk> disk, unsigned partition, int logicalSector,
                      FatVolume& volume) {
  volume.disk = std::move(disk);
  volume.imageSize = volume.disk->Size();
  return FindVolume(volume, partition, logicalSector);
}

}  // namespace host

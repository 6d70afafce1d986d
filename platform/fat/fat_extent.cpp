// The one checked place through which every byte of a FAT volume moves:
// nothing outside the volume's extent is read or written, whatever the
// boot sector, the FATs or a caller computed, and every byte goes through
// the disk that the image holds.
#include <string>

#include "platform/base/errors.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_layout.h"

namespace host {

bool Damaged(const std::string& what) {
  return Fail(Failure{ErrorDamaged, VolumeDamaged, what});
}

bool InExtent(const FatVolume& volume, std::uint64_t offset, std::size_t count) {
  return offset >= volume.extentStart && offset <= volume.extentEnd &&
         count <= volume.extentEnd - offset;
}

bool ReadAt(const FatVolume& volume, std::uint64_t offset, void* bytes, std::size_t count) {
  if (!InExtent(volume, offset, count)) return Damaged("its data lies past the end of the volume");
  return volume.disk->Read(offset, bytes, count);
}

bool WriteAt(const FatVolume& volume, std::uint64_t offset, const void* bytes, std::size_t count) {
  ++volume.writes;
  if (!volume.writable) {
    SetError(ErrorAccessDenied, volume.readOnly);
    return false;
  }
  if (!InExtent(volume, offset, count)) return Damaged("a write would fall outside the volume");
  if (int error = Fault("pwrite"); error != 0) {
    SetSystemError(error);
    return false;
  }
  return volume.disk->Write(offset, bytes, count);
}

bool Sync(const FatVolume& volume) {
  if (volume.disk->Flush()) return true;
  // What the volume holds in memory may no longer be what its image holds.
  auto& changed = const_cast<FatVolume&>(volume);
  changed.writable = false;
  changed.readOnly = "an earlier write to the image failed";
  return false;
}

bool SyncVolume(const FatVolume& volume) {
  return Sync(volume);
}

bool ReadRaw(const FatVolume& volume, std::uint64_t offset, void* bytes, std::size_t count) {
  return offset <= volume.imageSize && count <= volume.imageSize - offset &&
         volume.disk->Read(offset, bytes, count);
}

bool DiskOwns(const FatVolume& volume, std::uint64_t offset, std::uint64_t count) {
  std::string why;
  if (volume.disk->Owns(offset, count, why)) return true;
  SetError(ErrorNotAllowed, why);
  return false;
}

}  // namespace host

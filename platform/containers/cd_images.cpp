// What holds a CD: its data tracks, each read through the file it lies in.
#include "platform/containers/cd_images.h"

#include <algorithm>
#include <utility>

#include "platform/base/errors.h"
#include "platform/disks/chd.h"
#include "platform/disks/image_file.h"
#include "platform/iso/cd_tracks.h"
#include "platform/iso/cue_sheet.h"
#include "platform/iso/iso_drive.h"
#include "platform/iso/raw_sectors.h"

namespace host {
namespace {

// The file an image was read from, closed once the last track read
// through it goes.
struct HeldFile {
  explicit HeldFile(std::unique_ptr<File> opened) : file(std::move(opened)) {}
  ~HeldFile() {
    if (file) file->Close();
  }
  std::unique_ptr<File> file;
};

// The bytes of a disk as a read-only file; the file the disk was read from
// stays open with it and gives its stamp.
class DiskFile final : public File {
 public:
  DiskFile(std::shared_ptr<HeldFile> file, std::unique_ptr<disks::Disk> disk)
      : file_(std::move(file)), disk_(std::move(disk)) {}

  bool StampOf(Stamp& stamp) override { return file_->file->StampOf(stamp); }
  std::int64_t Length() override { return static_cast<std::int64_t>(disk_->Size()); }
  int Read(std::int64_t position, void* bytes, unsigned count) override {
    if (position < 0) return -1;
    std::uint64_t at = static_cast<std::uint64_t>(position);
    if (at >= disk_->Size()) return 0;
    count = static_cast<unsigned>(std::min<std::uint64_t>(count, disk_->Size() - at));
    return disk_->Read(at, bytes, count) ? static_cast<int>(count) : -1;
  }
  int Write(std::int64_t, const void*, unsigned) override { return ReadOnly(); }
  bool Flush() override { return true; }
  bool Resize(std::uint32_t) override { return ReadOnly() == 0; }
  bool Close() override { return true; }

 private:
  static int ReadOnly() {
    SetError(ErrorNotAllowed, "the drive is read-only");
    return -1;
  }

  std::shared_ptr<HeldFile> file_;
  std::unique_ptr<disks::Disk> disk_;
};

// A CD in a CHD image: each data track read through the image's hunks.
std::unique_ptr<Directory> EnterChdCd(std::unique_ptr<File> file) {
  auto held = std::make_shared<HeldFile>(std::move(file));
  std::shared_ptr<disks::ImageFile> image =
      disks::DriveImageFile(std::shared_ptr<File>(held, held->file.get()));
  if (image == nullptr) return nullptr;
  std::vector<disks::ChdCdTrack> laid;
  if (!disks::ChdCdDataTracks(*image, laid)) return nullptr;
  std::vector<CdTrack> tracks;
  for (const disks::ChdCdTrack& one : laid) {
    CdTrack track;
    track.number = one.number;
    track.discStart = one.discStart;
    track.open = [held, image, one]() -> std::unique_ptr<File> {
      std::unique_ptr<disks::Disk> disk = disks::OpenChdCdTrack(image, one);
      if (!disk) return nullptr;
      return std::make_unique<DiskFile>(held, std::move(disk));
    };
    tracks.push_back(std::move(track));
  }
  return EnterCdTracks(std::move(tracks), disks::kNoDataTrack);
}

// Whether a sheet's name for a file names one in the sheet's own
// directory: no path, no parent.
bool Beside(const std::string& name) {
  return name.find_first_of("/\\:") == std::string::npos && name != "." && name != "..";
}

// Whether a mode 2 track's sector of the first volume descriptor is of
// form 2 (its subheader's submode, bit 5): its 2324 bytes of user data are
// never taken for form 1's 2048.
bool FormTwo(File& file, const DataTrack& track) {
  // Mode 2's subheader lies before the data: raw sectors' at 16, the
  // 2336-byte sectors' at 0; mode 1 and cooked sectors have none.
  if (track.data != 24 && track.data != 8) return false;
  unsigned char submode = 0;
  std::uint64_t at = track.start + 16 * std::uint64_t{track.sector} + (track.data - 8) + 2;
  return ReadExactly(file, at, &submode, 1) > 0 && (submode & 0x20) != 0;
}

// A cue sheet's data tracks, each read from the file the sheet names for
// it in dir, opened again each time the track is entered. A file that
// cannot be had fails the tracks it holds, each with its line.
std::unique_ptr<Directory> EnterCueSheet(File& file, const std::shared_ptr<Directory>& dir) {
  std::string text, why;
  CueSheet sheet;
  if (!ReadCueText(file, text)) return nullptr;
  if (!ReadCueSheet(text, sheet, why)) {
    SetError(ErrorDamaged, "the cue sheet is damaged: " + why);
    return nullptr;
  }
  std::vector<Entry> entries(sheet.files.size());
  std::vector<Failure> failures(sheet.files.size());
  std::vector<std::uint64_t> lengths(sheet.files.size());
  for (std::size_t i = 0; i < sheet.files.size(); ++i) {
    const std::string& name = sheet.files[i];
    std::string what = "the file " + name + " that the cue sheet names";
    if (!Beside(name)) {
      failures[i] =
          Failure{ErrorNotAllowed, what,
                  "it lies outside the sheet's own directory, which klaricom does not read"};
      continue;
    }
    std::unique_ptr<File> opened;
    if (dir && dir->Resolve(name, entries[i])) opened = dir->Open(entries[i], false, OpenRead);
    if (!dir) SetError(ErrorFileNotFound, "it is not found");
    if (!opened) {
      failures[i] = LastFailure();
      failures[i].what = what;
      continue;
    }
    std::int64_t length = opened->Length();
    opened->Close();
    if (length < 0) {
      failures[i] = LastFailure();
      failures[i].what = what;
      continue;
    }
    lengths[i] = static_cast<std::uint64_t>(length);
  }
  std::vector<CdTrack> tracks;
  for (const PlacedTrack& placed : PlaceTracks(sheet, lengths)) {
    CdTrack track;
    track.number = placed.number;
    track.discStart = placed.discStart;
    track.open = [dir, entry = entries[placed.file], failure = failures[placed.file],
                  data = placed.track, number = placed.number]() -> std::unique_ptr<File> {
      if (failure.code != ErrorNone) return Fail(failure), nullptr;
      std::unique_ptr<File> opened = dir->Open(entry, false, OpenRead);
      if (!opened) return nullptr;
      if (FormTwo(*opened, data)) {
        opened->Close();
        SetError(ErrorCannotRead,
                 "its data track " + std::to_string(number) +
                     " is of mode 2 form 2, whose sectors hold no ISO 9660 volume");
        return nullptr;
      }
      return TrackData(std::move(opened), data);
    };
    tracks.push_back(std::move(track));
  }
  // A data track whose file could not be had is still a track: its line
  // says why. One listed with no sectors (its file missing) gets one too.
  if (tracks.empty()) {
    for (std::size_t i = 0; i < sheet.files.size(); ++i) {
      bool data = std::any_of(sheet.tracks.begin(), sheet.tracks.end(),
                              [i](const CueTrack& t) { return t.file == i && t.holdsData; });
      if (data && failures[i].code != ErrorNone) return Fail(failures[i]), nullptr;
    }
  }
  return EnterCdTracks(std::move(tracks), "its cue sheet lists no data track that holds sectors");
}

}  // namespace

bool EnterCd(std::unique_ptr<File>& file, const std::shared_ptr<Directory>& dir,
             std::unique_ptr<Directory>& root, bool* alone) {
  if (alone != nullptr) *alone = true;
  {
    std::shared_ptr<disks::ImageFile> probe = disks::DriveImageFile(*file);
    if (probe != nullptr && disks::HoldsChdCd(*probe)) {
      root = EnterChdCd(std::move(file));
      return true;
    }
  }
  if (HoldsCueSheet(*file)) {
    if (alone != nullptr) *alone = false;
    root = EnterCueSheet(*file, dir);
    file->Close();
    return true;
  }
  if (!HoldsCdImage(*file)) return false;
  root = EnterCdImage(std::move(file));
  return true;
}

std::vector<std::string> CueSheetFiles(File& file) {
  std::string text, why;
  CueSheet sheet;
  if (!HoldsCueSheet(file) || !ReadCueText(file, text) || !ReadCueSheet(text, sheet, why))
    return {};
  std::vector<std::string> beside;
  for (const std::string& name : sheet.files)
    if (Beside(name)) beside.push_back(name);
  return beside;
}

}  // namespace host

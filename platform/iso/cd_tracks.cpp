// The data tracks of a CD.
#include "platform/iso/cd_tracks.h"

#include <cstdio>
#include <utility>

#include "platform/base/errors.h"
#include "platform/drive/held_listing.h"
#include "platform/drive/read_only.h"
#include "platform/iso/iso_drive.h"

namespace host {

namespace {

// Which track an entry is.
struct TrackNumber : Identity {
  explicit TrackNumber(std::size_t i) : index(i) {}
  std::size_t index;
};

std::string TrackName(unsigned number) {
  char name[16];
  std::snprintf(name, sizeof name, "TRACK%02u", number);
  return name;
}

// The root of a track's volume, or null with the error set: a track that
// holds no ISO 9660 volume (another file system, or none) says so.
std::unique_ptr<Directory> EnterTrack(const CdTrack& track) {
  std::unique_ptr<File> data = track.open();
  if (!data) return nullptr;
  if (!HoldsCdImage(*data)) {
    data->Close();
    SetError(ErrorCannotRead, "its data track " + std::to_string(track.number) +
                                  " holds no ISO 9660 volume, which is all klaricom reads of a CD");
    return nullptr;
  }
  return EnterCdImage(std::move(data), track.discStart);
}

// Each entry made for a track.
Listing TrackEntries(const std::vector<CdTrack>& tracks) {
  auto entries = std::make_shared<std::vector<Entry>>();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    Entry entry;
    entry.name = TrackName(tracks[i].number);
    entry.directory = true;
    entry.attribute = AttrDirectory;
    entry.identity = std::make_shared<TrackNumber>(i);
    entries->push_back(std::move(entry));
  }
  ShowFoldedNames(*entries);
  return entries;
}

class TracksDirectory : public HeldListingDirectory {
 public:
  explicit TracksDirectory(std::vector<CdTrack> tracks)
      : HeldListingDirectory(TrackEntries(tracks)), tracks_(std::move(tracks)) {}

  std::unique_ptr<Directory> Enter(const Entry& entry, bool) override {
    auto* track = dynamic_cast<const TrackNumber*>(entry.identity.get());
    if (track == nullptr || track->index >= tracks_.size()) {
      SetError(ErrorPathNotFound, "it is not a track of the CD");
      return nullptr;
    }
    return EnterTrack(tracks_[track->index]);
  }
  // A track's volume is read by the walk alone: the tracks of one image
  // share its file and, in a CHD image, its codecs.
  std::unique_ptr<Directory> EnterAhead(const Entry&) override {
    SetError(ErrorNotAllowed, "it is left to the walk");
    return nullptr;
  }
  bool Rename(const Entry&, bool, const std::string&) override {
    return Refuse(Refusal::ReadOnlyDrive);
  }
  std::unique_ptr<Replacement> BeginReplacement(const Entry&, File&) override {
    Refuse(Refusal::ReadOnlyDrive);
    return nullptr;
  }
  bool CanReplace() const override { return Refuse(Refusal::ReadOnlyDrive); }
  const char* KindName() const override { return "CD"; }

 private:
  std::vector<CdTrack> tracks_;
};

}  // namespace

std::unique_ptr<Directory> EnterCdTracks(std::vector<CdTrack> tracks, const std::string& none) {
  if (tracks.empty()) {
    SetError(ErrorCannotRead, none);
    return nullptr;
  }
  if (tracks.size() == 1) return EnterTrack(tracks.front());
  return std::make_unique<TracksDirectory>(std::move(tracks));
}

}  // namespace host

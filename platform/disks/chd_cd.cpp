// A CD in a CHD image: the tracks its metadata lists, each in whole frames
// of the image's hunks, and the user data of a data track's sectors.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/base/errors.h"
#include "platform/disks/chd.h"
#include "platform/disks/chd_codecs.h"
#include "platform/disks/chd_image.h"
#include "platform/disks/piecewise.h"

namespace host::disks::chd {
namespace {

// The value of a field "NAME:value" of a track's metadata text.
std::string Field(const std::string& text, const std::string& name) {
  std::size_t at = 0;
  while ((at = text.find(name + ":", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == ' ') {
      std::size_t from = at + name.size() + 1;
      return text.substr(from, text.find(' ', from) - from);
    }
    at += name.size();
  }
  return std::string();
}

}  // namespace

bool ReadTrack(const std::string& text, Track& track) {
  auto number = [&text](const char* name, std::uint64_t& value) {
    std::string field = Field(text, name);
    if (field.empty() || field.size() > 9 ||
        field.find_first_not_of("0123456789") != std::string::npos)
      return false;
    value = std::stoull(field);
    return true;
  };
  std::uint64_t frames = 0, trackNumber = 0;
  track.type = Field(text, "TYPE");
  if (track.type.empty() || !number("FRAMES", frames)) return false;
  track.frames = frames;
  if (number("TRACK", trackNumber) && trackNumber < 100)
    track.number = static_cast<unsigned>(trackNumber);
  number("PREGAP", track.pregap);
  number("POSTGAP", track.postgap);
  // A pregap whose type begins with V is stored in the image, before the
  // track's first sector.
  if (Field(text, "PGTYPE").rfind('V', 0) == 0) track.storedPregap = track.pregap;
  return track.storedPregap <= track.frames;
}

namespace {

// Where a data track's 2,048 bytes of user data lie in each 2,352-byte
// sector as the image keeps it: whole raw sectors, their data alone, or
// mode 2's 2,336 bytes (the subheader first) of a MODE2/2336 track.
bool UserDataAt(const std::string& type, std::uint32_t& at) {
  static const struct {
    const char* type;
    std::uint32_t at;
  } kTypes[] = {{"MODE1", 0},      {"MODE2_FORM1", 0},    {"MODE1_RAW", 16},
                {"MODE2_RAW", 24}, {"MODE2_FORM_MIX", 8}, {"MODE2", 8}};
  for (const auto& kind : kTypes) {
    if (type == kind.type) {
      at = kind.at;
      return true;
    }
  }
  return false;
}

// The user data of one track of a CD in a CHD image, as 2,048-byte sectors.
class CdTrackDisk final : public ReadOnlyDisk<CdTrackDisk> {
 public:
  CdTrackDisk(std::unique_ptr<Disk> whole, std::uint64_t firstFrame, std::uint64_t sectors,
              std::uint32_t dataAt)
      : ReadOnlyDisk(sectors * 2048, kOnlyRead),
        whole_(std::move(whole)),
        firstFrame_(firstFrame),
        dataAt_(dataAt) {}

  // What of [offset, offset + count) lies in one sector.
  std::size_t ReadPiece(std::uint64_t offset, unsigned char* into, std::size_t count) {
    std::uint64_t sector = offset / 2048, within = offset % 2048;
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, 2048 - within));
    return whole_->Read((firstFrame_ + sector) * kFrame + dataAt_ + within, into, part) ? part : 0;
  }

 private:
  std::unique_ptr<Disk> whole_;
  std::uint64_t firstFrame_;
  std::uint32_t dataAt_;
};

}  // namespace
}  // namespace host::disks::chd

namespace host::disks {

using namespace chd;

bool HoldsChdCd(ImageFile& image) {
  Contents contents;
  return Recognise(image) && ReadContents(image, contents) && contents.cd &&
         contents.notDisk.empty();
}

namespace {

// Where each data track lies in the image, in the order the metadata lists
// them; false, with the error set, where the image's frames are not a CD's
// or a track runs past its end.
bool LayDataTracks(const Contents& contents, std::vector<ChdCdTrack>& laid) {
  const Header& header = contents.header;
  if (header.unitBytes != kFrame || header.hunkBytes % kFrame != 0)
    return Damaged("the CHD image's CD frames are not of 2,448 bytes");
  // Each track starts on a multiple of four frames, as the writer lays them.
  std::uint64_t frame = 0, onDisc = 0;
  for (std::size_t index = 0; index < contents.tracks.size(); ++index) {
    const Track& track = contents.tracks[index];
    std::uint64_t sectors = track.frames - track.storedPregap;
    ChdCdTrack one;
    if (UserDataAt(track.type, one.dataAt)) {
      one.number = track.number != 0 ? track.number : static_cast<unsigned>(index + 1);
      one.firstFrame = frame + track.storedPregap;
      one.sectors = sectors;
      one.discStart = onDisc + track.pregap;
      if (one.firstFrame + sectors > header.logical / kFrame)
        return Damaged("a CHD track runs past the image's end");
      laid.push_back(one);
    }
    frame += (track.frames + 3) / 4 * 4;
    onDisc += track.pregap + sectors + track.postgap;
  }
  return true;
}

}  // namespace

bool ChdCdDataTracks(ImageFile& image, std::vector<ChdCdTrack>& tracks) {
  Contents contents;
  tracks.clear();
  return Recognise(image) && ReadContents(image, contents) && LayDataTracks(contents, tracks);
}

std::unique_ptr<Disk> OpenChdCdTrack(std::shared_ptr<ImageFile> image, const ChdCdTrack& track) {
  Contents contents;
  if (!Recognise(*image) || !ReadContents(*image, contents)) return nullptr;
  std::unique_ptr<Disk> whole = OpenHunks(std::move(image), contents);
  if (whole == nullptr) return nullptr;
  if (track.firstFrame + track.sectors > whole->Size() / kFrame)
    return Damaged("a CHD track runs past the image's end");
  return std::make_unique<CdTrackDisk>(std::move(whole), track.firstFrame, track.sectors,
                                       track.dataAt);
}

std::unique_ptr<Disk> OpenChdCd(std::shared_ptr<ImageFile> image) {
  std::vector<ChdCdTrack> tracks;
  if (!ChdCdDataTracks(*image, tracks)) return nullptr;
  if (tracks.empty()) return NotRead(kNoDataTrack);
  return OpenChdCdTrack(std::move(image), tracks.front());
}

}  // namespace host::disks

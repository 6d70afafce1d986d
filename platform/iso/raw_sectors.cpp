// CD images in raw sectors.
#include "platform/iso/raw_sectors.h"

#include <algorithm>
#include <cstring>

#include "platform/base/errors.h"

namespace host {

namespace {

constexpr std::uint32_t UserBytes = 2048;
constexpr std::uint32_t RawBytes = 2352;
// Raw sectors each followed by its 96 bytes of subchannel data (Alcohol's
// MDF, cdrdao's RW_RAW).
constexpr std::uint32_t WithSubchannelBytes = 2448;
// The first volume descriptor is the track's sector 16.
constexpr std::uint64_t DescriptorSector = 16;
// Nero puts a data track after the two-second pregap of 150 sectors.
constexpr std::uint64_t Pregap = 150;

const unsigned char Sync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

bool ReadAll(File& file, std::uint64_t at, void* into, std::size_t count) {
  return ReadExactly(file, at, into, count) > 0;
}

// Whether the track whose sectors start at start, of the given length,
// has a volume descriptor in its sector 16; where the sector is raw, data
// says where its user data start.
bool DescriptorIn(File& file, std::uint64_t start, std::uint32_t sector, std::uint32_t& data) {
  std::uint64_t at = start + DescriptorSector * sector;
  unsigned char head[24 + 6];
  if (sector == UserBytes) {
    data = 0;
    return ReadAll(file, at, head, 6) && std::memcmp(head + 1, "CD001", 5) == 0;
  }
  if (!ReadAll(file, at, head, sizeof head) || std::memcmp(head, Sync, sizeof Sync) != 0)
    return false;
  // Mode 1 data follow the 16-byte header; mode 2 form 1 data follow the
  // 8-byte subheader too, whose form 2 bit must be clear.
  if (head[15] == 1) {
    data = 16;
  } else if (head[15] == 2 && (head[18] & 0x20) == 0) {
    data = 24;
  } else {
    return false;
  }
  return std::memcmp(head + data + 1, "CD001", 5) == 0;
}

// Nero's images end in a footer that names the chain of their chunks.
bool NeroFooter(File& file, std::int64_t length) {
  unsigned char tail[12];
  if (length < 12 || !ReadAll(file, static_cast<std::uint64_t>(length - 12), tail, 12))
    return false;
  return std::memcmp(tail, "NER5", 4) == 0 || std::memcmp(tail + 4, "NERO", 4) == 0;
}

// The user data of a track's sectors, as one file; nothing is ever written.
class TrackFile : public File {
 public:
  TrackFile(std::unique_ptr<File> file, const DataTrack& track)
      : file_(std::move(file)), track_(track) {}
  ~TrackFile() override {
    if (file_) file_->Close();
  }

  bool StampOf(Stamp& stamp) override { return file_->StampOf(stamp); }

  std::int64_t Length() override {
    std::int64_t length = file_->Length();
    if (length < 0) return -1;
    std::uint64_t bytes = static_cast<std::uint64_t>(length);
    if (bytes <= track_.start) return 0;
    // A last sector cut short holds no whole user data.
    std::uint64_t sectors = (bytes - track_.start) / track_.sector;
    if ((bytes - track_.start) % track_.sector >= track_.data + UserBytes) ++sectors;
    if (track_.sectors != 0) sectors = std::min(sectors, track_.sectors);
    return static_cast<std::int64_t>(sectors * UserBytes);
  }

  int Read(std::int64_t position, void* bytes, unsigned count) override {
    std::int64_t length = Length();
    if (length < 0) return -1;
    if (position >= length) return 0;
    count = static_cast<unsigned>(std::min<std::int64_t>(count, length - position));
    char* into = static_cast<char*>(bytes);
    for (unsigned done = 0; done < count;) {
      std::uint64_t at = static_cast<std::uint64_t>(position) + done;
      std::uint64_t sector = at / UserBytes;
      std::uint32_t within = static_cast<std::uint32_t>(at % UserBytes);
      unsigned part = std::min<unsigned>(count - done, UserBytes - within);
      std::uint64_t from = track_.start + sector * track_.sector + track_.data + within;
      int got = ReadExactly(*file_, from, into + done, part);
      if (got < 0) return -1;
      if (got == 0) return static_cast<int>(done);
      done += part;
    }
    return static_cast<int>(count);
  }

  int Write(std::int64_t, const void*, unsigned) override { return Refuse() ? 0 : -1; }
  bool Flush() override { return true; }
  bool Resize(std::uint32_t) override { return Refuse(); }
  bool Close() override {
    bool closed = file_ ? file_->Close() : true;
    file_.reset();
    return closed;
  }

 private:
  static bool Refuse() {
    SetError(ErrorReadOnly, "the drive is read-only");
    return false;
  }

  std::unique_ptr<File> file_;
  DataTrack track_;
};

}  // namespace

bool FindDataTrack(File& file, DataTrack& track) {
  std::int64_t length = file.Length();
  if (length < static_cast<std::int64_t>((DescriptorSector + 1) * UserBytes)) return false;
  std::vector<std::uint64_t> starts{0};
  if (NeroFooter(file, length)) starts.push_back(Pregap);
  for (std::uint64_t start : starts) {
    for (std::uint32_t sector : {UserBytes, RawBytes, WithSubchannelBytes}) {
      std::uint32_t data = 0;
      std::uint64_t first = start * sector;
      if (first + (DescriptorSector + 1) * sector > static_cast<std::uint64_t>(length)) continue;
      if (!DescriptorIn(file, first, sector, data)) continue;
      track.start = first;
      track.sector = sector;
      track.data = data;
      return true;
    }
  }
  return false;
}

std::unique_ptr<File> TrackData(std::unique_ptr<File> file, const DataTrack& track) {
  if (track.start == 0 && track.sector == UserBytes && track.sectors == 0) return file;
  return std::make_unique<TrackFile>(std::move(file), track);
}

}  // namespace host

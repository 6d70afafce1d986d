// Fuzzes the CD kind over every form a CD image takes. An input is read as
// the image file it is; and where it holds an ISO 9660 volume in 2048-byte
// sectors, it is written out, by the tests' own writer of the layouts, as
// raw 2352-byte sectors in mode 1 and in mode 2 form 1, as a Nero image
// (its track after the pregap, in 2048-byte and in raw sectors) and read in
// each form. Oracles: every form is a CD image exactly when the ISO is; each
// form's track reads, at any place, exactly the ISO's bytes and nothing past
// them; and each form's walk (names, kinds, sizes, every file's bytes, the
// error of anything that fails) is the ISO's. An input is read as a cue
// sheet too: every data track it places lies whole inside its file, of a
// length the input picks. Any other outcome aborts.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/iso/cue_sheet.h"
#include "platform/iso/iso_drive.h"
#include "platform/iso/raw_sectors.h"
#include "testing/raw_sectors.h"

namespace {

constexpr std::size_t User = 2048;
constexpr std::size_t Raw = 2352;
constexpr std::size_t Pregap = 150;

// An image file held in memory, read-only.
class ImageBytes : public host::File {
 public:
  explicit ImageBytes(const std::string& bytes) : bytes_(bytes) {}
  bool StampOf(host::Stamp&) override { return true; }
  std::int64_t Length() override { return static_cast<std::int64_t>(bytes_.size()); }
  int Read(std::int64_t position, void* into, unsigned count) override {
    if (position < 0) return -1;
    std::size_t at = static_cast<std::size_t>(position);
    if (at >= bytes_.size()) return 0;
    std::size_t n = std::min<std::size_t>(count, bytes_.size() - at);
    std::memcpy(into, bytes_.data() + at, n);
    return static_cast<int>(n);
  }
  int Write(std::int64_t, const void*, unsigned) override { std::abort(); }
  bool Flush() override { return true; }
  bool Resize(std::uint32_t) override { std::abort(); }
  bool Close() override { return true; }

 private:
  const std::string& bytes_;
};

// Nero's layout: the track after the pregap, then a chain of chunks ending
// in END!, and the footer that points at the chain.
std::string Nero(const std::string& track, std::size_t sector) {
  std::string out(Pregap * sector, '\0');
  out += track;
  std::uint64_t chain = out.size();
  out += std::string("END!\0\0\0\0", 8);
  out += "NER5";
  for (int i = 7; i >= 0; --i) out += static_cast<char>((chain >> (8 * i)) & 0xFF);
  return out;
}

// A bounded walk of a directory, written out: every entry's shown name,
// kind and size, every file's length and CRC, every failure's error.
void Describe(host::Directory& dir, int depth, std::string& out, std::uint64_t& budget) {
  host::Listing entries;
  if (!dir.List(entries)) {
    out += "unlisted " + std::to_string(DosError()) + "\n";
    return;
  }
  for (const host::Entry& entry : *entries) {
    out += entry.shown + (entry.directory ? "/ " : " ") + std::to_string(entry.size) + "\n";
    if (entry.directory) {
      if (depth >= 8) continue;
      std::unique_ptr<host::Directory> inner = dir.Enter(entry, true);
      if (!inner) {
        out += "unentered " + std::to_string(DosError()) + "\n";
        continue;
      }
      Describe(*inner, depth + 1, out, budget);
      continue;
    }
    std::unique_ptr<host::File> file = dir.Open(entry, true, OpenRead);
    if (!file) {
      out += "unopened " + std::to_string(DosError()) + "\n";
      continue;
    }
    uLong crc = ::crc32(0, nullptr, 0);
    std::uint64_t length = 0;
    std::vector<unsigned char> buffer(1 << 15);
    for (;;) {
      if (budget == 0) break;
      unsigned want = static_cast<unsigned>(std::min<std::uint64_t>(buffer.size(), budget));
      int got = file->Read(static_cast<std::int64_t>(length), buffer.data(), want);
      if (got < 0) out += "unread " + std::to_string(DosError()) + "\n";
      if (got <= 0) break;
      crc = ::crc32(crc, buffer.data(), static_cast<uInt>(got));
      length += static_cast<unsigned>(got);
      budget -= static_cast<unsigned>(got);
    }
    file->Close();
    out += "  " + std::to_string(length) + " " + std::to_string(crc) + "\n";
  }
}

// The walk of the image, or "no CD".
std::string Walk(const std::string& image) {
  ImageBytes probe(image);
  if (!host::HoldsCdImage(probe)) return "no CD";
  std::unique_ptr<host::Directory> root = host::EnterCdImage(std::make_unique<ImageBytes>(image));
  if (!root) return "unentered " + std::to_string(DosError());
  std::string out;
  std::uint64_t budget = std::uint64_t{16} << 20;
  Describe(*root, 0, out, budget);
  return out;
}

// A form's track read back as 2048-byte data: at every sector, and at
// places and lengths the input picks, the ISO's bytes exactly, and nothing
// past its end.
void CheckTrack(const std::string& image, const std::string& iso, const std::uint8_t* data,
                std::size_t size) {
  ImageBytes file(image);
  host::DataTrack track;
  if (!host::FindDataTrack(file, track)) std::abort();
  std::unique_ptr<host::File> user = host::TrackData(std::make_unique<ImageBytes>(image), track);
  if (user->Length() != static_cast<std::int64_t>(iso.size())) std::abort();
  std::string back(iso.size(), '\0');
  for (std::size_t at = 0; at < iso.size(); at += User)
    if (user->Read(static_cast<std::int64_t>(at), back.data() + at, User) != static_cast<int>(User))
      std::abort();
  if (back != iso) std::abort();
  char past[16];
  if (user->Read(static_cast<std::int64_t>(iso.size()), past, sizeof past) != 0) std::abort();
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::size_t at =
        ((std::size_t{data[i]} << 16) | (std::size_t{data[i + 1]} << 8) | data[i + 2]) %
        (iso.size() + 1);
    std::size_t count = 1 + data[i + 3] * 37u;
    std::string piece(count, '\0');
    int got = user->Read(static_cast<std::int64_t>(at), piece.data(), static_cast<unsigned>(count));
    std::size_t expected = std::min(count, iso.size() - at);
    if (got != static_cast<int>(expected) || piece.compare(0, expected, iso, at, expected) != 0)
      std::abort();
  }
}

// The input as a cue sheet, its tracks placed in files of lengths drawn
// from its own bytes.
void CheckSheet(const std::string& input) {
  ImageBytes file(input);
  host::HoldsCueSheet(file);
  host::CueSheet sheet;
  std::string why;
  if (!host::ReadCueSheet(input, sheet, why)) return;
  std::vector<std::uint64_t> lengths;
  for (std::size_t i = 0; i < sheet.files.size(); ++i)
    lengths.push_back(i % 3 == 2 ? 0 : (input.size() * 977 + i * 2352 * 301) % (1u << 26));
  for (const host::PlacedTrack& placed : host::PlaceTracks(sheet, lengths)) {
    if (placed.file >= lengths.size()) std::abort();
    std::uint64_t length = lengths[placed.file];
    const host::DataTrack& track = placed.track;
    if (length == 0) continue;  // a file that could not be had: its tracks fail alone
    if (track.sectors == 0 || track.start > length ||
        track.sectors > (length - track.start) / track.sector)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // As the file it is, in whatever form it has.
  Walk(input);
  CheckSheet(input);
  // As the ISO image it may be, in every other form.
  std::string iso = input;
  iso.resize((iso.size() + User - 1) / User * User, '\0');
  if (iso.size() < 17 * User || iso.compare(16 * User + 1, 5, "CD001") != 0) return 0;
  const std::string expected = Walk(iso);
  if (expected == "no CD") std::abort();
  const std::string forms[] = {
      testing_support::RawSectors(iso, 1),
      testing_support::RawSectors(iso, 2),
      Nero(iso, User),
      Nero(testing_support::RawSectors(iso, 1), Raw),
      Nero(testing_support::RawSectors(iso, 2), Raw),
  };
  for (const std::string& form : forms) {
    CheckTrack(form, iso, data, std::min<std::size_t>(size, 64));
    if (Walk(form) != expected) std::abort();
  }
  return 0;
}

// Volume sets by their names, and the joined reading of their volumes.
#include "platform/containers/volume_sets.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/base/names.h"
#include "platform/containers/archive_formats.h"

namespace host {

namespace {

// The number of a byte split's volume ("001" of "G.7z.001"), or 0 where
// the extension is no run of three or more digits.
unsigned VolumeNumber(const std::string& name, std::size_t& dot) {
  // dot is written before the checks, but callers use it only when the result is not 0. In
  // "G.7z.001" dot is 4 and three digits follow it, so the result is 1. A volume numbered "000"
  // gives 0 and so counts as no volume.
  dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return 0;
  std::size_t digits = name.size() - dot - 1;
  // At most six digits keeps the number at 999999 or below, so the sum cannot overflow.
  if (digits < 3 || digits > 6) return 0;
  unsigned number = 0;
  for (std::size_t k = dot + 1; k < name.size(); ++k) {
    if (name[k] < '0' || name[k] > '9') return 0;
    number = number * 10 + static_cast<unsigned>(name[k] - '0');
  }
  return number;
}

// Pads with zeros up to width and never cuts: ("G.7z.", 2, 3) gives "G.7z.002", while number 1000
// at width 3 gives "G.7z.1000".
std::string Numbered(const std::string& stem, unsigned number, std::size_t width) {
  std::string digits = std::to_string(number);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return stem + digits;
}

// The extension a format's sets are named by: its first, with its dot.
std::string SetExtension(const archives::Format& format) {
  // The extensions stand in one string, parted by spaces. With a single one, find gives npos and
  // substr takes it whole.
  std::string_view extensions(format.extensions);
  std::string extension = ".";
  extension += extensions.substr(0, extensions.find(' '));
  return extension;
}

// Whether text, upper-cased, is upper.
bool SameFolded(std::string_view text, std::string_view upper) {
  // upper must already be in upper case, since only text is folded, and only its ASCII letters.
  // Nothing is copied, which keeps this cheap for names that do not match.
  if (text.size() != upper.size()) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[k]) return false;
  }
  return true;
}

// The number of a volume named NAME.L01… ("01" of "G.z01"), or -1.
int LetteredNumber(const std::string& name, char letter, std::size_t& dot) {
  // Lettered reads dot even after a result of -1, so it has to be set before any check can return.
  // Failure is -1 and not 0 because "G.r00" is a volume numbered 0.
  dot = name.rfind('.');
  // Counted from the dot, four or five characters mean the letter and two or three digits: "G.z01"
  // has four. letter must be upper case, as the sum below derives its lower-case form from it.
  if (dot == std::string::npos || dot == 0 || name.size() - dot < 4 || name.size() - dot > 5 ||
      (name[dot + 1] != letter && name[dot + 1] != letter - 'A' + 'a'))
    return -1;
  int number = 0;
  for (std::size_t k = dot + 2; k < name.size(); ++k) {
    if (name[k] < '0' || name[k] > '9') return -1;
    number = number * 10 + (name[k] - '0');
  }
  return number;
}

// The number of a volume named NAME.partN.EXT ("2" of "G.part2.rar"), with
// where ".part" starts, or 0.
unsigned PartNumber(const std::string& name, std::string_view extension, std::size_t& part) {
  // The shortest name allowed has one character, ".part", one digit and the extension, hence more
  // than six characters beside the extension.
  if (name.size() <= extension.size() + 6 ||
      !SameFolded(std::string_view(name).substr(name.size() - extension.size()), extension))
    return 0;
  // digits walks back from the extension over the number. For "G.part2.rar" end is 7, digits stops
  // at 6 and part becomes 1.
  std::size_t end = name.size() - extension.size(), digits = end;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  // digits below 6 would leave no name before ".part", and checking it first also keeps digits - 5
  // from wrapping below zero.
  if (digits == end || end - digits > 4 || digits < 6 ||
      !SameFolded(std::string_view(name).substr(digits - 5, 5), ".PART"))
    return 0;
  part = digits - 5;
  // One to four digits are certain here, so stoul cannot throw. A "part0" gives 0 and is passed
  // over as no volume.
  return static_cast<unsigned>(std::stoul(name.substr(digits, end - digits)));
}

// What is missing of a set whose volumes, by number, are byNumber: the
// first number from first on not there. after follows a volume's number
// in its name.
std::string Missing(const std::string& stem, const std::map<unsigned, std::size_t>& byNumber,
                    std::size_t width, unsigned first = 1, const std::string& after = "") {
  // The map runs in ascending order, so the first number out of step shows the gap: 1, 2, 4 stops
  // at 4 with 3 expected. Volumes lost after the highest number present leave no gap and are not
  // noticed here.
  unsigned expected = first;
  for (const auto& [number, index] : byNumber) {
    if (number != expected)
      return "the set's volume " + Numbered(stem, expected, width) + after + " is missing";
    ++expected;
  }
  return std::string();
}

// Shows the volumes, which it owns, as one read-only run of bytes. volumes_ and ends_ match index
// by index and start with at least one volume. Close empties volumes_, so StampOf, Read and Volume
// must not be called after it.
class JoinedFile : public VolumesFile {
 public:
  JoinedFile(std::vector<std::unique_ptr<File>> volumes, std::vector<std::uint64_t> ends)
      : volumes_(std::move(volumes)), ends_(std::move(ends)) {}
  ~JoinedFile() override { Close(); }

  // The first volume's stamp stands for the whole set.
  bool StampOf(Stamp& stamp) override { return volumes_.front()->StampOf(stamp); }
  std::int64_t Length() override { return static_cast<std::int64_t>(ends_.back()); }

  // Fills bytes across volume borders. It returns fewer than count only where the set ends, 0 at
  // or past the end, and -1 on failure even if some bytes were already copied.
  int Read(std::int64_t position, void* bytes, unsigned count) override {
    if (position < 0) {
      SetError(ErrorNotAllowed, "a read before the start of the set");
      return -1;
    }
    auto* into = static_cast<char*>(bytes);
    unsigned done = 0;
    auto at = static_cast<std::uint64_t>(position);
    while (done < count && at < ends_.back()) {
      // Finds the first volume that ends after at. With ends 100 and 250, reading 20 bytes at 90
      // takes 10 from volume 0, then at is 100 and 10 more come from the start of volume 1. Empty
      // volumes are skipped, as their end equals the one before.
      std::size_t k = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), at) -
                                               ends_.begin());
      std::uint64_t start = k == 0 ? 0 : ends_[k - 1];
      // The smaller value is picked in 64 bits, so a volume's long remainder is not cut before it
      // is compared; the result never exceeds count.
      auto want = static_cast<unsigned>(std::min<std::uint64_t>(count - done, ends_[k] - at));
      int got = volumes_[k]->Read(static_cast<std::int64_t>(at - start), into + done, want);
      if (got < 0) return -1;
      // at lies below the recorded end, so an empty read means the volume changed. Without this
      // return the loop would never advance.
      if (got == 0) {
        SetError(ErrorDamaged, "a volume of the set grew shorter while it was read");
        return -1;
      }
      done += static_cast<unsigned>(got);
      at += static_cast<unsigned>(got);
    }
    return static_cast<int>(done);
  }

  int Write(std::int64_t, const void*, unsigned) override {
    SetError(ErrorNotAllowed, "the member lies across volumes of a set");
    return -1;
  }
  // Write refuses everything, so there is never anything waiting to be flushed.
  bool Flush() override { return true; }
  bool Resize(std::uint32_t) override {
    SetError(ErrorNotAllowed, "the member lies across volumes of a set");
    return false;
  }
  // The reference stays owned here and dies with PutVolume for the same k or with Close. An index
  // out of range throws.
  File& Volume(std::size_t k) override { return *volumes_.at(k); }
  // Takes over file, which must not be null, in place of volume k, whose old file is closed first.
  // Every end is computed anew because a new length moves all later volumes: lengths 100 and 150
  // give ends 100 and 250, and a first volume of 120 makes them 120 and 270.
  void PutVolume(std::size_t k, std::unique_ptr<File> file) override {
    volumes_.at(k)->Close();
    volumes_[k] = std::move(file);
    std::uint64_t end = 0;
    for (std::size_t j = 0; j < volumes_.size(); ++j) {
      std::int64_t length = volumes_[j]->Length();
      // A length that cannot be read counts as 0, which keeps ends_ ascending as the search in
      // Read needs.
      end += length < 0 ? 0 : static_cast<std::uint64_t>(length);
      ends_[j] = end;
    }
  }
  bool Close() override {
    bool closed = true;
    // Close is called to the left of &&, so the remaining volumes are still closed after one has
    // failed. A second call, such as the destructor's, finds no volumes and returns true.
    for (auto& volume : volumes_)
      if (volume) closed = volume->Close() && closed;
    volumes_.clear();
    return closed;
  }

 private:
  std::vector<std::unique_ptr<File>> volumes_;
  std::vector<std::uint64_t> ends_;  // where each volume ends in the joined bytes
};

// The sets of listing named NAME.EXT and NAME.L01, NAME.L02… as naming
// says (extension: .EXT, upper case), added to sets.
void Lettered(const std::vector<Entry>& listing, const std::string& extension,
              const archives::VolumeNaming& naming, std::vector<VolumeSet>& sets) {
  struct Found {
    std::string stem;  // of the lettered volumes' names: "G.z"
    std::size_t width = 2;
    std::map<unsigned, std::size_t> byNumber;
  };
  std::map<std::string, Found> lettered;     // by folded NAME
  std::map<std::string, std::size_t> named;  // folded NAME of each NAME.EXT
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const Entry& entry = listing[i];
    if (entry.directory) continue;
    std::size_t dot = 0;
    int number = LetteredNumber(entry.name, naming.letter, dot);
    // LetteredNumber has set dot even where it failed. Names without a dot must leave here, since
    // substr below would throw on npos.
    if (dot == std::string::npos || dot == 0) continue;
    // Asked of every file of every listing: only a name of the set's
    // kind is copied.
    if (number < 0 && !SameFolded(std::string_view(entry.name).substr(dot), extension)) continue;
    std::string name = FoldName(entry.name.substr(0, dot));
    if (number < 0) {
      named[name] = i;
      continue;
    }
    Found& found = lettered[name];
    // The first volume met fixes the spelling used in messages: "G.z01" gives stem "G.z" and width
    // 2.
    if (found.byNumber.empty()) {
      found.stem = entry.name.substr(0, dot + 2);
      found.width = entry.name.size() - dot - 2;
    }
    // emplace keeps the first entry for a number, so "G.z01" and "G.z001" in one listing do not
    // both join the set.
    found.byNumber.emplace(static_cast<unsigned>(number), i);
  }
  // Only names with a lettered volume make a set; a NAME.EXT alone stays an ordinary file.
  for (auto& [name, found] : lettered) {
    VolumeSet set;
    set.volumesMarked = true;
    auto whole = named.find(name);
    // Named as the volumes are, in their letter case.
    std::string cased = extension;
    // The stem ends in the volumes' letter, so its case decides: "G.z" leads to "G.zip", "G.Z" to
    // "G.ZIP". A NAME.EXT that is really listed replaces this guess below.
    if (found.stem.back() >= 'a' && found.stem.back() <= 'z')
      for (char& c : cased) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string wholeName = found.stem.substr(0, found.stem.size() - 2) + cased;
    if (whole != named.end()) wholeName = listing[whole->second].name;
    set.archiveName = wholeName;
    // volumes must be in reading order: NAME.EXT goes before the lettered ones with plainFirst,
    // and after them without it.
    if (whole != named.end() && naming.plainFirst) set.volumes.push_back(whole->second);
    for (const auto& [number, index] : found.byNumber) set.volumes.push_back(index);
    if (whole != named.end() && !naming.plainFirst) set.volumes.push_back(whole->second);
    // An absent NAME.EXT is reported ahead of any gap among the lettered volumes; only one of the
    // two is told.
    if (whole == named.end())
      set.missing = std::string("the set's ") + (naming.plainFirst ? "first" : "last") +
                    " volume " + wholeName + " is missing";
    else
      set.missing = Missing(found.stem, found.byNumber, found.width, naming.firstLettered);
    sets.push_back(std::move(set));
  }
}

// The sets of listing named NAME.partN.EXT, added to sets.
void Parts(const std::vector<Entry>& listing, const std::string& extension,
           std::vector<VolumeSet>& sets) {
  struct Found {
    std::string stem;   // of the volumes' names: "G.part"
    std::string after;  // their extension: ".rar"
    std::size_t width = 1;
    std::map<unsigned, std::size_t> byNumber;
  };
  std::map<std::string, Found> byName;  // by folded NAME
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const Entry& entry = listing[i];
    std::size_t part = 0;
    unsigned number = entry.directory ? 0 : PartNumber(entry.name, extension, part);
    if (number == 0) continue;
    Found& found = byName[FoldName(entry.name.substr(0, part))];
    // For "G.part2.rar" the stem is "G.part", after is ".rar" and width is 11 - 4 - 6 = 1, so a
    // missing volume is named "G.part1.rar".
    if (found.byNumber.empty()) {
      found.stem = entry.name.substr(0, part + 5);
      found.after = entry.name.substr(entry.name.size() - extension.size());
      found.width = entry.name.size() - found.after.size() - found.stem.size();
    }
    found.byNumber.emplace(number, i);
  }
  for (auto& [name, found] : byName) {
    VolumeSet set;
    set.volumesMarked = true;
    for (const auto& [number, index] : found.byNumber) set.volumes.push_back(index);
    // A Found is only made together with its first volume, so front exists, and it is the lowest
    // number present.
    set.archiveName = listing[set.volumes.front()].name;
    set.missing = Missing(found.stem, found.byNumber, found.width, 1, found.after);
    sets.push_back(std::move(set));
  }
}

}  // namespace

// Gathers byte splits first, then lettered sets, then part sets. volumes holds indexes into
// listing, which must keep its order while they are used. Incomplete sets are returned too, with
// missing filled in.
std::vector<VolumeSet> FindVolumeSets(const std::vector<Entry>& listing,
                                      const std::function<bool(const std::string&)>& archiveName) {
  struct Found {
    std::string archiveName;
    std::string stem;  // of the volumes' names: "G.7z." or "G.z"
    std::size_t width = 3;
    std::map<unsigned, std::size_t> byNumber;
  };
  std::map<std::string, Found> byStem;  // folded NAME.EXT
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const Entry& entry = listing[i];
    std::size_t dot = 0;
    unsigned number = entry.directory ? 0 : VolumeNumber(entry.name, dot);
    if (number == 0) continue;
    std::string stem = entry.name.substr(0, dot);
    // Digits alone prove little: "NOTES.001" becomes a volume only if the caller takes "NOTES" for
    // an archive's name.
    if (!archiveName(stem)) continue;
    Found& found = byStem[FoldName(stem)];
    if (found.byNumber.empty()) {
      found.archiveName = stem;
      found.stem = stem + ".";
      found.width = entry.name.size() - dot - 1;
    }
    found.byNumber.emplace(number, i);
  }
  std::vector<VolumeSet> sets;
  for (auto& [stem, found] : byStem) {
    VolumeSet set;
    set.archiveName = found.archiveName;
    for (const auto& [number, index] : found.byNumber) set.volumes.push_back(index);
    set.missing = Missing(found.stem, found.byNumber, found.width);
    sets.push_back(std::move(set));
  }
  const std::vector<const archives::Format*>& formats = ArchiveFormats();
  for (const archives::Format* format : formats)
    if (format->volumes.letter != 0)
      Lettered(listing, SetExtension(*format), format->volumes, sets);
  for (const archives::Format* format : formats)
    if (format->volumes.parts) Parts(listing, SetExtension(*format), sets);
  return sets;
}

// Compares listed sizes, without opening anything: 100, 60, 100 names the second volume, while
// 100, 100, 60 passes. Sets of fewer than three volumes always pass, and a first size of
// 0xFFFFFFFF turns the check off.
std::string OutOfPlace(const std::vector<Entry>& volumes) {
  // Every volume of a byte split but the last is as long as the first.
  for (std::size_t k = 1; k + 1 < volumes.size(); ++k) {
    if (volumes[k].size < volumes.front().size && volumes.front().size != 0xFFFFFFFF)
      return "the set's volume " + volumes[k].name + " is shorter than " + volumes.front().name +
             " though volumes follow it, so a volume is missing or out of order";
  }
  return std::string();
}

// Takes the volumes in reading order and turns their lengths into running ends: 100, 150 and 30
// give 100, 250 and 280. On failure the files are released with the vector.
std::unique_ptr<File> JoinVolumes(std::vector<std::unique_ptr<File>> volumes) {
  std::vector<std::uint64_t> ends;
  std::uint64_t end = 0;
  for (auto& volume : volumes) {
    std::int64_t length = volume->Length();
    if (length < 0) return nullptr;
    end += static_cast<std::uint64_t>(length);
    ends.push_back(end);
  }
  // JoinedFile relies on a first and a last volume, so an empty set is refused here.
  if (volumes.empty()) {
    SetError(ErrorFileNotFound, "the set has no volume");
    return nullptr;
  }
  return std::make_unique<JoinedFile>(std::move(volumes), std::move(ends));
}

// Opens all the volumes or none. starts may be null; otherwise it receives each volume's offset in
// the joined bytes, 0, 100 and 250 for the lengths above, and holds a full list only when a file
// is returned.
std::unique_ptr<File> OpenVolumes(Directory& dir, const std::vector<Entry>& volumes, bool listed,
                                  std::vector<std::uint64_t>* starts) {
  std::vector<std::unique_ptr<File>> opened;
  for (const Entry& volume : volumes) {
    opened.push_back(dir.Open(volume, listed && volume.identity != nullptr, OpenRead));
    if (!opened.back()) {
      // The null just added goes first, so that the loop calls Close on open files only.
      opened.pop_back();
      for (auto& file : opened) file->Close();
      return nullptr;
    }
  }
  if (starts != nullptr) {
    starts->clear();
    std::uint64_t at = 0;
    for (auto& file : opened) {
      starts->push_back(at);
      std::int64_t length = file->Length();
      if (length < 0) return nullptr;
      at += static_cast<std::uint64_t>(length);
    }
  }
  return JoinVolumes(std::move(opened));
}

}  // namespace host

// Directory searches.
//
// A search reads its whole directory when it starts, so that it can return
// the matches sorted and give names that fold alike their host spelling. Each
// match is looked at again (without following a link) when it is returned:
// an entry that vanished or changed its kind in between is passed over.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "platform/host.h"

using namespace host;

namespace {

using Listing = std::shared_ptr<const std::vector<Entry>>;

// The entries of the directory, shared with the cache below, and the order
// in which the matches among them are returned. Indices past the listing
// stand for "." and "..".
struct Search {
  Fd dir;
  std::uint64_t serial = 0;
  Listing listing;
  std::vector<std::size_t> order;
  std::size_t next = 0;
};

const Entry Dot{".", ".", true, false, {}};
const Entry DotDot{"..", "..", true, false, {}};

const Entry& EntryAt(const Search& search, std::size_t index) {
  std::size_t size = search.listing->size();
  return index < size ? (*search.listing)[index] : index == size ? Dot : DotDot;
}

std::vector<std::unique_ptr<Search>> Searches;

// The last host directory read, kept for the next search of the same
// directory (the walk searches each one twice) while the directory shows no
// change and nothing was renamed since.
struct ReadDirectory {
  std::uint64_t serial = 0;
  std::uint64_t renames = 0;
  struct timespec changed {};
  struct timespec modified {};
  Listing entries;
};
ReadDirectory LastRead;

bool Same(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool ReadHostEntries(const Level& level, Listing& entries) {
  struct stat st {};
  bool known = ::fstat(level.fd.Get(), &st) == 0;
  if (known && LastRead.serial == level.serial && LastRead.renames == Renames &&
      Same(LastRead.changed, st.st_ctim) && Same(LastRead.modified, st.st_mtim)) {
    entries = LastRead.entries;
    return true;
  }
  LastRead = ReadDirectory();
  auto read = std::make_shared<std::vector<Entry>>();
  if (!ReadEntries(level.fd.Get(), *read)) return false;
  entries = std::move(read);
  if (known) {
    LastRead.serial = level.serial;
    LastRead.renames = Renames;
    LastRead.changed = st.st_ctim;
    LastRead.modified = st.st_mtim;
    LastRead.entries = entries;
  }
  return true;
}

void EndSearch(FindRecord& record) {
  if (record.Search >= 0 && static_cast<std::size_t>(record.Search) < Searches.size()) {
    Searches[record.Search].reset();
  }
  record.Search = -1;
}

void StampRecord(FindRecord& record, const struct stat& st) {
  std::tm local{};
  if (::localtime_r(&st.st_mtim.tv_sec, &local) != nullptr && local.tm_year >= 80) {
    record.Time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                             (local.tm_sec / 2));
    record.Date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) |
                                             ((local.tm_mon + 1) << 5) | local.tm_mday);
  } else {
    record.Time = 0;
    record.Date = 0;
  }
}

// An entry of a FAT volume is returned as it lies in its directory.
void ReturnFatEntry(FindRecord& record, const Search& search, const Entry& entry) {
  record.Attribute = entry.fat.attribute;
  record.Size = entry.fat.size;
  record.Time = entry.fat.time;
  record.Date = entry.fat.date;
  record.Name = entry.shown;
  LastListed.valid = entry.shown != "." && entry.shown != "..";
  LastListed.serial = search.serial;
  LastListed.shown = entry.shown;
  LastListed.host = entry.host;
  LastListed.onFat = true;
  LastListed.fat = entry.fat;
}

int ReturnNext(FindRecord& record) {
  Search& search = *Searches[record.Search];
  while (search.next < search.order.size()) {
    const Entry& entry = EntryAt(search, search.order[search.next++]);
    if (entry.onFat) {
      ReturnFatEntry(record, search, entry);
      return 0;
    }
    std::uint8_t hidden =
        entry.host[0] == '.' && entry.host != "." && entry.host != ".." ? AttrHidden : 0;
    if (entry.host == "." || entry.host == "..") {
      record.Attribute = AttrDirectory;
      record.Size = 0;
      record.Time = record.Date = 0;
      record.Name = entry.host;
      LastListed.valid = false;
      return 0;
    }
    struct stat st {};
    bool there = ::fstatat(search.dir.Get(), entry.host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (entry.directory) {
      // A listed directory that went away is still returned, so that the
      // walk says it could not enter it rather than pass it over unsaid.
      if (!there || !S_ISDIR(st.st_mode)) {
        st = {};
        st.st_mode = S_IFDIR;  // as listed; entering it finds what is there now
      }
    } else if (!there || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (entry.directory) {
      record.Attribute = AttrDirectory | hidden;
      record.Size = 0;
    } else {
      record.Attribute = AttrArchive | hidden | ((st.st_mode & S_IWUSR) ? 0 : AttrReadOnly);
      record.Size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(st.st_size);
    }
    StampRecord(record, st);
    record.Name = entry.shown;
    LastListed.valid = true;
    LastListed.serial = search.serial;
    LastListed.shown = entry.shown;
    LastListed.host = entry.host;
    LastListed.st = st;
    LastListed.onFat = false;
    return 0;
  }
  EndSearch(record);
  SetError(ErrorNoMoreFiles, "no more files");
  return ErrorNoMoreFiles;
}

}  // namespace

namespace host {
void StopSearches() {
  Searches.clear();
}
}  // namespace host

int FindFirst(const char* pattern, std::uint8_t mask, FindRecord& record) {
  EndSearch(record);
  Level* current = CurrentLevel();
  if (current == nullptr) return DosError();
  auto search = std::make_unique<Search>();
  search->serial = current->serial;
  const FatVolume* volume = CurrentVolume();
  if (volume != nullptr) {
    auto read = std::make_shared<std::vector<Entry>>();
    if (!ReadFatEntries(*volume, *current, *read)) return DosError();
    search->listing = std::move(read);
  } else {
    search->dir.Reset(::fcntl(current->fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!search->dir.Valid()) {
      SetSystemError(errno);
      return DosError();
    }
    if (!ReadHostEntries(*current, search->listing)) return DosError();
  }
  const std::vector<Entry>& entries = *search->listing;
  const std::uint8_t excluding = AttrHidden | AttrSystem | AttrVolume | AttrDirectory;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    std::uint8_t attribute = entry.onFat ? entry.fat.attribute
                                         : (entry.directory ? AttrDirectory : 0) |
                                               (entry.host[0] == '.' ? AttrHidden : 0);
    if ((attribute & excluding & ~mask) != 0 || !MatchPattern(pattern, entry.shown)) continue;
    search->order.push_back(i);
  }
  // A volume keeps its entries in its own order, "." and ".." among them; a
  // host directory is sorted, and its subdirectories list themselves and
  // their parents, as on DOS.
  if (volume == nullptr) {
    bool belowRoot = current->shown.size() > 0;
    if (belowRoot && (mask & AttrDirectory) != 0) {
      if (MatchPattern(pattern, ".")) search->order.push_back(entries.size());
      if (MatchPattern(pattern, "..")) search->order.push_back(entries.size() + 1);
    }
    const Search& sorted = *search;
    std::sort(search->order.begin(), search->order.end(), [&sorted](std::size_t a, std::size_t b) {
      return EntryAt(sorted, a).shown < EntryAt(sorted, b).shown;
    });
  }
  if (search->order.empty()) {
    SetError(ErrorNoMoreFiles, "no more files");
    return ErrorNoMoreFiles;
  }
  auto slot = std::find(Searches.begin(), Searches.end(), nullptr);
  if (slot == Searches.end()) slot = Searches.insert(Searches.end(), nullptr);
  *slot = std::move(search);
  record.Search = static_cast<int>(slot - Searches.begin());
  return ReturnNext(record);
}

int FindNext(FindRecord& record) {
  if (record.Search < 0 || static_cast<std::size_t>(record.Search) >= Searches.size() ||
      !Searches[record.Search]) {
    SetError(ErrorNoMoreFiles, "no more files");
    return ErrorNoMoreFiles;
  }
  return ReturnNext(record);
}

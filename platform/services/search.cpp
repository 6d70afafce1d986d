// Directory searches.
//
// A search lists its whole directory when it starts, so that it can return
// the matches in order. Each match is looked at again when it is returned: an
// entry that vanished or changed its kind in between is passed over.
#include <algorithm>
#include <memory>

#include "platform/base/errors.h"
#include "platform/base/names.h"
#include "platform/read_ahead/read_ahead.h"
#include "platform/services/services.h"

using namespace host;

namespace {

// The entries of the directory, and the order in which the matches among
// them are returned. Indices past the listing stand for "." and "..".
struct Search {
  std::shared_ptr<Directory> dir;
  std::uint64_t serial = 0;
  Listing listing;
  std::vector<std::size_t> order;
  std::size_t next = 0;
  // A search for subdirectories looks at nothing but them: the files it
  // passes on are given as the listing knows them.
  bool looksAtFiles = true;
  std::shared_ptr<PreparedDirectory> ahead;  // the workers' looks at the files, if any
  // The workers' looks at the subdirectories, for a search for them.
  std::shared_ptr<const PreparedLooks> looks;
  // Files quarantined by the run this one resumes, shown as they were (sorted).
  std::vector<std::size_t> replayed;

  Search() = default;
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    if (ahead) StopAhead(*ahead);
  }
};

Entry Dot() {
  Entry entry;
  entry.shown = entry.name = ".";
  entry.directory = true;
  entry.attribute = AttrDirectory;
  return entry;
}

const Entry& EntryAt(const Search& search, std::size_t index) {
  static const Entry dot = Dot();
  static const Entry dotDot = [] {
    Entry entry = Dot();
    entry.shown = entry.name = "..";
    return entry;
  }();
  std::size_t size = search.listing->size();
  return index < size ? (*search.listing)[index] : index == size ? dot : dotDot;
}

std::vector<std::unique_ptr<Search>> Searches;

bool PreparedLook(const PreparedLooks& looks, std::size_t index, Entry& now) {
  auto found = std::lower_bound(looks.indices.begin(), looks.indices.end(), index);
  if (found == looks.indices.end() || *found != index) return false;
  now = looks.looks[static_cast<std::size_t>(found - looks.indices.begin())];
  return true;
}

void EndSearch(FindRecord& record) {
  if (record.Search >= 0 && static_cast<std::size_t>(record.Search) < Searches.size()) {
    Searches[record.Search].reset();
  }
  record.Search = -1;
}

int ReturnNext(FindRecord& record) {
  Search& search = *Searches[record.Search];
  while (search.next < search.order.size()) {
    std::size_t index = search.order[search.next++];
    const Entry& listed = EntryAt(search, index);
    // "." and ".." that the services add stand for no entry of the drive.
    if (index >= search.listing->size()) {
      record.Attribute = AttrDirectory;
      record.Size = 0;
      record.Time = record.Date = 0;
      record.Name = listed.shown;
      LastListed.valid = false;
      LastListed.ahead.reset();
      LastListed.lookedAhead = false;
      return 0;
    }
    Entry now;
    bool lookedAhead = false;
    bool replayed = !search.replayed.empty() &&
                    std::binary_search(search.replayed.begin(), search.replayed.end(), index);
    std::shared_ptr<const PreparedEntry> ahead =
        search.ahead ? AheadAt(*search.ahead, search.next - 1) : nullptr;
    if (replayed) ahead = nullptr;
    // Inside a container only the walk's own rewrite changes a file after a
    // worker looked at it: one that shows the data of a file healed (a hard
    // link in a TAR) shows a new size, and what the worker found is past.
    if (ahead && ahead->examined && ahead->there && search.dir->InContainer()) {
      Entry fresh;
      if (!search.dir->Look(listed, fresh) || fresh.size != ahead->now.size) ahead = nullptr;
    }
    // Inside an archive or image the walk looks at each file itself, in its
    // own reading of the container: what it opens is its own entry.
    if (replayed) {
      now = listed;
    } else if (ahead && ahead->examined && !search.dir->InContainer()) {
      if (!ahead->there) continue;
      now = ahead->now;
    } else if (!search.looksAtFiles && !listed.directory) {
      now = listed;
    } else if (search.looks && PreparedLook(*search.looks, index, now)) {
      // A worker looked at this subdirectory when it listed the directory.
      lookedAhead = true;
    } else if (!search.dir->Look(listed, now)) {
      continue;
    }
    LastListed.ahead = ahead && ahead->examined ? ahead : nullptr;
    LastListed.lookedAhead = lookedAhead;
    record.Attribute = now.attribute;
    record.Size = now.size;
    record.Time = now.time;
    record.Date = now.date;
    record.Name = now.shown;
    LastListed.valid = now.shown != "." && now.shown != "..";
    LastListed.serial = search.serial;
    LastListed.entry = std::move(now);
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
  search->dir = current->dir;
  search->looksAtFiles = (mask & AttrDirectory) == 0;
  if (!search->dir->List(search->listing)) return DosError();
  search->listing = TakenOf(current->part, *search->dir, search->listing);
  if (search->looksAtFiles)
    search->listing = WithQuarantined(*current, search->listing, search->replayed);
  search->order = SearchOrder(*search->listing, pattern, mask, current->shown.size() > 0,
                              !CurrentOrderStored());
  StateListed(search->listing, search->order);
  // The files of a search for files are looked at and read ahead by the
  // workers, where the drive is one that is read ahead; a directory with none
  // still has its subdirectories prepared.
  if (search->looksAtFiles && CurrentReadsAhead()) {
    std::string path;
    if (EntersSome() && !GetCurrentDirectory(path)) path.clear();
    search->ahead = TakeAhead(current->ahead, search->dir, search->listing, search->order,
                              current->part, path, pattern, mask);
    // An archive the walk reads alone keeps its place among what is
    // prepared, so that leaving it lets the workers go on past it.
    if (search->ahead || !search->dir->InContainer()) current->ahead = search->ahead;
  }
  if (!search->looksAtFiles && CurrentReadsAhead())
    search->looks = AheadLooksOf(current->ahead, search->listing);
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

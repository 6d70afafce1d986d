// What of each drive the run takes: the listed files, where a list was
// given, and this run's share, where the run is one of several.
//
// Shares are made of directories, so that a share lists only what it
// examines: below the first level of a drive's tree that holds enough
// directories, each directory there belongs, with everything below it, to
// the share that a stable hash of its DOS path names. The few directories
// above that level are listed by every share, and their own files, archives
// and images are shared out one by one, by the same hash. Files added to
// the tree move nothing from one share to another.
#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "platform/services/services.h"
#include "platform/setup/setup.h"

using namespace host;

namespace {

unsigned ShareIndex = 0, ShareCount = 1;
// How many directories a level needs so that its subtrees are shared out:
// a few for each share, so that shares come out of about equal size.
constexpr std::size_t DirectoriesForEachShare = 8;
constexpr std::size_t MostDirectoriesNeeded = 4096;
// The deepest level looked for: a tree with no level that holds enough down
// to it is shared out file by file, as its few directories cost little to
// list in every share, and its files would fall into shares of uneven size.
constexpr unsigned DeepestSharedLevel = 8;

PartPtr ShareRoots[26];

// FNV-1a over the DOS path: the same on every machine and in every run.
bool InShare(const std::string& path) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : path) hash = (hash ^ c) * 1099511628211ull;
  return hash % ShareCount == ShareIndex;
}

std::string ChildPath(const std::string& directory, const std::string& name) {
  return directory.back() == '\\' ? directory + name : directory + "\\" + name;
}

// A directory above the shared level, path its DOS path: levelsAbove levels
// lie between its subdirectories and the shared level.
class SharePart : public Part {
 public:
  SharePart(std::string path, unsigned levelsAbove)
      : path_(std::move(path)), levelsAbove_(levelsAbove) {}

  bool Takes(const Entry& entry, bool container, PartPtr& below) const override {
    std::string child = ChildPath(path_, entry.shown);
    if (!entry.directory || container || levelsAbove_ == 0) {
      below = nullptr;
      return InShare(child);
    }
    below = std::make_shared<SharePart>(std::move(child), levelsAbove_ - 1);
    return true;
  }

 private:
  std::string path_;
  unsigned levelsAbove_;
};

// The subdirectories that the walk enters from dir: its directories that
// open no file, but for those whose names begin with ".".
std::vector<Entry> WalkedSubdirectories(Directory& dir) {
  std::vector<Entry> found;
  Listing listing;
  if (!dir.List(listing)) return found;
  for (const Entry& entry : *listing) {
    if (!entry.directory || entry.shown.empty() || entry.shown[0] == '.' || dir.EntersFile(entry))
      continue;
    if ((entry.attribute & (AttrHidden | AttrSystem | AttrVolume)) != 0) continue;
    found.push_back(entry);
  }
  return found;
}

// The level of the tree below root (1: its subdirectories) whose
// directories are shared out, or 0 where none down to the deepest looked
// for holds enough.
unsigned SharedLevel(const std::shared_ptr<Directory>& root) {
  std::size_t enough = std::min(MostDirectoriesNeeded,
                                DirectoriesForEachShare * static_cast<std::size_t>(ShareCount));
  std::vector<std::shared_ptr<Directory>> level = {root};
  for (unsigned depth = 1; depth <= DeepestSharedLevel && !level.empty(); ++depth) {
    std::vector<std::pair<std::shared_ptr<Directory>, Entry>> below;
    for (const std::shared_ptr<Directory>& dir : level) {
      for (Entry& entry : WalkedSubdirectories(*dir)) below.emplace_back(dir, std::move(entry));
    }
    if (below.size() >= enough) return depth;
    level.clear();
    if (depth == DeepestSharedLevel) break;
    for (const auto& [parent, entry] : below) {
      Entry now;
      if (!parent->Look(entry, now)) continue;
      if (std::unique_ptr<Directory> entered = parent->Enter(now, true))
        level.push_back(std::move(entered));
    }
  }
  return 0;
}

}  // namespace

namespace host {

PartPtr RootPart(int drive) {
  return BothParts(ListedPart(drive), ShareRoots[drive]);
}

void StopShares() {
  for (PartPtr& root : ShareRoots) root.reset();
}

}  // namespace host

bool WalksPart() {
  return Sharded() || host::FileListed();
}

void SetShard(unsigned index, unsigned count) {
  ShareIndex = index;
  ShareCount = count == 0 ? 1 : count;
}

bool Sharded() {
  return ShareCount > 1;
}

int StartShares(const std::string& letters) {
  StopShares();
  if (ShareCount <= 1) return 0;
  for (char letter : letters) {
    int drive = letter - 'A';
    if (drive < 0 || drive >= 26 || ShareRoots[drive]) continue;
    std::shared_ptr<Directory> root = RootDirectoryOf(drive);
    // A drive that is one archive or CD image is examined by every share,
    // as a container is examined whole.
    if (!root || root->InContainer()) continue;
    // Over a list, the files are shared out one by one: finding a level to
    // share would list what the list spares.
    unsigned shared = FileListed() ? 0 : SharedLevel(root);
    unsigned levelsAbove = shared == 0 ? UINT_MAX : shared - 1;
    ShareRoots[drive] = std::make_shared<SharePart>(std::string(1, letter) + ":\\", levelsAbove);
  }
  ApplyParts();
  return 0;
}

bool ShareHolds(const std::string& path) {
  if (ShareCount <= 1) return true;
  Level* current = CurrentLevel();
  // Inside what the share took whole, every problem is its own.
  if (current != nullptr && (current->dir->InContainer() || !current->part)) return true;
  return InShare(path);
}

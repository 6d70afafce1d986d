// Drives and their current directories.
//
// A drive holds a descriptor for every level from its root down to its
// current directory, and reaches each level from the one above it, so no path
// string is ever resolved again while the tree is walked.
#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/host.h"

namespace host {
ListedEntry LastListed;
}  // namespace host

using namespace host;

namespace {

struct Drive {
  bool mapped = false;
  std::unique_ptr<FatVolume> fat;  // a FAT volume, else a host directory
  std::string rootPath;            // as the host resolves it, for finding the working directory
  std::vector<Level> levels;
  // The levels that a move to the root left, and the path they made: the way
  // back to a directory is its own handles, never its shown names parsed again.
  std::vector<Level> left;
  std::string leftPath;
};

Drive Drives[26];
int DefaultDrive = -1;
std::uint64_t Serials = 0;
// Why the default drive's current directory is not the working directory,
// where one of its drives holds it; empty when it is.
std::string WorkingProblem;

int DriveIndex(char letter) {
  char folded = FoldName(std::string_view(&letter, 1))[0];
  return (folded >= 'A' && folded <= 'Z') ? folded - 'A' : -1;
}

bool IdentifyLevel(Level& level) {
  struct stat st {};
  if (::fstat(level.fd.Get(), &st) != 0) {
    SetSystemError(errno);
    return false;
  }
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  level.serial = ++Serials;
  return true;
}

bool OnPath(const std::vector<Level>& path, const Level& level, bool onFat) {
  for (const Level& above : path) {
    bool same =
        onFat ? above.cluster == level.cluster : above.dev == level.dev && above.ino == level.ino;
    if (same) {
      SetError(ErrorNotAllowed, "it is already on the path being walked");
      return true;
    }
  }
  return false;
}

// A subdirectory on a FAT volume is its first cluster.
bool EnterFatLevel(const FatVolume& volume, std::vector<Level>& path, const Entry& entry) {
  Level level;
  level.cluster = entry.fat.cluster;
  if (level.cluster < 2 || level.cluster > volume.clusters + 1) {
    SetError(ErrorDamaged, "the volume is damaged: the directory starts off the volume");
    return false;
  }
  if (OnPath(path, level, true)) return false;
  level.shown = entry.shown;
  level.serial = ++Serials;
  path.push_back(std::move(level));
  return true;
}

// Opens a subdirectory of the last level of path, as a new level below it.
bool EnterLevel(const FatVolume* volume, std::vector<Level>& path, const std::string& name) {
  const Level& parent = path.back();
  Entry entry;
  const ListedEntry* listed = nullptr;
  if (!ResolveName(volume, parent, name, entry, &listed)) return false;
  if (!entry.directory) {
    SetError(ErrorPathNotFound, "it is not a directory");
    return false;
  }
  if (volume != nullptr) return EnterFatLevel(*volume, path, entry);
  if (int error = Fault("opendir"); error != 0) {
    SetSystemError(error);
    return false;
  }
  Level level;
  level.fd.Reset(::openat(parent.fd.Get(), entry.host.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!level.fd.Valid()) {
    struct stat now {};
    if (errno == ENOENT && listed != nullptr) {
      SetError(ErrorFileNotFound, "it has gone since it was listed");
    } else if (errno == ENOTDIR) {
      // A link refused by O_NOFOLLOW shows as "not a directory" here.
      bool link = ::fstatat(parent.fd.Get(), entry.host.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISLNK(now.st_mode);
      SetError(ErrorNotAllowed, link ? "it is a symbolic link" : "it is no longer a directory");
    } else {
      SetSystemError(errno);
    }
    return false;
  }
  if (!IdentifyLevel(level)) return false;
  if (listed != nullptr && (listed->st.st_dev != level.dev || listed->st.st_ino != level.ino)) {
    SetError(ErrorChanged, "it has changed since it was listed");
    return false;
  }
  if (level.dev != path.front().dev) {
    SetError(ErrorNotAllowed, "it is on another file system");
    return false;
  }
  if (OnPath(path, level, false)) return false;
  // Root passes every permission check; others must be able to list it.
  if (::faccessat(level.fd.Get(), ".", R_OK | X_OK, AT_EACCESS) != 0) {
    SetSystemError(errno);
    return false;
  }
  level.shown = entry.shown;
  level.host = entry.host;
  path.push_back(std::move(level));
  return true;
}

// The path that levels make on drive index, as GetCurrentDirectory gives it.
std::string PathOf(int index, const std::vector<Level>& levels) {
  std::string full(1, static_cast<char>('A' + index));
  full += ":\\";
  for (std::size_t i = 1; i < levels.size(); ++i) {
    if (i > 1) full += '\\';
    full += levels[i].shown;
  }
  return full;
}

// A regular file or block device is a disk image: PATH, or PATH@N for its
// partition N where PATH@N itself does not exist.
bool IsImage(const char* path, std::string& image, unsigned& partition) {
  struct stat st {};
  image = path;
  partition = 0;
  if (::stat(path, &st) != 0) {
    std::size_t at = image.rfind('@');
    bool number = at != std::string::npos && at + 2 == image.size() && image[at + 1] >= '1' &&
                  image[at + 1] <= '4';
    if (!number || ::stat(image.substr(0, at).c_str(), &st) != 0) return false;
    partition = static_cast<unsigned>(image[at + 1] - '0');
    image.resize(at);
  }
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

void RaiseDescriptorLimit() {
  // One descriptor per level of the deepest directory.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string WorkingDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

// The part of path below root, if root holds it: "" for root itself.
bool PathBelow(const std::string& root, const std::string& path, std::string& rest) {
  if (path == root) {
    rest.clear();
    return true;
  }
  std::string prefix = (root == "/") ? root : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  rest = path.substr(prefix.size());
  return true;
}

// Moves a drive's current directory to the host directory rest below its root.
bool EnterHostPath(Drive& drive, const std::string& rest) {
  std::vector<Level> path;
  path.push_back(std::move(drive.levels.front()));
  drive.levels.clear();
  bool entered = true;
  std::size_t start = 0;
  while (entered && start < rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    std::string host = rest.substr(start, slash - start);
    start = slash + 1;
    if (host.empty()) continue;
    // The name as the DOS view shows it: the host spelling resolves to itself.
    std::vector<Entry> entries;
    entered = ReadEntries(path.back().fd.Get(), entries);
    std::string shown;
    for (const Entry& entry : entries) {
      if (entry.host == host) shown = entry.shown;
    }
    if (entered && shown.empty()) SetError(ErrorFileNotFound, "it is not part of the drive");
    entered = entered && !shown.empty() && EnterLevel(nullptr, path, shown);
  }
  if (!entered) path.resize(1);
  drive.levels = std::move(path);
  return entered;
}

}  // namespace

namespace host {

Level* CurrentLevel() {
  if (DefaultDrive < 0 || !Drives[DefaultDrive].mapped) {
    SetError(ErrorInvalidDrive, "there is no such drive");
    return nullptr;
  }
  return &Drives[DefaultDrive].levels.back();
}

bool CurrentPathHolds() {
  if (CurrentLevel() == nullptr) return false;
  const std::vector<Level>& levels = Drives[DefaultDrive].levels;
  for (std::size_t i = 1; i < levels.size(); ++i) {
    if (!levels[i].fd.Valid()) continue;  // a FAT volume's directories cannot move
    struct stat st {};
    bool there =
        ::fstatat(levels[i - 1].fd.Get(), levels[i].host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && st.st_dev == levels[i].dev && st.st_ino == levels[i].ino;
    if (!there) {
      SetError(ErrorChanged, "its directory has moved since the walk entered it");
      return false;
    }
  }
  return true;
}

bool SameAsListed(const struct stat& now, const ListedEntry& listed) {
  const struct stat& then = listed.st;
  if (now.st_dev != then.st_dev || now.st_ino != then.st_ino) return false;
  if (S_ISDIR(then.st_mode)) return S_ISDIR(now.st_mode);
  return S_ISREG(now.st_mode) && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

FatVolume* CurrentVolume() {
  return DefaultDrive < 0 ? nullptr : Drives[DefaultDrive].fat.get();
}

bool ReadFatEntries(const FatVolume& volume, const Level& dir, std::vector<Entry>& entries) {
  std::vector<FatEntry> stored;
  if (!ReadDirectory(volume, dir.cluster, stored)) return false;
  entries.clear();
  for (FatEntry& fat : stored) {
    Entry entry;
    entry.host = entry.shown = ShortName(fat.name);
    entry.directory = (fat.attribute & AttrDirectory) != 0;
    entry.onFat = true;
    entry.fat = std::move(fat);
    entries.push_back(std::move(entry));
  }
  return true;
}

bool ResolveName(const FatVolume* volume, const Level& dir, const std::string& name, Entry& entry,
                 const ListedEntry** listed) {
  *listed = nullptr;
  if (LastListed.valid && LastListed.serial == dir.serial && LastListed.shown == name) {
    entry.host = LastListed.host;
    entry.shown = LastListed.shown;
    entry.directory = LastListed.onFat ? (LastListed.fat.attribute & AttrDirectory) != 0
                                       : S_ISDIR(LastListed.st.st_mode);
    entry.onFat = LastListed.onFat;
    entry.fat = LastListed.fat;
    *listed = &LastListed;
    return true;
  }
  std::vector<Entry> entries;
  if (volume != nullptr) {
    if (!ReadFatEntries(*volume, dir, entries)) return false;
    for (Entry& candidate : entries) {
      if ((candidate.fat.attribute & AttrVolume) == 0 && EqualIgnoringCase(candidate.shown, name)) {
        entry = std::move(candidate);
        return true;
      }
    }
    SetError(ErrorFileNotFound, "it does not exist");
    return false;
  }
  if (!ReadEntries(dir.fd.Get(), entries)) return false;
  const Entry* found = nullptr;
  int alike = 0;
  for (const Entry& candidate : entries) {
    if (candidate.host == name) {
      entry = candidate;
      return true;
    }
    if (EqualIgnoringCase(candidate.host, name)) {
      found = &candidate;
      ++alike;
    }
  }
  if (alike != 1) {
    SetError(ErrorFileNotFound, alike == 0 ? "it does not exist" : "the name is ambiguous");
    return false;
  }
  entry = *found;
  return true;
}

}  // namespace host

int GetDrive() {
  return DefaultDrive + 1;
}

void SetDrive(int drive) {
  if (drive >= 1 && drive <= 26 && Drives[drive - 1].mapped) DefaultDrive = drive - 1;
}

bool GetCurrentDirectory(std::string& path) {
  if (CurrentLevel() == nullptr) return false;
  path = PathOf(DefaultDrive, Drives[DefaultDrive].levels);
  return true;
}

bool ChangeDirectory(const std::string& path) {
  Level* current = CurrentLevel();
  if (current == nullptr) return false;
  std::vector<Level>& levels = Drives[DefaultDrive].levels;
  // A name the last search returned here is a subdirectory, whatever it looks like.
  bool listedHere =
      LastListed.valid && LastListed.serial == current->serial && LastListed.shown == path;
  if (!listedHere && path == "\\") {
    Drive& drive = Drives[DefaultDrive];
    if (levels.size() > 1) {
      drive.leftPath = PathOf(DefaultDrive, levels);
      drive.left.assign(std::make_move_iterator(levels.begin() + 1),
                        std::make_move_iterator(levels.end()));
    }
    levels.resize(1);
    return true;
  }
  if (!listedHere && path == "..") {
    if (levels.size() == 1) {
      SetError(ErrorPathNotFound, "the root has no parent");
      return false;
    }
    levels.pop_back();
    return true;
  }
  int index = path.size() >= 3 && path[1] == ':' && path[2] == '\\' ? DriveIndex(path[0]) : -1;
  if (listedHere || index < 0) return EnterLevel(Drives[DefaultDrive].fat.get(), levels, path);

  Drive& drive = Drives[index];
  if (!drive.mapped) {
    SetError(ErrorInvalidDrive, "there is no such drive");
    return false;
  }
  // Back to where a move to the root left: the very directories left.
  if (!drive.left.empty() && path == drive.leftPath) {
    drive.levels.resize(1);
    for (Level& level : drive.left) drive.levels.push_back(std::move(level));
    drive.left.clear();
    drive.leftPath.clear();
    return true;
  }
  // A full path: resolved from that drive's root, one level at a time.
  std::vector<Level> walked;
  walked.push_back(std::move(drive.levels.front()));
  std::vector<Level> kept(std::make_move_iterator(drive.levels.begin() + 1),
                          std::make_move_iterator(drive.levels.end()));
  bool entered = true;
  std::size_t start = 3;
  while (entered && start < path.size()) {
    std::size_t slash = path.find('\\', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start)
      entered = EnterLevel(drive.fat.get(), walked, path.substr(start, slash - start));
    start = slash + 1;
  }
  if (!entered) {
    walked.resize(1);
    for (Level& level : kept) walked.push_back(std::move(level));
  }
  drive.levels = std::move(walked);
  return entered;
}

int MapDrive(char letter, const char* path) {
  int index = DriveIndex(letter);
  if (index < 0) {
    SetError(ErrorInvalidDrive, "a drive is a letter from A to Z");
    return -1;
  }
  Drive& drive = Drives[index];
  if (drive.mapped) {
    SetError(ErrorInvalidDrive,
             std::string("drive ") + static_cast<char>('A' + index) + ": is mapped twice");
    return -1;
  }
  Level root;
  std::string image;
  unsigned partition = 0;
  if (IsImage(path, image, partition)) {
    // Two drives over one image would each keep their own copy of its FAT.
    struct stat st {};
    for (int other = 0; other < 26 && ::stat(image.c_str(), &st) == 0; ++other) {
      const FatVolume* mapped = Drives[other].fat.get();
      if (mapped != nullptr && mapped->device == st.st_dev && mapped->inode == st.st_ino) {
        SetError(ErrorAccessDenied, std::string("the image is drive ") +
                                        static_cast<char>('A' + other) +
                                        ": already; map one partition of it at a time");
        return -1;
      }
    }
    auto volume = std::make_unique<FatVolume>();
    if (!OpenVolume(image, partition, *volume)) return -1;
    root.cluster = volume->rootCluster;
    root.serial = ++Serials;
    drive.fat = std::move(volume);
    drive.rootPath.clear();
    drive.levels.clear();
    drive.levels.push_back(std::move(root));
    drive.mapped = true;
    return 0;
  }
  root.fd.Reset(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A root that this user may not read is still a drive; the walk reports
  // that it cannot be read and goes on with the rest.
  if (!root.fd.Valid() && errno == EACCES)
    root.fd.Reset(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd.Valid()) {
    SetSystemError(errno);
    return -1;
  }
  if (!IdentifyLevel(root)) return -1;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
  drive.rootPath = real ? real.get() : "";
  drive.levels.clear();
  drive.levels.push_back(std::move(root));
  drive.mapped = true;
  return 0;
}

int StartDrives() {
  RaiseDescriptorLimit();
  StartSignals();
  WorkingProblem.clear();
  if (!Drives['C' - 'A'].mapped && MapDrive('C', ".") != 0) return -1;
  // The default drive is the one whose root holds the working directory, the
  // deepest such root if several do.
  std::string cwd = WorkingDirectory();
  int best = -1;
  std::string bestRest;
  for (int i = 0; i < 26; ++i) {
    std::string rest;
    if (!Drives[i].mapped || Drives[i].rootPath.empty() ||
        !PathBelow(Drives[i].rootPath, cwd, rest))
      continue;
    if (best < 0 || Drives[i].rootPath.size() > Drives[best].rootPath.size()) {
      best = i;
      bestRest = rest;
    }
  }
  if (best < 0) {
    DefaultDrive = 'C' - 'A';
    return 0;
  }
  DefaultDrive = best;
  // A working directory that cannot be reached from the root as a walk would
  // leaves the drive at its root, and the run is told why.
  if (!EnterHostPath(Drives[best], bestRest)) WorkingProblem = DosErrorText();
  return 0;
}

bool WorkingDirectoryReached(std::string& why) {
  why = WorkingProblem;
  return WorkingProblem.empty();
}

void StopDrives() {
  StopSearches();
  StopFiles();
  for (Drive& drive : Drives) drive = Drive();
  DefaultDrive = -1;
  LastListed = ListedEntry();
}

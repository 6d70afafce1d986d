// Drives and their current directories.
//
// A drive holds every level from its root down to its current directory,
// each entered from the one above it, so no path string is ever resolved
// again while the tree is walked.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/fd.h"
#include "platform/base/names.h"
#include "platform/base/progress.h"
#include "platform/base/run_mode.h"
#include "platform/containers/kinds.h"
#include "platform/host/backup.h"
#include "platform/read_ahead/read_ahead.h"
#include "platform/services/services.h"
#include "platform/setup/setup.h"

using namespace host;

namespace {

struct MappedDrive {
  std::unique_ptr<Drive> kind;  // null while the letter is not mapped
  std::vector<Level> levels;
  // The levels that a move to the root left, and the path they made: the way
  // back to a directory is its own levels, never its shown names parsed again.
  std::vector<Level> left;
  std::string leftPath;
};

MappedDrive Drives[26];
int DefaultDrive = -1;
std::uint64_t Serials = 0;
// Why the default drive's current directory is not the working directory,
// where one of its drives holds it; empty when it is.
std::string WorkingProblem;

int DriveIndex(char letter) {
  char folded = FoldName(std::string_view(&letter, 1))[0];
  return (folded >= 'A' && folded <= 'Z') ? folded - 'A' : -1;
}

bool OnPath(const std::vector<Level>& path, const Directory& dir) {
  for (const Level& above : path) {
    if (above.dir->SameAs(dir)) {
      SetError(ErrorNotAllowed, "it is already on the path being walked");
      return true;
    }
  }
  return false;
}

// Enters a subdirectory of the last level of path, as a new level below it.
bool EnterLevel(std::vector<Level>& path, const std::string& name) {
  const Level& parent = path.back();
  Entry entry;
  bool listed = false;
  if (!ResolveName(parent, name, entry, listed)) return false;
  if (!entry.directory) {
    SetError(ErrorPathNotFound, "it is not a directory");
    return false;
  }
  // An archive or image the walk always enters itself, from a look of now;
  // what the workers read of it serves where it is the file they read.
  bool container = parent.dir->EntersFile(entry);
  if (container && listed && LastListed.lookedAhead) {
    Entry now;
    if (parent.dir->Look(entry, now)) entry = std::move(now);
  }
  // The directory as a worker entered and listed it ahead of the walk, where
  // it is the one the search's look names or the one the walk enters.
  std::shared_ptr<PreparedDirectory> ahead = AheadEnter(parent.ahead, entry);
  // A container the state file knows as it is now is shown as it was seen.
  std::shared_ptr<Directory> dir = container && listed && !parent.dir->InContainer()
                                       ? RememberedContainer(parent, entry)
                                       : nullptr;
  if (dir) {
    NoteEntered(container);
    PartPtr part = PartBelow(parent.part, entry, container);
    path.push_back(Level{std::move(dir), entry.shown, entry.name, ++Serials, std::move(ahead),
                         std::move(part)});
    return true;
  }
  if (listed && !container) dir = AheadDirectory(ahead, entry);
  // Still where its name leads: a directory moved away after the worker
  // entered it is entered again, from a look of now, as without workers.
  if (dir && !dir->StillIn(*parent.dir)) dir.reset();
  if (!dir && listed && LastListed.lookedAhead && !container) {
    Entry now;
    if (parent.dir->Look(entry, now)) entry = std::move(now);
  }
  if (!dir) {
    // An archive that a worker has read from the very file the walk enters
    // is taken from what it read, on the walk's own handle.
    std::shared_ptr<Directory> read = container && listed ? AheadContainer(ahead) : nullptr;
    dir = read ? parent.dir->EnterAsPrepared(entry, *read) : parent.dir->Enter(entry, listed);
    if (!dir) return false;
    if (std::shared_ptr<Directory> prepared = AheadDirectory(ahead, *dir))
      dir = std::move(prepared);
  }
  if (OnPath(path, *dir)) return false;
  NoteEntered(container);
  PartPtr part = PartBelow(parent.part, entry, container);
  path.push_back(
      Level{std::move(dir), entry.shown, entry.name, ++Serials, std::move(ahead), std::move(part)});
  StateEntered(path[path.size() - 2], path.back(), path.size() - 1, container);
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
bool EnterHostPath(MappedDrive& drive, const std::string& rest) {
  std::vector<Level> path;
  path.push_back(std::move(drive.levels.front()));
  drive.levels.clear();
  bool entered = true;
  std::size_t start = 0;
  while (entered && start < rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    std::string name = rest.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    // The name as the DOS view shows it: the host spelling resolves to itself.
    Listing entries;
    entered = path.back().dir->List(entries);
    std::string shown;
    for (std::size_t i = 0; entered && i < entries->size(); ++i) {
      if ((*entries)[i].name == name) shown = (*entries)[i].shown;
    }
    if (entered && shown.empty()) SetError(ErrorFileNotFound, "it is not part of the drive");
    entered = entered && !shown.empty() && EnterLevel(path, shown);
  }
  if (!entered) path.resize(1);
  drive.levels = std::move(path);
  return entered;
}

}  // namespace

namespace host {

Level* CurrentLevel() {
  if (DefaultDrive < 0 || !Drives[DefaultDrive].kind) {
    SetError(ErrorInvalidDrive, "there is no such drive");
    return nullptr;
  }
  return &Drives[DefaultDrive].levels.back();
}

bool CurrentReadsAhead() {
  return DefaultDrive >= 0 && Drives[DefaultDrive].kind && Drives[DefaultDrive].kind->ReadsAhead();
}

bool CurrentOrderStored() {
  return DefaultDrive >= 0 && Drives[DefaultDrive].kind &&
         (Drives[DefaultDrive].kind->StoredOrder() ||
          Drives[DefaultDrive].levels.back().dir->InContainer());
}

void CurrentNames(char& letter, std::vector<std::string>& names) {
  letter = static_cast<char>('A' + DefaultDrive);
  names.clear();
  const std::vector<Level>& levels = Drives[DefaultDrive].levels;
  for (std::size_t i = 1; i < levels.size(); ++i) names.push_back(levels[i].name);
}

bool CurrentPathHolds() {
  if (CurrentLevel() == nullptr) return false;
  return PlacesHold(DefaultDrive, Drives[DefaultDrive].levels);
}

}  // namespace host

int GetDrive() {
  return DefaultDrive + 1;
}

void SetDrive(int drive) {
  if (drive >= 1 && drive <= 26 && Drives[drive - 1].kind) DefaultDrive = drive - 1;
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
  bool listedHere = ListedIn(*current, path);
  if (!listedHere && path == "\\") {
    MappedDrive& drive = Drives[DefaultDrive];
    if (levels.size() > 1) {
      drive.leftPath = PathOf(DefaultDrive, levels);
      drive.left.assign(std::make_move_iterator(levels.begin() + 1),
                        std::make_move_iterator(levels.end()));
    }
    levels.resize(1);
    StateDropped();
    return true;
  }
  if (!listedHere && path == "..") return LeaveDirectory() >= 0;
  int index = path.size() >= 3 && path[1] == ':' && path[2] == '\\' ? DriveIndex(path[0]) : -1;
  if (listedHere || index < 0) return EnterLevel(levels, path);

  MappedDrive& drive = Drives[index];
  if (!drive.kind) {
    SetError(ErrorInvalidDrive, "there is no such drive");
    return false;
  }
  StateDropped();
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
    if (slash > start) entered = EnterLevel(walked, path.substr(start, slash - start));
    start = slash + 1;
  }
  if (!entered) {
    walked.resize(1);
    for (Level& level : kept) walked.push_back(std::move(level));
  }
  drive.levels = std::move(walked);
  return entered;
}

const char* MadeOverFormat() {
  Level* current = CurrentLevel();
  return current == nullptr ? nullptr : current->dir->MadeOverFormat();
}

const char* CurrentDirectoryKind() {
  Level* current = CurrentLevel();
  return current == nullptr ? nullptr : current->dir->KindName();
}

int LeaveDirectory() {
  if (CurrentLevel() == nullptr) return -1;
  std::vector<Level>& levels = Drives[DefaultDrive].levels;
  if (levels.size() == 1) {
    SetError(ErrorPathNotFound, "the root has no parent");
    return -1;
  }
  // What the visit held is written whole before a signal ends the run.
  bool kept = true;
  if (levels.back().dir->HoldsWrites()) {
    HoldSignals();
    kept = levels.back().dir->Leave();
    ReleaseSignals();
  }
  StateLeaving(levels.size() - 1, kept);
  if (kept) {
    AheadLeave(levels.back().ahead);
    levels.pop_back();
    return 0;
  }
  auto code = static_cast<DosErrorCode>(DosError());
  std::string why = DosErrorText();
  AheadLeave(levels.back().ahead);
  levels.pop_back();
  SetError(code, std::move(why));
  return 1;
}

bool ChangesHeld() {
  if (CurrentLevel() == nullptr) return false;
  for (const Level& level : Drives[DefaultDrive].levels)
    if (level.dir->HoldsWrites()) return true;
  return false;
}

bool HostPathOf(const char* name, std::string& host, std::string& inside) {
  Level* current = CurrentLevel();
  if (current == nullptr) return false;
  const MappedDrive& drive = Drives[DefaultDrive];
  Entry entry;
  bool listed = false;
  // The levels down to the first archive are the host's (or the image's);
  // the rest, and the name, lie inside that archive.
  std::string below, within;
  bool inArchive = false;
  for (std::size_t i = 1; i < drive.levels.size(); ++i) {
    std::string& part = inArchive ? within : below;
    part += '/';
    part += drive.levels[i].name;
    inArchive = inArchive || drive.levels[i].dir->InContainer();
  }
  std::string& last = inArchive ? within : below;
  last += '/';
  last += ResolveName(*current, name, entry, listed) ? entry.name : std::string(name);
  std::string container = drive.kind->Container();
  if (container.empty()) {
    std::string root = drive.kind->HostRoot();
    host = (root == "/" ? std::string() : root) + below;
    inside = within;
  } else {
    host = container;
    inside = below + within;
  }
  return true;
}

namespace {

// Where path is, or would be once made: its directory resolved, and its
// last name too where that is a link. A link that leads nowhere is refused:
// what it would make lies where nothing here has looked.
bool Resolved(const char* path, std::string& real) {
  std::string given = path;
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  std::size_t slash = given.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
  std::string last = slash == std::string::npos ? given : given.substr(slash + 1);
  std::unique_ptr<char, decltype(&std::free)> above(::realpath(parent.c_str(), nullptr),
                                                    &std::free);
  if (!above) {
    SetSystemError(errno);
    return false;
  }
  real = std::string(above.get()) == "/" ? "/" + last : above.get() + ("/" + last);
  struct stat st {};
  if (::lstat(real.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> target(::realpath(real.c_str(), nullptr),
                                                       &std::free);
    if (!target) {
      SetError(ErrorNotAllowed, "it is a link that leads nowhere");
      return false;
    }
    real = target.get();
  }
  return true;
}

// The roots of the drives named by letters that are host directories, by
// device and inode.
bool RootsOf(const std::string& letters, std::vector<Place>& roots) {
  for (char letter : letters) {
    int i = DriveIndex(letter);
    std::string root = i >= 0 && Drives[i].kind ? Drives[i].kind->HostRoot() : std::string();
    if (root.empty()) continue;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      SetSystemError(errno);
      return false;
    }
    roots.push_back(Place{st.st_dev, st.st_ino, static_cast<char>('A' + i)});
  }
  return true;
}

// False, with the error set, where the directory dir lies inside one of
// roots, whatever way leads there.
bool OutsideRoots(int dir, const std::vector<Place>& roots, const char* what) {
  int holder = DriveHolding(dir, roots);
  if (holder > 0)
    SetError(ErrorNotAllowed,
             std::string(what) + " inside drive " + static_cast<char>(holder) + ":");
  return holder == 0;
}

// Where the resolved path real lies in its file system, as the mount table
// tells: the file system's device, and the path below its own root (a bind
// mount of a subdirectory shows which). False where the table does not tell.
bool FileSystemPath(const std::string& real, dev_t& device, std::string& inside) {
  struct stat st {};
  std::ifstream table("/proc/self/mountinfo");
  if (::stat(real.c_str(), &st) != 0 || !table) return false;
  // A field's spaces, tabs, newlines and backslashes come as \ooo.
  auto unescape = [](const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto octal = [&](std::size_t k) {
        return k < text.size() && text[k] >= '0' && text[k] <= '7';
      };
      if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        plain += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                   (text[i + 3] - '0'));
        i += 3;
      } else {
        plain += text[i];
      }
    }
    return plain;
  };
  std::size_t best = 0;
  bool found = false;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
    root = unescape(root);
    point = unescape(point);
    std::string rest;
    if (!PathBelow(point, real, rest)) continue;
    // The deepest mount point holds the path; of mounts on one point, the last.
    if (found && point.size() < best) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) continue;
    best = point.size();
    found = true;
    device = makedev(major, minor);
    inside = root == "/" ? "/" + rest : rest.empty() ? root : root + "/" + rest;
  }
  return found && device == st.st_dev;
}

// Whether the resolved path inner lies at or below outer in one file system,
// whatever mounts lead to either.
bool MountedBelow(const std::string& inner, const std::string& outer) {
  dev_t innerDevice = 0, outerDevice = 0;
  std::string innerPath, outerPath, rest;
  return FileSystemPath(inner, innerDevice, innerPath) &&
         FileSystemPath(outer, outerDevice, outerPath) && innerDevice == outerDevice &&
         PathBelow(outerPath, innerPath, rest);
}

// False, with the error set, where the resolved path real lies inside the
// root of one of roots by the mount table.
bool OutsideMountedRoots(const std::string& real, const std::vector<Place>& roots,
                         const char* what) {
  for (const Place& root : roots) {
    if (MountedBelow(real, Drives[DriveIndex(root.letter)].kind->HostRoot())) {
      SetError(ErrorNotAllowed, std::string(what) + " inside drive " + root.letter + ":");
      return false;
    }
  }
  return true;
}

// The directory that the resolved path's last name is in.
std::string ParentPath(const std::string& real) {
  std::size_t slash = real.rfind('/');
  return slash == 0 ? "/" : real.substr(0, slash);
}

// That directory, for a look by descriptor.
Fd ParentOf(const std::string& real) {
  Fd dir(::open(ParentPath(real).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) SetSystemError(errno);
  return dir;
}

}  // namespace

int SetBackupDirectory(const char* path, const std::string& letters) {
  // Where it is, or would be once made: a directory that is refused is
  // never made, least of all inside a drive.
  std::string real;
  std::vector<Place> roots;
  if (!Resolved(path, real) || !RootsOf(letters, roots)) return -1;
  // A backup inside a drive would become part of the walk, and change it.
  // Device and inode tell, whatever path (a bind mount, a link) leads there.
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) {
    Fd parent = ParentOf(real);
    if (!parent.Valid() || !OutsideRoots(parent.Get(), roots, "it lies") ||
        !OutsideMountedRoots(ParentPath(real), roots, "it lies"))
      return -1;
    if (::mkdir(real.c_str(), 0700) != 0 && errno != EEXIST) {
      SetSystemError(errno);
      return -1;
    }
  }
  Fd dir(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid() || ::fstat(dir.Get(), &st) != 0) {
    SetSystemError(errno);
    return -1;
  }
  if (!OutsideRoots(dir.Get(), roots, "it lies") || !OutsideMountedRoots(real, roots, "it lies"))
    return -1;
  // Nor may a drive lie inside it: DIR/C would then be that drive, or in it.
  for (const Place& root : roots) {
    std::string rootPath = Drives[DriveIndex(root.letter)].kind->HostRoot();
    Fd walked(::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!walked.Valid()) {
      SetSystemError(errno);
      return -1;
    }
    int holder = DriveHolding(walked.Get(), {Place{st.st_dev, st.st_ino, root.letter}});
    if (holder < 0) return -1;
    if (holder > 0 || MountedBelow(rootPath, real)) {
      SetError(ErrorNotAllowed, std::string("drive ") + root.letter + ": lies inside it");
      return -1;
    }
  }
  // Nor may DIR/C be a drive, or lie inside one (something mounted there).
  for (const Place& root : roots) {
    std::string letter(1, root.letter);
    Fd below(::openat(dir.Get(), letter.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.Valid() &&
        !OutsideRoots(below.Get(), roots, ("its directory " + letter + " lies").c_str()))
      return -1;
  }
  return StartBackups(dir.Get(), real, roots) ? 0 : -1;
}

int CheckLogPlace(const char* path, const std::string& letters) {
  std::string real;
  std::vector<Place> roots;
  if (std::string(path) == "-") {
    // Standard error, where it is a file: the file it is open on, as far as
    // the kernel still names it.
    struct stat st {};
    std::unique_ptr<char, decltype(&std::free)> named(::realpath("/proc/self/fd/2", nullptr),
                                                      &std::free);
    if (::fstat(2, &st) != 0 || !S_ISREG(st.st_mode) || !named) return 0;
    real = named.get();
  } else if (!Resolved(path, real)) {
    return -1;
  }
  if (!RootsOf(letters, roots)) return -1;
  // A log inside a drive would be walked as one of its files, and changed.
  Fd parent = ParentOf(real);
  if (!parent.Valid() || !OutsideRoots(parent.Get(), roots, "it lies") ||
      !OutsideMountedRoots(ParentPath(real), roots, "it lies"))
    return -1;
  // Nor may it be the image a drive is: the log would replace the volume.
  struct stat log {};
  if (::stat(real.c_str(), &log) != 0) return 0;
  for (int i = 0; i < 26; ++i) {
    std::string image = Drives[i].kind ? Drives[i].kind->Container() : std::string();
    struct stat st {};
    if (!image.empty() && ::stat(image.c_str(), &st) == 0 && st.st_dev == log.st_dev &&
        st.st_ino == log.st_ino) {
      SetError(ErrorNotAllowed,
               std::string("it is the disk image of drive ") + static_cast<char>('A' + i) + ":");
      return -1;
    }
  }
  return 0;
}

int MapDrive(char letter, const char* path) {
  int index = DriveIndex(letter);
  if (index < 0) {
    SetError(ErrorInvalidDrive, "a drive is a letter from A to Z");
    return -1;
  }
  MappedDrive& drive = Drives[index];
  if (drive.kind) {
    SetError(ErrorInvalidDrive,
             std::string("drive ") + static_cast<char>('A' + index) + ": is mapped twice");
    return -1;
  }
  std::unique_ptr<Drive> kind = OpenDrive(static_cast<char>('A' + index), path, ReportingOnly());
  if (!kind) return -1;
  std::shared_ptr<Directory> root = kind->Root();
  drive.levels.clear();
  drive.levels.push_back(
      Level{std::move(root), std::string(), std::string(), ++Serials, nullptr, RootPart(index)});
  drive.kind = std::move(kind);
  return 0;
}

bool DriveMapped(char letter) {
  int index = DriveIndex(letter);
  return index >= 0 && Drives[index].kind != nullptr;
}

HostPathKind LookAtHostPath(const char* path) {
  struct stat look;
  if (::stat(path, &look) != 0) return HostNothing;
  return S_ISDIR(look.st_mode) ? HostDirectory : HostFile;
}

int host::ChooseDefaultDrive() {
  WorkingProblem.clear();
  if (!Drives['C' - 'A'].kind && MapDrive('C', ".") != 0) return -1;
  // The default drive is the one whose root holds the working directory, the
  // deepest such root if several do.
  std::string cwd = WorkingDirectory();
  int best = -1;
  std::size_t bestLength = 0;
  std::string bestRest;
  for (int i = 0; i < 26; ++i) {
    std::string rest;
    std::string root = Drives[i].kind ? Drives[i].kind->HostRoot() : std::string();
    if (root.empty() || !PathBelow(root, cwd, rest)) continue;
    if (best < 0 || root.size() > bestLength) {
      best = i;
      bestLength = root.size();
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

void host::ApplyParts() {
  for (int i = 0; i < 26; ++i) {
    MappedDrive& drive = Drives[i];
    if (!drive.kind || drive.levels.empty()) continue;
    drive.levels.front().part = RootPart(i);
    auto below = [](const Level& parent, Level& level) {
      Entry entry;
      entry.shown = level.shown;
      entry.name = level.name;
      entry.directory = true;
      bool container = level.dir->InContainer() && !parent.dir->InContainer();
      level.part = PartBelow(parent.part, entry, container);
    };
    for (std::size_t k = 1; k < drive.levels.size(); ++k)
      below(drive.levels[k - 1], drive.levels[k]);
    for (std::size_t k = 0; k < drive.left.size(); ++k)
      below(k == 0 ? drive.levels.front() : drive.left[k - 1], drive.left[k]);
  }
}

std::shared_ptr<Directory> host::RootDirectoryOf(int drive) {
  if (drive < 0 || drive >= 26 || !Drives[drive].kind || Drives[drive].levels.empty())
    return nullptr;
  return Drives[drive].levels.front().dir;
}

std::string host::HostRootOf(int drive) {
  if (drive < 0 || drive >= 26 || !Drives[drive].kind) return std::string();
  return Drives[drive].kind->HostRoot();
}

void host::UnmapDrives() {
  // The directories go before the drive that they are part of.
  for (MappedDrive& drive : Drives) {
    drive.left.clear();
    drive.levels.clear();
    drive.leftPath.clear();
    drive.kind.reset();
  }
  DefaultDrive = -1;
}

// Backups of files before a remedy changes them, in a host directory of
// their own, outside every drive.
#include "platform/host/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/fd.h"
#include "platform/drive/copy.h"
#include "platform/drive/drive.h"

namespace host {

namespace {

Fd Root;
std::string RootPath;
// The roots of the drives that the run walks: no backup may go below one.
std::vector<Place> Roots;

// One name of a backup's path as a single, plain name of the directory it
// is made in: a kind's name may be a whole path (an archive member's that
// would lead out of the archive), or "." or "..", and none of them may lead
// anywhere but one level down.
std::string SafeName(const std::string& name) {
  if (name.empty()) return "_";
  if (name == "." || name == "..") return "_" + name;
  std::string safe = name;
  for (char& c : safe) {
    if (c == '/' || c == 0) c = '_';
  }
  return safe;
}

// Opens the directory name below dir, making it first if need be, without
// following a link.
Fd EnterMaking(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
    SetSystemError(errno);
    return Fd();
  }
  Fd entered(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!entered.Valid()) SetSystemError(errno);
  return entered;
}

bool CopyInto(int out, File& file) {
  std::int64_t length = file.Length();
  if (length < 0) return false;
  off_t at = 0;
  return CopyOut(file, static_cast<std::uint64_t>(length),
                 [&](const char* bytes, std::size_t count) {
                   for (std::size_t done = 0; done < count;) {
                     ssize_t put = ::pwrite(out, bytes + done, count - done, at);
                     if (put < 0 && errno == EINTR) continue;
                     if (put < 0) {
                       SetSystemError(errno);
                       return false;
                     }
                     done += static_cast<std::size_t>(put);
                     at += put;
                   }
                   return true;
                 });
}

}  // namespace

int DriveHolding(int dir, const std::vector<Place>& roots) {
  if (roots.empty()) return 0;
  Fd at(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  int error = at.Valid() ? ELOOP : errno;
  // Each step goes one level up; a tree is never deeper than this.
  for (int steps = 0; at.Valid() && steps < (1 << 20); ++steps) {
    struct stat here {};
    if (::fstat(at.Get(), &here) != 0) {
      error = errno;
      break;
    }
    for (const Place& root : roots) {
      if (root.device == here.st_dev && root.inode == here.st_ino) return root.letter;
    }
    // ".." leaves a mount for the directory it is mounted on, so a bind
    // mount of a drive is seen as the drive's root on the way up.
    Fd up(::openat(at.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!up.Valid() || ::fstat(up.Get(), &above) != 0) {
      error = errno;
      break;
    }
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return 0;
    at = std::move(up);
  }
  SetSystemError(error);
  return -1;
}

bool StartBackups(int dir, const std::string& path, const std::vector<Place>& roots) {
  Root.Reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!Root.Valid()) {
    SetSystemError(errno);
    return false;
  }
  RootPath = path;
  Roots = roots;
  return true;
}

bool WriteBackup(char letter, const std::vector<std::string>& names, const std::string& name,
                 File& file, std::string& where) {
  if (!Root.Valid()) {
    SetError(ErrorSystem, "there is no backup directory");
    return false;
  }
  if (int error = Fault("backup"); error != 0) {
    SetSystemError(error);
    return false;
  }
  // Made level by level below the directory held, never through a path.
  std::vector<std::string> path = {std::string(1, letter)};
  for (const std::string& part : names) path.push_back(SafeName(part));
  // Whatever is mounted where, no directory on the way is part of a drive
  // the run walks: a backup there would be walked, and backed up, in turn.
  // The backup directory is outside every drive; below it, a level that is
  // a drive's root (a mount of it) is found before anything is made in it.
  auto refuse = [](int holder) {
    if (holder > 0)
      SetError(ErrorNotAllowed,
               std::string("its directory lies inside drive ") + static_cast<char>(holder) + ":");
    return false;
  };
  if (int holder = DriveHolding(Root.Get(), Roots); holder != 0) return refuse(holder);
  Fd dir(::fcntl(Root.Get(), F_DUPFD_CLOEXEC, 0));
  where = RootPath;
  for (const std::string& part : path) {
    dir = EnterMaking(dir.Get(), part);
    if (!dir.Valid()) return false;
    where += "/" + part;
    struct stat here {};
    if (::fstat(dir.Get(), &here) != 0) {
      SetSystemError(errno);
      return false;
    }
    for (const Place& root : Roots) {
      if (root.device == here.st_dev && root.inode == here.st_ino) return refuse(root.letter);
    }
  }
  // An earlier backup of the same file is never replaced: this one takes
  // the first free name of NAME, NAME.1, NAME.2, ...
  Fd out;
  std::string chosen;
  std::string safe = SafeName(name);
  for (unsigned number = 0; !out.Valid(); ++number) {
    chosen = number == 0 ? safe : safe + "." + std::to_string(number);
    out.Reset(::openat(dir.Get(), chosen.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.Valid() && (errno != EEXIST || number >= 9999)) {
      SetSystemError(errno);
      return false;
    }
  }
  where += "/" + chosen;
  Stamp stamp;
  bool done = CopyInto(out.Get(), file) && file.StampOf(stamp);
  if (done && (::fchmod(out.Get(), stamp.mode) != 0 || ::fdatasync(out.Get()) != 0)) {
    SetSystemError(errno);
    done = false;
  }
  struct timespec times[2] = {stamp.accessed, stamp.modified};
  if (done && ::futimens(out.Get(), times) != 0) {
    SetSystemError(errno);
    done = false;
  }
  // The new name in its directory is on the disk too.
  if (done && ::fsync(dir.Get()) != 0) {
    SetSystemError(errno);
    done = false;
  }
  if (!done) {
    // A backup that is not whole is no backup.
    ::unlinkat(dir.Get(), chosen.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace host

// Backups of files before a remedy changes them, in a host directory of
// their own, outside every drive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/drive.h"
#include "platform/fd.h"
#include "platform/host.h"

namespace host {

namespace {

Fd Root;
std::string RootPath;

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
  std::vector<char> buffer(1 << 16);
  std::int64_t length = file.Length();
  if (length < 0) return false;
  for (std::int64_t at = 0; at < length;) {
    unsigned part = static_cast<unsigned>(std::min<std::int64_t>(length - at, buffer.size()));
    int got = file.Read(at, buffer.data(), part);
    if (got < 0) return false;
    if (got == 0) {
      SetError(ErrorChanged, "the file grew shorter while it was copied");
      return false;
    }
    for (int done = 0; done < got;) {
      ssize_t put = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(got - done),
                             static_cast<off_t>(at + done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        SetSystemError(errno);
        return false;
      }
      done += static_cast<int>(put);
    }
    at += got;
  }
  return true;
}

}  // namespace

bool StartBackups(const std::string& path) {
  Root.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!Root.Valid()) {
    SetSystemError(errno);
    return false;
  }
  RootPath = path;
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
  std::vector<std::string> path = {std::string(1, letter)};
  path.insert(path.end(), names.begin(), names.end());
  Fd dir(::fcntl(Root.Get(), F_DUPFD_CLOEXEC, 0));
  where = RootPath;
  for (const std::string& part : path) {
    dir = EnterMaking(dir.Get(), part);
    if (!dir.Valid()) return false;
    where += "/" + part;
  }
  // An earlier backup of the same file is never replaced: this one takes
  // the first free name of NAME, NAME.1, NAME.2, ...
  Fd out;
  std::string chosen;
  for (unsigned number = 0; !out.Valid(); ++number) {
    chosen = number == 0 ? name : name + "." + std::to_string(number);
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

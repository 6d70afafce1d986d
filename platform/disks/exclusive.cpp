// Exclusive use of a host image: its locks, and the mounts and loop devices
// that may serve it.
#include "platform/disks/exclusive.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/fd.h"
#include "platform/disks/image_file.h"

namespace host::disks {

namespace {

// The mounts of this system (source, type, mount point).
struct Mount {
  std::string source, type, point;
};

std::vector<Mount> Mounts() {
  std::vector<Mount> mounts;
  std::FILE* file = std::fopen("/proc/self/mountinfo", "re");
  if (file == nullptr) return mounts;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, file) > 0) {
    std::string text = line;
    std::size_t dash = text.find(" - ");
    std::size_t pointStart = 0;
    for (int field = 0; field < 4 && pointStart != std::string::npos; ++field)
      pointStart = text.find(' ', pointStart + 1);
    if (dash == std::string::npos || pointStart == std::string::npos) continue;
    Mount mount;
    mount.point = text.substr(pointStart + 1, text.find(' ', pointStart + 1) - pointStart - 1);
    std::size_t typeEnd = text.find(' ', dash + 3);
    mount.type = text.substr(dash + 3, typeEnd - dash - 3);
    std::size_t sourceEnd = text.find(' ', typeEnd + 1);
    mount.source = text.substr(typeEnd + 1, sourceEnd - typeEnd - 1);
    mounts.push_back(std::move(mount));
  }
  std::free(line);
  std::fclose(file);
  return mounts;
}

std::string FirstLine(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::string();
  char buffer[4096] = {};
  bool read = std::fgets(buffer, sizeof buffer, file) != nullptr;
  std::fclose(file);
  std::string line = read ? buffer : "";
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Another way into the image than this run: a mount of the image itself (a
// FUSE file system) or a loop device over it that is mounted or held.
// Returns why, or empty.
std::string ServedElsewhere(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::string();
  std::vector<Mount> mounts = Mounts();
  for (const Mount& mount : mounts) {
    if (mount.source == real.get()) return "it is mounted (" + mount.type + ")";
  }
  DIR* block = ::opendir("/sys/block");
  if (block == nullptr) return std::string();
  std::string why;
  while (const dirent* d = ::readdir(block)) {
    std::string name = d->d_name;
    if (name.compare(0, 4, "loop") != 0) continue;
    if (FirstLine("/sys/block/" + name + "/loop/backing_file") != real.get()) continue;
    std::string device = "/dev/" + name;
    for (const Mount& mount : mounts) {
      if (mount.source == device) why = "its loop device " + device + " is mounted";
    }
    if (!why.empty()) break;
    // The kernel refuses O_EXCL while the device is mounted or held so.
    Fd probe(::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    if (!probe.Valid()) {
      why = errno == EBUSY ? "its loop device " + device + " is in use"
                           : "a loop device (" + device + ") is set up on it";
      break;
    }
  }
  ::closedir(block);
  return why;
}

}  // namespace

bool OpenHostImage(const std::string& path, bool reportOnly, OpenedHostImage& image) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    SetSystemError(errno);
    return false;
  }
  bool device = S_ISBLK(st.st_mode);
  image.device = device;
  // O_EXCL on a block device: the kernel refuses it while it is mounted.
  int exclusive = device && !reportOnly ? O_EXCL : 0;
  // As for a host file, an image that its owner may not write is not
  // written, even by root.
  bool mayWrite = !reportOnly && (device || (st.st_mode & S_IWUSR) != 0);
  image.readOnly = reportOnly ? "the run only reports"
                   : mayWrite ? "the image is open for reading only"
                              : "the image is read-only";
  Fd fd;
  if (mayWrite) fd.Reset(::open(path.c_str(), O_RDWR | exclusive | O_CLOEXEC));
  image.writable = fd.Valid();
  if (!fd.Valid() && (!mayWrite || errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd.Reset(::open(path.c_str(), O_RDONLY | exclusive | O_CLOEXEC));
  }
  if (!fd.Valid()) {
    if (errno == EBUSY) {
      SetError(ErrorAccessDenied, "it is in use (mounted?)");
    } else {
      SetSystemError(errno);
    }
    return false;
  }
  if (!device) {
    // Both kinds of lock: flock, and an OFD lock, which POSIX locks (lockf,
    // fcntl, as emulators take them) conflict with.
    struct flock lock {};
    lock.l_type = image.writable ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    bool held = ::flock(fd.Get(), (image.writable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 ||
                (::fcntl(fd.Get(), F_OFD_SETLK, &lock) != 0 && errno != EINVAL);
    if (held) {
      SetError(ErrorAccessDenied, "another program holds it");
      return false;
    }
    if (image.writable) {
      std::string why = ServedElsewhere(path);
      if (!why.empty()) {
        image.writable = false;
        image.readOnly = "the image is read only here: " + why;
      }
    }
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  image.deviceId = st.st_dev;
  image.inode = st.st_ino;
  image.logicalSector = 0;
  if (device) {
    std::uint64_t bytes = 0;
    if (::ioctl(fd.Get(), BLKGETSIZE64, &bytes) == 0) size = bytes;
    if (::ioctl(fd.Get(), BLKSSZGET, &image.logicalSector) != 0) image.logicalSector = 0;
  }
  image.file = HostImageFile(std::move(fd), size);
  return true;
}

}  // namespace host::disks

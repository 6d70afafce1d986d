// File handles and renaming.
//
// A file is opened only when it is a regular file of the current directory,
// reached without following a link, and, when the last search returned it,
// still the same file at the same size and time as that search saw.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/host.h"

using namespace host;

namespace {

std::vector<int> OpenHandles;

bool IsOpen(int file) {
  if (std::find(OpenHandles.begin(), OpenHandles.end(), file) != OpenHandles.end()) return true;
  SetError(ErrorSystem, "the file is not open");
  return false;
}

bool Failed() {
  SetSystemError(errno);
  return true;
}

bool ValidNewName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Any entry at all, of whatever kind, that equals name ignoring case.
bool NameTaken(int dirfd, const std::string& name, bool& taken) {
  taken = false;
  return ForEachName(dirfd, [&](const char* entry, unsigned char) {
    if (EqualIgnoringCase(entry, name)) taken = true;
  });
}

}  // namespace

namespace host {
void StopFiles() {
  for (int file : OpenHandles) ::close(file);
  OpenHandles.clear();
}
}  // namespace host

int OpenFile(const char* name, OpenMode mode) {
  Level* current = CurrentLevel();
  if (current == nullptr) return -1;
  Entry entry;
  const ListedEntry* listed = nullptr;
  if (!ResolveName(*current, name, entry, &listed)) return -1;
  struct stat before {};
  if (::fstatat(current->fd.Get(), entry.host.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    SetSystemError(errno);
    return -1;
  }
  if (!S_ISREG(before.st_mode)) {
    SetError(ErrorNotAllowed, "it is not a regular file");
    return -1;
  }
  if (listed != nullptr && !SameAsListed(before, *listed)) {
    SetError(ErrorChanged, "the file has changed since it was listed");
    return -1;
  }
  // As on DOS, a read-only file is not opened for writing, even by root.
  if (mode == OpenReadWrite && (before.st_mode & S_IWUSR) == 0) {
    SetError(ErrorReadOnly, "the file is read-only");
    return -1;
  }
  int flags =
      (mode == OpenReadWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd fd(::openat(current->fd.Get(), entry.host.c_str(), flags));
  if (!fd.Valid()) {
    SetSystemError(errno);
    return -1;
  }
  struct stat opened {};
  if (::fstat(fd.Get(), &opened) != 0) {
    SetSystemError(errno);
    return -1;
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    SetError(ErrorChanged, "the file was replaced while it was being opened");
    return -1;
  }
  OpenHandles.push_back(fd.Get());
  return fd.Release();
}

std::int64_t SeekFile(int file, std::int32_t offset, SeekOrigin origin) {
  if (!IsOpen(file)) return -1;
  int whence = origin == SeekStart ? SEEK_SET : origin == SeekCurrent ? SEEK_CUR : SEEK_END;
  off_t position = ::lseek(file, offset, whence);
  if (position < 0 && Failed()) return -1;
  return position;
}

int ReadFile(int file, void* bytes, unsigned count) {
  if (!IsOpen(file)) return -1;
  unsigned done = 0;
  while (done < count) {
    ssize_t got = ::read(file, static_cast<char*>(bytes) + done, count - done);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      Failed();
      return -1;
    }
    done += static_cast<unsigned>(got);
  }
  return static_cast<int>(done);
}

int WriteFile(int file, const void* bytes, unsigned count) {
  if (!IsOpen(file)) return -1;
  unsigned done = 0;
  while (done < count) {
    ssize_t put = ::write(file, static_cast<const char*>(bytes) + done, count - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      Failed();
      return -1;
    }
    done += static_cast<unsigned>(put);
  }
  return static_cast<int>(done);
}

int FlushFile(int file) {
  if (!IsOpen(file)) return -1;
  if (::fdatasync(file) != 0 && Failed()) return -1;
  return 0;
}

int ChangeSize(int file, std::uint32_t length) {
  if (!IsOpen(file)) return -1;
  if (::ftruncate(file, static_cast<off_t>(length)) != 0 && Failed()) return -1;
  return 0;
}

int CloseFile(int file) {
  if (!IsOpen(file)) return -1;
  OpenHandles.erase(std::find(OpenHandles.begin(), OpenHandles.end(), file));
  // The descriptor is gone whatever close says; EINTR is no failure of the data.
  if (::close(file) != 0 && errno != EINTR && Failed()) return -1;
  return 0;
}

int RenameFile(const char* oldName, const char* newName) {
  Level* current = CurrentLevel();
  if (current == nullptr) return -1;
  Entry entry;
  const ListedEntry* listed = nullptr;
  if (!ResolveName(*current, oldName, entry, &listed)) return -1;
  std::string newHost = newName;
  if (!ValidNewName(newHost)) {
    SetError(ErrorNotAllowed, "the new name is not a name in this directory");
    return -1;
  }
  // A name with no capital letter keeps none: game.com becomes game.vir.
  if (!HasUpperCase(entry.host)) {
    for (char& c : newHost) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  int dir = current->fd.Get();
  if (listed != nullptr) {
    struct stat now {};
    if (::fstatat(dir, entry.host.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      SetSystemError(errno);
      return -1;
    }
    if (!SameAsListed(now, *listed)) {
      SetError(ErrorChanged, "the file has changed since it was listed");
      return -1;
    }
  }
  bool taken = false;
  if (!NameTaken(dir, newHost, taken)) return -1;
  if (taken) {
    SetError(ErrorFileExists, "a file of that name exists already");
    return -1;
  }
  if (::renameat2(dir, entry.host.c_str(), dir, newHost.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    SetSystemError(errno);
    return -1;
  }
  // No RENAME_NOREPLACE here: a hard link cannot replace a file either.
  if (::linkat(dir, entry.host.c_str(), dir, newHost.c_str(), 0) != 0) {
    SetSystemError(errno);
    return -1;
  }
  if (::unlinkat(dir, entry.host.c_str(), 0) != 0) {
    int error = errno;
    ::unlinkat(dir, newHost.c_str(), 0);
    SetSystemError(error);
    return -1;
  }
  return 0;
}

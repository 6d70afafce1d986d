// File handles and renaming.
//
// A file is opened only when it is a regular file of the current directory,
// reached without following a link, and, when the last search returned it,
// still the same file at the same size and time as that search saw.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host.h"

using namespace host;

namespace {

// An open file: its position is kept here and every transfer is positioned,
// and its length is the one it had when it was opened, as far as this run
// changed it since.
struct OpenedFile {
  int fd = -1;  // on a FAT volume, a duplicate of the volume's descriptor
  bool writable = false;
  std::int64_t position = 0;
  std::int64_t length = 0;
  FatVolume* volume = nullptr;
  FatEntry entry;
  std::vector<std::uint32_t> chain;
};

std::vector<OpenedFile> Opened;

OpenedFile* Find(int file) {
  for (OpenedFile& opened : Opened) {
    if (opened.fd == file && file >= 0) return &opened;
  }
  SetError(ErrorSystem, "the file is not open");
  return nullptr;
}

// Runs the tests' hook for a call; true, with the error set, if it fails.
bool Injected(const char* call) {
  int error = Fault(call);
  if (error == 0) return false;
  SetSystemError(error);
  return true;
}

bool ValidNewName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Any entry at all, of whatever kind, that equals name ignoring case: taken
// is its name as the DOS view shows it, or empty if there is none.
bool NameTaken(int dirfd, const std::string& name, std::string& taken) {
  taken.clear();
  std::string host;
  if (!ForEachName(dirfd, [&](const char* entry, unsigned char) {
        if (EqualIgnoringCase(entry, name)) host = entry;
      }))
    return false;
  if (host.empty()) return true;
  taken = FoldName(host);
  std::vector<Entry> entries;
  if (ReadEntries(dirfd, entries)) {
    for (const Entry& entry : entries) {
      if (entry.host == host) taken = entry.shown;
    }
  }
  return true;
}

// The host name for a DOS rename: where only the extension changes (as in
// quarantine), the rest keeps its host spelling and each letter of the new
// extension takes the case of the old one's letter in its place; any other
// new name is taken as given, in lower case if the old name has no capital.
std::string HostSpelling(const std::string& host, const std::string& newName) {
  std::size_t oldDot = host.rfind('.');
  std::size_t newDot = newName.rfind('.');
  bool sameBase = oldDot != std::string::npos && newDot != std::string::npos &&
                  EqualIgnoringCase(host.substr(0, oldDot), newName.substr(0, newDot));
  if (sameBase) {
    std::string extension = newName.substr(newDot + 1);
    for (std::size_t i = 0; i < extension.size(); ++i) {
      char old = oldDot + 1 + i < host.size() ? host[oldDot + 1 + i] : host.back();
      bool lower = old >= 'a' && old <= 'z';
      char& c = extension[i];
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return host.substr(0, oldDot + 1) + extension;
  }
  std::string spelled = newName;
  if (!HasUpperCase(host)) {
    for (char& c : spelled) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return spelled;
}

// Opens a file of a FAT volume: reading needs a chain that covers its size;
// writing needs the chain to be the file's alone, checked before anything is
// written.
int OpenFatFile(FatVolume& volume, const Entry& entry, OpenMode mode) {
  if (entry.directory || (entry.fat.attribute & AttrVolume) != 0) {
    SetError(ErrorNotAllowed, "it is not a file");
    return -1;
  }
  if (mode == OpenReadWrite && (entry.fat.attribute & AttrReadOnly) != 0) {
    SetError(ErrorReadOnly, "the file is read-only");
    return -1;
  }
  if (mode == OpenReadWrite && !volume.writable) {
    SetError(ErrorAccessDenied, "the image is open for reading only");
    return -1;
  }
  OpenedFile opened;
  opened.volume = &volume;
  opened.entry = entry.fat;
  opened.length = entry.fat.size;
  if (!FatChain(volume, entry.fat.cluster, opened.chain)) return -1;
  if (static_cast<std::uint64_t>(opened.chain.size()) * volume.clusterSize < entry.fat.size) {
    SetError(ErrorDamaged, "the volume is damaged: the file is longer than its clusters");
    return -1;
  }
  if (mode == OpenReadWrite && !CheckWritable(volume, entry.fat, opened.chain)) return -1;
  opened.fd = ::fcntl(volume.fd.Get(), F_DUPFD_CLOEXEC, 0);
  if (opened.fd < 0) {
    SetSystemError(errno);
    return -1;
  }
  Opened.push_back(std::move(opened));
  return Opened.back().fd;
}

// The new 8.3 name must be free in the directory; then the entry's 11 bytes
// are rewritten in place and its long name goes.
int RenameFatEntry(const FatVolume& volume, const Level& dir, const Entry& entry,
                   const char* newName) {
  unsigned char packed[11];
  if (!PackShortName(newName, packed)) {
    SetError(ErrorNotAllowed, "the new name is no DOS name");
    return -1;
  }
  std::vector<FatEntry> entries;
  if (!ReadDirectory(volume, dir.cluster, entries)) return -1;
  for (const FatEntry& other : entries) {
    if ((other.attribute & AttrVolume) == 0 && std::memcmp(other.name, packed, 11) == 0) {
      SetError(ErrorFileExists, ShortName(other.name) + " exists already");
      return -1;
    }
  }
  if (Injected("renameat2")) return -1;
  return RenameEntry(volume, entry.fat, packed) ? 0 : -1;
}

}  // namespace

namespace host {
std::uint64_t Renames = 0;

void StopFiles() {
  for (const OpenedFile& opened : Opened) ::close(opened.fd);
  Opened.clear();
}
}  // namespace host

int OpenFile(const char* name, OpenMode mode) {
  Level* current = CurrentLevel();
  if (current == nullptr) return -1;
  Entry entry;
  const ListedEntry* listed = nullptr;
  FatVolume* volume = CurrentVolume();
  if (!ResolveName(volume, *current, name, entry, &listed)) return -1;
  if (volume != nullptr) return OpenFatFile(*volume, entry, mode);
  // A directory moved out of the drive while it was walked still answers
  // through its descriptor: nothing may be changed there.
  if (mode == OpenReadWrite && !CurrentPathHolds()) return -1;
  // Looked at first without following a link, so that nothing but a regular
  // file is ever opened: opening a device can itself do something. For
  // reading an entry the search has just looked at, its look serves.
  struct stat before {};
  if (mode == OpenRead && listed != nullptr) {
    before = listed->st;
  } else if (::fstatat(current->fd.Get(), entry.host.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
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
  if (Injected("openat")) return -1;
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
  bool same =
      S_ISREG(opened.st_mode) && opened.st_dev == before.st_dev && opened.st_ino == before.st_ino;
  if (!same || (listed != nullptr && !SameAsListed(opened, *listed))) {
    SetError(ErrorChanged, "the file was replaced while it was being opened");
    return -1;
  }
  OpenedFile file;
  file.fd = fd.Get();
  file.writable = mode == OpenReadWrite;
  file.length = opened.st_size;
  Opened.push_back(std::move(file));
  return fd.Release();
}

std::int64_t SeekFile(int file, std::int32_t offset, SeekOrigin origin) {
  OpenedFile* opened = Find(file);
  if (opened == nullptr) return -1;
  // A file open for writing may be written by others too: its end is the
  // one it has now, so that a heal never cuts what was appended meanwhile.
  if (origin == SeekEnd && opened->writable && opened->volume == nullptr) {
    struct stat now {};
    if (::fstat(opened->fd, &now) != 0) {
      SetSystemError(errno);
      return -1;
    }
    opened->length = now.st_size;
  }
  std::int64_t base = origin == SeekStart     ? 0
                      : origin == SeekCurrent ? opened->position
                                              : opened->length;
  if (base + offset < 0) {
    SetError(ErrorSystem, "the position would lie before the start of the file");
    return -1;
  }
  opened->position = base + offset;
  return opened->position;
}

int ReadFile(int file, void* bytes, unsigned count) {
  OpenedFile* opened = Find(file);
  if (opened == nullptr) return -1;
  if (opened->volume != nullptr) {
    std::int64_t left = std::max<std::int64_t>(0, opened->length - opened->position);
    unsigned part = static_cast<unsigned>(std::min<std::int64_t>(count, left));
    if (Injected("pread") || !ReadData(*opened->volume, opened->chain,
                                       static_cast<std::uint64_t>(opened->position), bytes, part)) {
      return -1;
    }
    opened->position += part;
    return static_cast<int>(part);
  }
  unsigned done = 0;
  while (done < count) {
    if (Injected("pread")) return -1;
    ssize_t got =
        ::pread(opened->fd, static_cast<char*>(bytes) + done, count - done, opened->position);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      SetSystemError(errno);
      return -1;
    }
    done += static_cast<unsigned>(got);
    opened->position += got;
  }
  return static_cast<int>(done);
}

int WriteFile(int file, const void* bytes, unsigned count) {
  OpenedFile* opened = Find(file);
  if (opened == nullptr) return -1;
  if (opened->volume != nullptr) {
    // A file on a volume is written within its length only: it never grows.
    if (opened->position + count > opened->length) {
      SetError(ErrorNotAllowed, "a file on a disk image cannot grow");
      return -1;
    }
    if (Injected("pwrite") ||
        !WriteData(*opened->volume, opened->chain, static_cast<std::uint64_t>(opened->position),
                   bytes, count)) {
      return -1;
    }
    opened->position += count;
    return static_cast<int>(count);
  }
  unsigned done = 0;
  while (done < count) {
    if (Injected("pwrite")) return -1;
    ssize_t put = ::pwrite(opened->fd, static_cast<const char*>(bytes) + done, count - done,
                           opened->position);
    if (put < 0) {
      if (errno == EINTR) continue;
      SetSystemError(errno);
      return -1;
    }
    done += static_cast<unsigned>(put);
    opened->position += put;
    if (opened->position > opened->length) opened->length = opened->position;
  }
  return static_cast<int>(done);
}

int FlushFile(int file) {
  OpenedFile* opened = Find(file);
  if (opened == nullptr || Injected("fdatasync")) return -1;
  if (::fdatasync(opened->fd) != 0) {
    SetSystemError(errno);
    return -1;
  }
  return 0;
}

int ChangeSize(int file, std::uint32_t length) {
  OpenedFile* opened = Find(file);
  if (opened == nullptr || Injected("ftruncate")) return -1;
  if (opened->volume != nullptr) {
    if (length > opened->length) {
      SetError(ErrorNotAllowed, "a file on a disk image cannot grow");
      return -1;
    }
    if (!ShortenFile(*opened->volume, opened->entry, opened->chain, length)) return -1;
    opened->length = length;
    return 0;
  }
  if (::ftruncate(opened->fd, static_cast<off_t>(length)) != 0) {
    SetSystemError(errno);
    return -1;
  }
  opened->length = length;
  return 0;
}

int CloseFile(int file) {
  OpenedFile* opened = Find(file);
  if (opened == nullptr) return -1;
  Opened.erase(Opened.begin() + (opened - Opened.data()));
  bool injected = Injected("close");
  // The descriptor is gone whatever close says; EINTR is no failure of the data.
  if (::close(file) != 0 && errno != EINTR && !injected) {
    SetSystemError(errno);
    return -1;
  }
  return injected ? -1 : 0;
}

int RenameFile(const char* oldName, const char* newName) {
  Level* current = CurrentLevel();
  if (current == nullptr) return -1;
  Entry entry;
  const ListedEntry* listed = nullptr;
  FatVolume* volume = CurrentVolume();
  if (!ResolveName(volume, *current, oldName, entry, &listed)) return -1;
  if (volume != nullptr) return RenameFatEntry(*volume, *current, entry, newName);
  if (!CurrentPathHolds()) return -1;
  std::string newHost = HostSpelling(entry.host, newName);
  if (!ValidNewName(newHost)) {
    SetError(ErrorNotAllowed, "the new name is not a name in this directory");
    return -1;
  }
  int dir = current->fd.Get();
  ++Renames;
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
  std::string taken;
  if (!NameTaken(dir, newHost, taken)) return -1;
  if (!taken.empty()) {
    SetError(ErrorFileExists, taken + " exists already");
    return -1;
  }
  // The tests' hook stands in for the call here, so that the fallback is reached too.
  int injected = Fault("renameat2");
  errno = injected;
  if (injected == 0 &&
      ::renameat2(dir, entry.host.c_str(), dir, newHost.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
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

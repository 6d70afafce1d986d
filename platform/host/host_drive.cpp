// The host directory kind.
#include "platform/host/host_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "platform/base/dos_time.h"
#include "platform/base/errors.h"
#include "platform/base/fd.h"
#include "platform/base/names.h"
#include "platform/base/run_mode.h"

namespace host {

namespace {

// Calls visit for every name in the directory but "." and "..", with the
// entry's type as readdir gives it. Returns false, with the error set, if the
// directory cannot be read.
bool ForEachName(int dirfd,
                 const std::function<void(const char* name, unsigned char type)>& visit) {
  // A descriptor of its own, so that reading moves no other offset.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetSystemError(errno);
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    SetSystemError(errno);
    ::close(fd);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    visit(name, d->d_type);
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) {
    SetSystemError(error);
    return false;
  }
  return true;
}

// Reads a directory's DOS view: regular files and directories only, each with
// its shown name (names that fold to the same shown name keep their host
// spelling), sorted by shown name.
bool ReadEntries(int dirfd, std::vector<Entry>& entries) {
  entries.clear();
  bool listed = ForEachName(dirfd, [&](const char* name, unsigned char type) {
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type != DT_REG && type != DT_DIR) return;
    Entry entry;
    entry.name = name;
    entry.shown = FoldName(entry.name);
    entry.directory = type == DT_DIR;
    entry.attribute = static_cast<std::uint8_t>((entry.directory ? AttrDirectory : AttrArchive) |
                                                (name[0] == '.' ? AttrHidden : 0));
    entries.push_back(std::move(entry));
  });
  if (!listed) return false;
  // Names that fold alike are shown as the host spells them, so that every
  // shown name stays unique within its directory.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.shown < b.shown; });
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t end = i + 1;
    while (end < entries.size() && entries[end].shown == entries[i].shown) ++end;
    if (end - i > 1) {
      for (std::size_t k = i; k < end; ++k) entries[k].shown = entries[k].name;
    }
    i = end;
  }
  return true;
}

// Counts the renames of the run, so that what was read of a directory
// before one is read again. Read by the workers that list ahead of the walk.
std::atomic<std::uint64_t> Renames{0};

// An entry's identity: the look that fstatat gave of it.
struct HostIdentity : Identity {
  explicit HostIdentity(const struct stat& look) : st(look) {}
  const struct ::stat* HostLook() const override { return &st; }
  struct stat st;
};

const struct stat* ListedLook(const Entry& entry, bool listed) {
  auto* identity = dynamic_cast<const HostIdentity*>(entry.identity.get());
  return listed && identity != nullptr ? &identity->st : nullptr;
}

bool LocalFilesystem(long type) {
  constexpr long local[] = {0xEF53 /* ext2, ext3, ext4 */, 0x58465342 /* xfs */,
                            0x9123683E /* btrfs */,        0x01021994 /* tmpfs */,
                            0xF2F52010 /* f2fs */,         0x4d44 /* vfat */};
  return std::find(std::begin(local), std::end(local), type) != std::end(local);
}

// The entry still is the one its listing saw.
bool SameAsListed(const struct stat& now, const struct stat& then) {
  if (now.st_dev != then.st_dev || now.st_ino != then.st_ino) return false;
  if (S_ISDIR(then.st_mode)) return S_ISDIR(now.st_mode);
  return S_ISREG(now.st_mode) && now.st_size == then.st_size &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

bool Same(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void StampEntry(Entry& entry, const struct stat& st) {
  DosStampOf(st.st_mtim.tv_sec, entry.date, entry.time);
}

// Any entry at all, of whatever kind, that equals name ignoring case: taken
// is its name as the DOS view shows it, or empty if there is none.
bool NameTaken(int dirfd, const std::string& name, std::string& taken) {
  taken.clear();
  std::string found;
  if (!ForEachName(dirfd, [&](const char* entry, unsigned char) {
        if (EqualIgnoringCase(entry, name)) found = entry;
      }))
    return false;
  if (found.empty()) return true;
  taken = FoldName(found);
  std::vector<Entry> entries;
  if (ReadEntries(dirfd, entries)) {
    for (const Entry& entry : entries) {
      if (entry.name == found) taken = entry.shown;
    }
  }
  return true;
}

bool ValidNewName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// An open host file: its length is the one it had when it was opened, as far
// as this run changed it since, or for writing, the one it has now.
class HostFile : public File {
 public:
  HostFile(Fd fd, bool writable, const struct stat& opened)
      : fd_(std::move(fd)), writable_(writable), length_(opened.st_size), opened_(opened) {}

  int Descriptor() const { return fd_.Get(); }
  // The descriptor, which the file no longer owns.
  Fd TakeDescriptor() { return std::move(fd_); }
  std::string ReopenPath() const override { return "/proc/self/fd/" + std::to_string(fd_.Get()); }
  // The file as it was when it was opened.
  const struct stat& Opened() const { return opened_; }

  std::int64_t Length() override {
    // A file open for writing may be written by others too: its end is the
    // one it has now, so that a heal never cuts what was appended meanwhile.
    if (writable_) {
      struct stat now {};
      if (::fstat(fd_.Get(), &now) != 0) {
        SetSystemError(errno);
        return -1;
      }
      length_ = now.st_size;
    }
    return length_;
  }

  int Read(std::int64_t position, void* bytes, unsigned count) override {
    unsigned done = 0;
    while (done < count) {
      if (Injected("pread")) return -1;
      ssize_t got = ::pread(fd_.Get(), static_cast<char*>(bytes) + done, count - done,
                            static_cast<off_t>(position + done));
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        SetSystemError(errno);
        return -1;
      }
      done += static_cast<unsigned>(got);
    }
    return static_cast<int>(done);
  }

  int Write(std::int64_t position, const void* bytes, unsigned count) override {
    unsigned done = 0;
    while (done < count) {
      if (Injected("pwrite")) return -1;
      ssize_t put = ::pwrite(fd_.Get(), static_cast<const char*>(bytes) + done, count - done,
                             static_cast<off_t>(position + done));
      if (put < 0) {
        if (errno == EINTR) continue;
        SetSystemError(errno);
        return -1;
      }
      done += static_cast<unsigned>(put);
    }
    length_ = std::max<std::int64_t>(length_, position + done);
    return static_cast<int>(done);
  }

  bool Flush() override {
    if (Injected("fdatasync")) return false;
    if (::fdatasync(fd_.Get()) != 0) {
      SetSystemError(errno);
      return false;
    }
    return true;
  }

  bool Resize(std::uint32_t length) override {
    if (Injected("ftruncate")) return false;
    if (::ftruncate(fd_.Get(), static_cast<off_t>(length)) != 0) {
      SetSystemError(errno);
      return false;
    }
    length_ = length;
    return true;
  }

  bool StampOf(Stamp& stamp) override {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) {
      SetSystemError(errno);
      return false;
    }
    stamp.mode = st.st_mode & 07777;
    stamp.accessed = st.st_atim;
    stamp.modified = st.st_mtim;
    return true;
  }

  bool Close() override {
    bool injected = Injected("close");
    // The descriptor is gone whatever close says; EINTR is no failure of the data.
    if (::close(fd_.Release()) != 0 && errno != EINTR && !injected) {
      SetSystemError(errno);
      return false;
    }
    return !injected;
  }

 private:
  Fd fd_;
  bool writable_;
  std::int64_t length_;
  struct stat opened_;
};

// A new host file beside an entry, named so that no DOS view shows it as a
// program, that is renamed over the entry when it is committed.
class HostReplacement : public Replacement {
 public:
  HostReplacement(int dir, std::string name, std::string temporary, Fd lock, struct stat old,
                  std::unique_ptr<HostFile> contents)
      : dir_(dir),
        name_(std::move(name)),
        temporary_(std::move(temporary)),
        lock_(std::move(lock)),
        old_(old),
        contents_(std::move(contents)) {}
  ~HostReplacement() override {
    // Removed while it is still locked, so that no other run takes it for
    // what an interrupted one left.
    if (contents_) {
      ::unlinkat(dir_, temporary_.c_str(), 0);
      contents_.reset();
    }
  }
  HostReplacement(const HostReplacement&) = delete;
  HostReplacement& operator=(const HostReplacement&) = delete;

  File& Contents() override { return *contents_; }

  std::unique_ptr<File> Commit() override {
    int fd = contents_->Descriptor();
    if (!contents_->Flush()) return nullptr;
    if (::fchmod(fd, old_.st_mode & 07777) != 0) {
      SetSystemError(errno);
      return nullptr;
    }
    // Only root can give a file to another owner; anyone else makes files of their own.
    if (::fchown(fd, old_.st_uid, old_.st_gid) != 0 && errno != EPERM) {
      SetSystemError(errno);
      return nullptr;
    }
    struct stat now {};
    if (::fstatat(dir_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      SetSystemError(errno);
      return nullptr;
    }
    if (!SameAsListed(now, old_)) {
      SetError(ErrorChanged, "the archive has changed since it was read");
      return nullptr;
    }
    if (Injected("renameat")) return nullptr;
    if (::renameat(dir_, temporary_.c_str(), dir_, name_.c_str()) != 0) {
      SetSystemError(errno);
      return nullptr;
    }
    // Nothing after the rename may fail: the new file is the entry now.
    // (A directory that cannot be synced still holds it until a crash.)
    ++Renames;
    ::fsync(dir_);
    ::flock(fd, LOCK_UN);  // the archive now, which nobody else should find locked
    struct stat opened {};
    ::fstat(fd, &opened);
    Fd kept = contents_->TakeDescriptor();
    contents_.reset();
    return std::make_unique<HostFile>(std::move(kept), false, opened);
  }

 private:
  int dir_;
  std::string name_;
  std::string temporary_;
  Fd lock_;
  struct stat old_;
  std::unique_ptr<HostFile> contents_;
};

// An entry opened as a path alone, without following a link: that opens
// nothing of what it names (a FIFO's writer is not released, a device does
// nothing), and found is its look through the descriptor. Invalid, with errno
// set, if it cannot be.
Fd OpenPath(int dir, const char* name, struct stat& found) {
  Fd path(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (path.Valid() && ::fstat(path.Get(), &found) != 0) path.Reset(-1);
  return path;
}

// The file that path holds (a regular one, as its look showed) opened for its
// data through that descriptor, never by its name again, so that nothing put
// in its place meanwhile is reached. Invalid, with errno set, if it cannot be;
// ENOENT where /proc is not there to open it through.
Fd OpenData(const Fd& path, int flags) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", path.Get());
  return Fd(::open(self, flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

// The hidden new file leftover of dir (".NAME.klaricom-PID-N", as
// BeginReplacement names it) that an interrupted rewrite left: removed, and said so on
// standard error, once the process PID is gone and nothing holds the file
// locked; with the run only reporting, only said to be there.
void ClearLeftoverIn(int dir, const std::string& leftover) {
  std::size_t mark = leftover.rfind(".klaricom-");
  if (mark == std::string::npos) return;
  char* end = nullptr;
  long pid = std::strtol(leftover.c_str() + mark + 10, &end, 10);
  if (pid <= 0 || end == nullptr || *end != '-') return;
  // A writer that is still running (here, or one this user may not signal).
  if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return;
  struct stat opened {
  }, named{};
  Fd path = OpenPath(dir, leftover.c_str(), opened);
  if (!path.Valid() || !S_ISREG(opened.st_mode)) return;
  Fd fd = OpenData(path, O_RDONLY);
  if (!fd.Valid()) return;
  bool reportOnly = ReportingOnly();
  if (::flock(fd.Get(), (reportOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) return;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  std::string where(PATH_MAX, '\0');
  ssize_t got = ::readlink(link, where.data(), where.size());
  where = got > 0 ? where.substr(0, static_cast<std::size_t>(got)) + "/" + leftover : leftover;
  if (reportOnly) {
    PrintError("klaricom: " + where +
               " was left by an interrupted rewrite of an archive; it can be removed (report "
               "only: kept).");
    return;
  }
  if (::fstatat(dir, leftover.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    return;
  if (::unlinkat(dir, leftover.c_str(), 0) != 0) {
    PrintError("klaricom: " + where +
               " was left by an interrupted rewrite of an archive, and could not be removed: " +
               std::strerror(errno));
    return;
  }
  PrintError("klaricom: removed " + where + ", left by an interrupted rewrite of an archive.");
}

class HostDirectory : public Directory {
 public:
  HostDirectory(Fd fd, std::string name, dev_t rootDevice)
      : fd_(std::move(fd)), name_(std::move(name)), rootDevice_(rootDevice) {}

  // Looks the directory up; false, with the error set, if it cannot.
  bool Identify() {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) {
      SetSystemError(errno);
      return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
  }
  // Every directory below must lie on the root's file system.
  void BecomeRoot() { rootDevice_ = dev_; }

  bool List(Listing& entries) override {
    // The last read is kept for the next search of this visit of the
    // directory (the walk searches each one twice) while the directory shows
    // no change and nothing was renamed since.
    struct stat st {};
    bool known = ::fstat(fd_.Get(), &st) == 0;
    if (known && listing_ && listedRenames_ == Renames && Same(listedChange_, st.st_ctim) &&
        Same(listedModification_, st.st_mtim)) {
      entries = listing_;
      return true;
    }
    listing_.reset();
    auto read = std::make_shared<std::vector<Entry>>();
    if (!ReadEntries(fd_.Get(), *read)) return false;
    entries = std::move(read);
    if (known) {
      listedRenames_ = Renames;
      listedChange_ = st.st_ctim;
      listedModification_ = st.st_mtim;
      listing_ = entries;
    }
    return true;
  }

  bool Look(const Entry& listed, Entry& now) override {
    struct stat st {};
    bool there = ::fstatat(fd_.Get(), listed.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (listed.directory) {
      // A listed directory that went away is still given, so that the walk
      // says it could not enter it rather than pass it over unsaid.
      if (!there || !S_ISDIR(st.st_mode)) {
        st = {};
        st.st_mode = S_IFDIR;  // as listed; entering it finds what is there now
      }
    } else if (!there || !S_ISREG(st.st_mode)) {
      return false;
    }
    now = listed;
    if (listed.directory) {
      now.size = 0;
    } else {
      now.attribute = static_cast<std::uint8_t>(AttrArchive | (listed.attribute & AttrHidden) |
                                                ((st.st_mode & S_IWUSR) ? 0 : AttrReadOnly));
      now.size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(st.st_size);
    }
    StampEntry(now, st);
    now.identity = std::make_shared<HostIdentity>(st);
    return true;
  }

  bool Resolve(const std::string& name, Entry& entry) override {
    // The entry spelled exactly so, or else the one entry that equals it
    // ignoring case.
    std::vector<Entry> entries;
    if (!ReadEntries(fd_.Get(), entries)) return false;
    if (FindNamed(entries, name, entry)) return true;
    // A link is never listed: say so, rather than that nothing is there.
    struct stat st {};
    if (DosError() == ErrorFileNotFound && name.find('/') == std::string::npos &&
        ::fstatat(fd_.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      SetError(ErrorFileNotFound, "it is a symbolic link, which klaricom does not follow");
    return false;
  }

  std::unique_ptr<Directory> Enter(const Entry& entry, bool listed) override {
    const struct stat* then = ListedLook(entry, listed);
    if (Injected("opendir")) return nullptr;
    Fd fd(::openat(fd_.Get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
      struct stat now {};
      if (errno == ENOENT && then != nullptr) {
        SetError(ErrorFileNotFound, "it has gone since it was listed");
      } else if (errno == ENOTDIR) {
        // A link refused by O_NOFOLLOW shows as "not a directory" here.
        bool link = ::fstatat(fd_.Get(), entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(now.st_mode);
        SetError(ErrorNotAllowed, link ? "it is a symbolic link" : "it is no longer a directory");
      } else {
        SetSystemError(errno);
      }
      return nullptr;
    }
    auto entered = std::make_unique<HostDirectory>(std::move(fd), entry.name, rootDevice_);
    if (!entered->Identify()) return nullptr;
    if (then != nullptr && (then->st_dev != entered->dev_ || then->st_ino != entered->ino_)) {
      SetError(ErrorChanged, "it has changed since it was listed");
      return nullptr;
    }
    if (entered->dev_ != rootDevice_) {
      SetError(ErrorNotAllowed, "it is on another file system");
      return nullptr;
    }
    // Root passes every permission check; others must be able to list it.
    if (::faccessat(entered->fd_.Get(), ".", R_OK | X_OK, AT_EACCESS) != 0) {
      SetSystemError(errno);
      return nullptr;
    }
    return entered;
  }

  std::unique_ptr<File> Open(const Entry& entry, bool listed, OpenMode mode) override {
    // Looked at through a descriptor of the entry as a path alone, and then
    // opened through that descriptor only where it is a regular file, so
    // that nothing else is ever opened, even one swapped in meanwhile.
    const struct stat* then = ListedLook(entry, listed);
    if (Injected("openat")) return nullptr;
    struct stat found {};
    Fd path = OpenPath(fd_.Get(), entry.name.c_str(), found);
    if (!path.Valid()) {
      SetSystemError(errno);
      return nullptr;
    }
    if (S_ISLNK(found.st_mode)) {
      SetSystemError(ELOOP);
      return nullptr;
    }
    if (!S_ISREG(found.st_mode)) {
      SetError(then != nullptr ? ErrorChanged : ErrorNotAllowed,
               then != nullptr ? "the file was replaced while it was being opened"
                               : "it is not a regular file");
      return nullptr;
    }
    if (then != nullptr && !SameAsListed(found, *then)) {
      bool same = found.st_dev == then->st_dev && found.st_ino == then->st_ino;
      SetError(ErrorChanged, same ? "the file has changed since it was listed"
                                  : "the file was replaced while it was being opened");
      return nullptr;
    }
    // As on DOS, a read-only file is not opened for writing, even by root.
    if (mode == OpenReadWrite && (found.st_mode & S_IWUSR) == 0) {
      SetError(ErrorReadOnly, "the file is read-only");
      return nullptr;
    }
    Fd fd = OpenData(path, mode == OpenReadWrite ? O_RDWR : O_RDONLY);
    if (!fd.Valid()) {
      if (errno == ENOENT) {
        SetError(ErrorSystem,
                 "it cannot be opened again through /proc/self/fd (is /proc mounted?)");
      } else {
        SetSystemError(errno);
      }
      return nullptr;
    }
    // Opened through the descriptor, it is the very file looked at.
    return std::make_unique<HostFile>(std::move(fd), mode == OpenReadWrite, found);
  }

  // A file that its listing shows as a regular one, opened to look at its
  // first and last bytes with one call: relative to this directory, never
  // through a link, without blocking and without becoming a terminal, and
  // closed again unless that very descriptor is of a regular file.
  std::unique_ptr<File> OpenToPeek(const Entry& listed) {
    if (Injected("openat")) return nullptr;
    Fd fd(::openat(fd_.Get(), listed.name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat found {};
    if (!fd.Valid() || ::fstat(fd.Get(), &found) != 0) {
      SetSystemError(errno);
      return nullptr;
    }
    if (!S_ISREG(found.st_mode)) {
      SetError(ErrorNotAllowed, "it is not a regular file");
      return nullptr;
    }
    return std::make_unique<HostFile>(std::move(fd), false, found);
  }

  bool Rename(const Entry& entry, bool listed, const std::string& newName) override {
    std::string newHost = HostSpelling(entry.name, newName);
    if (!ValidNewName(newHost)) {
      SetError(ErrorNotAllowed, "the new name is not a name in this directory");
      return false;
    }
    int dir = fd_.Get();
    ++Renames;
    if (const struct stat* then = ListedLook(entry, listed); then != nullptr) {
      struct stat now {};
      if (::fstatat(dir, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        SetSystemError(errno);
        return false;
      }
      if (!SameAsListed(now, *then)) {
        SetError(ErrorChanged, "the file has changed since it was listed");
        return false;
      }
    }
    std::string taken;
    if (!NameTaken(dir, newHost, taken)) return false;
    if (!taken.empty()) {
      SetError(ErrorFileExists, taken + " exists already");
      return false;
    }
    // The tests' hook stands in for the call here, so that the fallback is reached too.
    int injected = Fault("renameat2");
    errno = injected;
    if (injected == 0 &&
        ::renameat2(dir, entry.name.c_str(), dir, newHost.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      SetSystemError(errno);
      return false;
    }
    // No RENAME_NOREPLACE here: a hard link cannot replace a file either.
    if (::linkat(dir, entry.name.c_str(), dir, newHost.c_str(), 0) != 0) {
      SetSystemError(errno);
      return false;
    }
    if (::unlinkat(dir, entry.name.c_str(), 0) != 0) {
      int error = errno;
      ::unlinkat(dir, newHost.c_str(), 0);
      SetSystemError(error);
      return false;
    }
    return true;
  }

  std::unique_ptr<Replacement> BeginReplacement(const Entry& entry, File& current) override {
    auto* file = dynamic_cast<HostFile*>(&current);
    if (file == nullptr) {
      SetError(ErrorNotAllowed, "the file is not one of this directory's");
      return nullptr;
    }
    // Other writers that lock the file wait, and one that holds it stops this.
    Fd lock(::dup(file->Descriptor()));
    if (!lock.Valid() || Injected("flock")) {
      if (!lock.Valid()) SetSystemError(errno);
      return nullptr;
    }
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        SetError(ErrorNotAllowed, "another program holds a lock on it");
      } else {
        SetSystemError(errno);
      }
      return nullptr;
    }
    struct stat now {
    }, named{};
    if (::fstat(file->Descriptor(), &now) != 0 ||
        ::fstatat(fd_.Get(), entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      SetSystemError(errno);
      return nullptr;
    }
    if (!SameAsListed(now, file->Opened()) || !SameAsListed(named, file->Opened())) {
      SetError(ErrorChanged, "it has changed since it was read");
      return nullptr;
    }
    if (Injected("openat")) return nullptr;
    std::string temporary;
    Fd fd;
    for (int attempt = 0; attempt < 100 && !fd.Valid(); ++attempt) {
      temporary = "." + entry.name + ".klaricom-" + std::to_string(::getpid()) + "-" +
                  std::to_string(attempt);
      if (temporary.size() > 255)
        temporary = ".klaricom-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      fd.Reset(::openat(fd_.Get(), temporary.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.Valid() && errno != EEXIST) break;
    }
    if (!fd.Valid()) {
      SetSystemError(errno);
      return nullptr;
    }
    // Locked while it is written: a later run removes such a file only when
    // its writer is gone and nothing holds it (ClearLeftover).
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      SetSystemError(errno);
      ::unlinkat(fd_.Get(), temporary.c_str(), 0);
      return nullptr;
    }
    struct stat made {};
    ::fstat(fd.Get(), &made);
    auto contents = std::make_unique<HostFile>(std::move(fd), true, made);
    return std::make_unique<HostReplacement>(fd_.Get(), entry.name, temporary, std::move(lock),
                                             file->Opened(), std::move(contents));
  }

  bool CanReplace() const override { return true; }
  const char* KindName() const override { return "host"; }

  void ClearLeftover(const std::string& leftover) override { ClearLeftoverIn(fd_.Get(), leftover); }

  bool SameAs(const Directory& other) const override {
    auto* host = dynamic_cast<const HostDirectory*>(&other);
    return host != nullptr && host->dev_ == dev_ && host->ino_ == ino_;
  }

  bool IsLooked(const Entry& looked) const override {
    auto* identity = dynamic_cast<const HostIdentity*>(looked.identity.get());
    return identity != nullptr && S_ISDIR(identity->st.st_mode) && identity->st.st_dev == dev_ &&
           identity->st.st_ino == ino_;
  }

  bool StillIn(const Directory& parent) const override {
    auto* above = dynamic_cast<const HostDirectory*>(&parent);
    struct stat st {};
    return above != nullptr &&
           ::fstatat(above->fd_.Get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
  }

  int WatchMoves(int watcher) const override {
    // Only where every change reaches this host's notifications: not on a
    // network or user-space filesystem, whose other clients change it unseen.
    struct statfs fs {};
    if (::fstatfs(fd_.Get(), &fs) != 0 || !LocalFilesystem(static_cast<long>(fs.f_type))) return -1;
    std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    return ::inotify_add_watch(watcher, self.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
  }

 private:
  Fd fd_;
  std::string name_;  // in the directory above; empty for the root
  dev_t rootDevice_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Listing listing_;
  std::uint64_t listedRenames_ = 0;
  struct timespec listedChange_ {};
  struct timespec listedModification_ {};
};

class HostDrive : public Drive {
 public:
  HostDrive(std::unique_ptr<HostDirectory> root, std::string rootPath)
      : root_(std::move(root)), rootPath_(std::move(rootPath)) {}
  std::unique_ptr<Directory> Root() override { return std::move(root_); }
  bool StoredOrder() const override { return false; }
  std::string HostRoot() const override { return rootPath_; }
  bool ReadsAhead() const override { return true; }
  std::string Container() const override { return std::string(); }

 private:
  std::unique_ptr<HostDirectory> root_;
  std::string rootPath_;
};

}  // namespace

bool SameHostLook(const Entry& a, const Entry& b) {
  auto* first = dynamic_cast<const HostIdentity*>(a.identity.get());
  auto* second = dynamic_cast<const HostIdentity*>(b.identity.get());
  if (first == nullptr || second == nullptr) return false;
  const struct stat& x = first->st;
  const struct stat& y = second->st;
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino && x.st_mode == y.st_mode &&
         x.st_size == y.st_size && Same(x.st_mtim, y.st_mtim) && Same(x.st_ctim, y.st_ctim) &&
         a.attribute == b.attribute && a.size == b.size && a.time == b.time && a.date == b.date;
}

std::unique_ptr<File> OpenToPeek(Directory& dir, const Entry& listed) {
  auto* host = dynamic_cast<HostDirectory*>(&dir);
  return host != nullptr ? host->OpenToPeek(listed) : dir.Open(listed, false, OpenRead);
}

std::unique_ptr<Drive> OpenHostDrive(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A root that this user may not read is still a drive; the walk reports
  // that it cannot be read and goes on with the rest.
  if (!fd.Valid() && errno == EACCES) fd.Reset(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) {
    SetSystemError(errno);
    return nullptr;
  }
  auto root = std::make_unique<HostDirectory>(std::move(fd), std::string(), 0);
  if (!root->Identify()) return nullptr;
  root->BecomeRoot();
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
  return std::make_unique<HostDrive>(std::move(root), real ? real.get() : "");
}

}  // namespace host

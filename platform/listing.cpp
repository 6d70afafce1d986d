// Reading a directory into the DOS view.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "platform/host.h"

namespace host {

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
    entry.host = name;
    entry.shown = FoldName(entry.host);
    entry.directory = type == DT_DIR;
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
      for (std::size_t k = i; k < end; ++k) entries[k].shown = entries[k].host;
    }
    i = end;
  }
  return true;
}

}  // namespace host

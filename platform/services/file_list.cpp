// --files-from: the run takes the listed host files alone, and the
// directories on the way to them.
//
// Each path is checked once, as it is read, from its drive's root down: every
// directory on the way a directory of the drive's own file system, no link
// among them, and the file itself a regular file. What passes becomes a tree
// of the host names below each drive's root, whose nodes are the parts of the
// directories on the way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/fd.h"
#include "platform/services/services.h"
#include "platform/setup/setup.h"

using namespace host;

namespace {

// A directory on the way to listed files: its entries that the run takes,
// by host name, each with the part below it (null for a listed file).
class ListedDirectory : public Part {
 public:
  std::vector<std::pair<std::string, std::shared_ptr<const ListedDirectory>>> taken;

  bool Takes(const Entry& entry, bool container, PartPtr& below) const override {
    auto found = std::lower_bound(
        taken.begin(), taken.end(), entry.name,
        [](const auto& item, const std::string& name) { return item.first < name; });
    if (found == taken.end() || found->first != entry.name) return false;
    // An entry that changed its kind since it was listed is not the one listed.
    bool directory = entry.directory && !container;
    if (directory != (found->second != nullptr)) return false;
    below = found->second;
    return true;
  }
};

// Set by a list: a drive with no listed file is taken not at all.
bool Listed = false;
std::shared_ptr<const ListedDirectory> ListedRoots[26];

// Builds the directory of the paths in [first, last) of sorted, each with
// the same directories up to depth characters.
std::shared_ptr<ListedDirectory> Build(const std::vector<std::string>& sorted, std::size_t first,
                                       std::size_t last, std::size_t depth) {
  auto dir = std::make_shared<ListedDirectory>();
  for (std::size_t at = first; at < last;) {
    const std::string& path = sorted[at];
    std::size_t slash = path.find('/', depth);
    std::string name =
        path.substr(depth, slash == std::string::npos ? std::string::npos : slash - depth);
    if (slash == std::string::npos) {
      // A file; a path below the same name, had it become a directory
      // meanwhile, is not listed with it.
      dir->taken.emplace_back(name, nullptr);
      ++at;
      while (at < last && sorted[at].compare(depth, name.size() + 1, name + "/") == 0) ++at;
      continue;
    }
    std::string prefix = path.substr(0, slash + 1);
    std::size_t end = at + 1;
    while (end < last && sorted[end].compare(0, prefix.size(), prefix) == 0) ++end;
    dir->taken.emplace_back(name, Build(sorted, at, end, slash + 1));
    at = end;
  }
  // A name both listed as a file and on the way to others (the tree changed
  // while the list was read) is kept as the directory.
  std::stable_sort(dir->taken.begin(), dir->taken.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second && !b.second);
  });
  dir->taken.erase(std::unique(dir->taken.begin(), dir->taken.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   dir->taken.end());
  return dir;
}

// The path with "." and empty names left out and ".." taken back, from the
// working directory where it is relative.
std::string Plain(const std::string& path, const std::string& working) {
  std::string whole = path[0] == '/' ? path : working + "/" + path;
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= whole.size();) {
    std::size_t slash = whole.find('/', at);
    if (slash == std::string::npos) slash = whole.size();
    std::string name = whole.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(std::move(name));
  }
  std::string plain;
  for (const std::string& name : names) plain += "/" + name;
  return plain.empty() ? "/" : plain;
}

// The drive whose root holds path deepest, and path below that root.
int DriveHolding(const std::string& path, std::string& rest) {
  int best = -1;
  std::size_t bestLength = 0;
  for (int i = 0; i < 26; ++i) {
    std::string root = HostRootOf(i);
    if (root.empty() || root.size() < bestLength) continue;
    std::string prefix = root == "/" ? root : root + "/";
    if (path != root && path.compare(0, prefix.size(), prefix) != 0) continue;
    best = i;
    bestLength = root.size();
    rest = path == root ? std::string() : path.substr(prefix.size());
  }
  return best;
}

std::string Shown(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return shown;
}

// The directories of the last path checked, from a drive's root down, so
// that the next path in the same directory opens nothing again.
struct Way {
  int drive = -1;
  dev_t device = 0;
  std::vector<std::string> names;
  std::vector<Fd> dirs;  // dirs[0] is the root, dirs[k] the directory names[k - 1]
};

// Why the file rest below drive's root is not one the run can take, or empty.
std::string Check(Way& way, int drive, const std::string& rest) {
  if (way.drive != drive) {
    way = Way();
    Fd root(::open(HostRootOf(drive).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!root.Valid() || ::fstat(root.Get(), &st) != 0) return std::strerror(errno);
    way.drive = drive;
    way.device = st.st_dev;
    way.dirs.push_back(std::move(root));
  }
  std::vector<std::string> names;
  for (std::size_t at = 0; at < rest.size();) {
    std::size_t slash = rest.find('/', at);
    if (slash == std::string::npos) slash = rest.size();
    names.push_back(rest.substr(at, slash - at));
    at = slash + 1;
  }
  std::string file = names.back();
  names.pop_back();
  std::size_t kept = 0;
  while (kept < names.size() && kept < way.names.size() && names[kept] == way.names[kept]) ++kept;
  way.names.resize(kept);
  way.dirs.resize(kept + 1);
  for (std::size_t k = kept; k < names.size(); ++k) {
    const std::string& name = names[k];
    if (name[0] == '.')
      return "it lies in a directory whose name begins with a dot, which the walk passes over";
    int parent = way.dirs.back().Get();
    Fd dir(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir.Valid()) {
      int error = errno;
      if (error == ENOENT) return "it does not exist";
      if (error == ENOTDIR && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISLNK(st.st_mode) ? "a link lies on the way to it"
                                   : "a file lies on the way to it, where a directory should be";
      return std::strerror(error);
    }
    if (::fstat(dir.Get(), &st) != 0) return std::strerror(errno);
    if (st.st_dev != way.device)
      return std::string("it lies on another file system than drive ") +
             static_cast<char>('A' + drive) + ":";
    way.names.push_back(name);
    way.dirs.push_back(std::move(dir));
  }
  struct stat st {};
  if (::fstatat(way.dirs.back().Get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? "it does not exist" : std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a link, which the walk never follows";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  return std::string();
}

}  // namespace

namespace host {

bool FileListed() {
  return Listed;
}

void StopFileList() {
  for (auto& root : ListedRoots) root.reset();
  Listed = false;
}

PartPtr ListedPart(int drive) {
  if (!Listed) return nullptr;
  static const PartPtr none = std::make_shared<ListedDirectory>();
  return ListedRoots[drive] ? PartPtr(ListedRoots[drive]) : none;
}

}  // namespace host

int SetFileList(const char* path, bool nul, const std::string& letters,
                std::vector<std::string>& refused) {
  for (auto& root : ListedRoots) root.reset();
  Listed = false;
  bool standardInput = std::strcmp(path, "-") == 0;
  Fd owned;
  if (!standardInput) {
    owned.Reset(::open(path, O_RDONLY | O_CLOEXEC));
    if (!owned.Valid()) {
      SetSystemError(errno);
      return -1;
    }
  }
  int fd = standardInput ? 0 : owned.Get();
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  std::string working = cwd ? cwd.get() : "/";
  std::vector<std::string> taken[26];
  Way way;
  auto take = [&](const std::string& line) {
    if (line.empty()) return;
    std::string plain = Plain(line, working);
    std::string rest;
    int drive = DriveHolding(plain, rest);
    std::string why;
    if (drive < 0) {
      why = "no mapped drive holds it";
    } else if (letters.find(static_cast<char>('A' + drive)) == std::string::npos) {
      why = std::string("it lies on drive ") + static_cast<char>('A' + drive) +
            ":, which the words do not walk";
    } else if (rest.empty()) {
      why = "it is not a regular file";
    } else {
      why = Check(way, drive, rest);
    }
    if (why.empty()) {
      taken[drive].push_back(std::move(rest));
    } else {
      refused.push_back(Shown(line) + ": " + why);
    }
  };
  char separator = nul ? '\0' : '\n';
  std::string pending;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      SetSystemError(errno);
      return -1;
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == separator) {
        take(pending);
        pending.clear();
      } else {
        pending += buffer[i];
      }
    }
  }
  take(pending);
  for (int i = 0; i < 26; ++i) {
    if (taken[i].empty()) continue;
    std::sort(taken[i].begin(), taken[i].end());
    taken[i].erase(std::unique(taken[i].begin(), taken[i].end()), taken[i].end());
    ListedRoots[i] = Build(taken[i], 0, taken[i].size(), 0);
    std::vector<std::string>().swap(taken[i]);
  }
  Listed = true;
  ApplyParts();
  return 0;
}

// What the fuzz targets share: a scratch directory of their own, made once
// under $TMPDIR and made the working directory, with standard output gone;
// a tree inside it made anew for every input; whole-file reads and writes
// that end the fuzzer when they fail; and the real tools that make the
// templates, run quietly.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace testing_support {

inline std::string MakeFuzzScratch() {
  const char* temporary = std::getenv("TMPDIR");
  std::string pattern =
      std::string(temporary != nullptr ? temporary : "/tmp") + "/klaricom-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) std::abort();
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);
  return pattern;
}

// Removes a tree without following any link in it.
inline void RemoveFuzzTree(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* name, const struct stat*, int kind, struct FTW*) {
        if (kind == FTW_DP) return ::rmdir(name) == 0 ? 0 : -1;
        ::unlink(name);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// The tree of one input: path removed with everything in it, made anew,
// empty, and made the working directory.
inline void FreshFuzzTree(const std::string& path) {
  RemoveFuzzTree(path);
  if (::mkdir(path.c_str(), 0755) != 0 || ::chdir(path.c_str()) != 0) std::abort();
}

// The names in a directory, "." and ".." left out.
inline std::set<std::string> FuzzNames(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) std::abort();
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

// Ends the fuzzer if the directory holds a name that allowed does not: a
// run wrote beside what it was given.
inline void CheckNothingBeside(const char* target, const std::string& path,
                               const std::set<std::string>& allowed) {
  for (const std::string& name : FuzzNames(path)) {
    if (allowed.count(name) != 0) continue;
    std::fprintf(stderr, "%s: '%s' appeared beside the drive\n", target, name.c_str());
    std::abort();
  }
}

// Writes a whole file, or ends the fuzzer: a scratch file that cannot be
// written would make every later input meaningless.
inline void WriteFuzzFile(const std::string& path, const void* bytes, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

// A whole file's bytes; false if it cannot be opened or read.
inline bool ReadFuzzFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return got == 0;
}

// Runs a real tool that makes a template of the target, or ends the fuzzer,
// saying which packages the target needs.
inline void RunFuzzTool(const char* target, const std::string& command, const char* needs) {
  std::string line = "MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) {
    std::fprintf(stderr, "%s: '%s' failed; it needs %s\n", target, command.c_str(), needs);
    std::abort();
  }
}

// The bytes of a template the tools made, or the end of the fuzzer.
inline std::string FuzzTemplate(const char* target, const std::string& path) {
  std::string bytes;
  if (!ReadFuzzFile(path, bytes)) {
    std::fprintf(stderr, "%s: a template was not made\n", target);
    std::abort();
  }
  return bytes;
}

}  // namespace testing_support

// What the fuzz targets share: a scratch directory of their own, made once
// under $TMPDIR and made the working directory, with standard output gone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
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

// Writes a whole file, or ends the fuzzer: a scratch file that cannot be
// written would make every later input meaningless.
inline void WriteFuzzFile(const std::string& path, const void* bytes, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

}  // namespace testing_support

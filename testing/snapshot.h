// The bytes of every file below a directory, for a test that checks a run
// changed nothing there.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "testing/tree.h"

namespace testing_support {

// Every regular file below root, by its path relative to it, with its bytes.
inline std::map<std::string, std::string> Contents(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_symlink() && entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = ReadBytes(entry.path().string());
  }
  return files;
}

}  // namespace testing_support

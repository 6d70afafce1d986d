// What Debian's arj lists of an archive, for the tests that check a rewrite
// against it.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fat_image.h"

namespace testing_support {

// What arj lists of each member, keyed by its path: its revision, host,
// time, attributes and the GUA bits; not the sizes, ratio and method, which
// a heal changes.
inline std::map<std::string, std::string> ArjListing(const std::string& archive) {
  std::map<std::string, std::string> fields;
  std::istringstream out(Capture("arj v " + archive));
  std::string line, path;
  while (std::getline(out, line)) {
    if (line.size() > 5 && line[3] == ')' && line.find_first_not_of("0123456789") == 3) {
      path = line.substr(5);
      continue;
    }
    // " 11 UNIX      6      6 1.000 26-12-20 17:30:03 -rw-r--r-- ---  +0"
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (!path.empty() && w.size() >= 9)
      fields[path] = w[0] + " " + w[1] + " " + w[5] + " " + w[6] + " " + w[7] + " " + w[8];
    path.clear();
  }
  return fields;
}

}  // namespace testing_support

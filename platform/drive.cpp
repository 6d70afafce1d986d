// What every kind of drive shares.
#include "platform/drive.h"

#include <algorithm>

#include "platform/host.h"

namespace host {

bool FindNamed(const std::vector<Entry>& entries, const std::string& name, Entry& entry) {
  const Entry* found = nullptr;
  int alike = 0;
  for (const Entry& candidate : entries) {
    if (candidate.name == name || candidate.shown == name) {
      entry = candidate;
      return true;
    }
    if (EqualIgnoringCase(candidate.name, name)) {
      found = &candidate;
      ++alike;
    }
  }
  if (alike != 1) {
    SetError(ErrorFileNotFound, alike == 0 ? "it does not exist" : "the name is ambiguous");
    return false;
  }
  entry = *found;
  return true;
}

int ReadExactly(File& file, std::uint64_t position, void* into, std::size_t count) {
  char* to = static_cast<char*>(into);
  while (count > 0) {
    unsigned part = static_cast<unsigned>(std::min<std::size_t>(count, 1u << 20));
    int got = file.Read(static_cast<std::int64_t>(position), to, part);
    if (got < 0) return -1;
    if (got == 0) return 0;
    to += got;
    position += static_cast<unsigned>(got);
    count -= static_cast<unsigned>(got);
  }
  return 1;
}

}  // namespace host

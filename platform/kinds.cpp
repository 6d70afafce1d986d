// Which kind of drive a --drive path is. A new kind adds its line here.
#include <sys/stat.h>

#include "platform/drive.h"
#include "platform/fat_drive.h"
#include "platform/host_drive.h"

namespace host {

namespace {

// A regular file or block device is a disk image: PATH, or PATH@N for its
// partition N where PATH@N itself does not exist.
bool IsImage(const char* path, std::string& image, unsigned& partition) {
  struct stat st {};
  image = path;
  partition = 0;
  if (::stat(path, &st) != 0) {
    std::size_t at = image.rfind('@');
    bool number = at != std::string::npos && at + 2 == image.size() && image[at + 1] >= '1' &&
                  image[at + 1] <= '4';
    if (!number || ::stat(image.substr(0, at).c_str(), &st) != 0) return false;
    partition = static_cast<unsigned>(image[at + 1] - '0');
    image.resize(at);
  }
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

}  // namespace

std::unique_ptr<Drive> OpenDrive(char letter, const char* path, bool reportOnly) {
  std::string image;
  unsigned partition = 0;
  if (IsImage(path, image, partition)) return OpenFatDrive(letter, image, partition, reportOnly);
  return OpenHostDrive(path);
}

}  // namespace host

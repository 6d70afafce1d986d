// Which kind of drive a --drive path is. A new kind adds its line here.
#include <sys/stat.h>

#include "platform/drive.h"
#include "platform/fat_drive.h"
#include "platform/host_drive.h"

namespace host {

namespace {

// A regular file or block device is a disk image: PATH, or PATH@N for its
// partition N (1 to 128) where PATH@N itself does not exist.
bool IsImage(const char* path, std::string& image, unsigned& partition) {
  struct stat st {};
  image = path;
  partition = 0;
  if (::stat(path, &st) != 0) {
    std::size_t at = image.rfind('@');
    std::string digits = at == std::string::npos ? "" : image.substr(at + 1);
    bool number = !digits.empty() && digits.size() <= 3 && digits[0] != '0' &&
                  digits.find_first_not_of("0123456789") == std::string::npos &&
                  std::stoul(digits) <= 128;
    if (!number || ::stat(image.substr(0, at).c_str(), &st) != 0) return false;
    partition = static_cast<unsigned>(std::stoul(digits));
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

// Which kind of drive a --drive path is. A new kind adds its line here.
#include <sys/stat.h>

#include "platform/containers/containers.h"
#include "platform/drive/drive.h"
#include "platform/fat/fat_drive.h"
#include "platform/host/host_drive.h"

namespace host {

namespace {

// A regular file or block device is a disk image: PATH, or PATH@N for its
// partition N (from 1, as Linux numbers them; a number Linux does not give
// is refused by the volume's own line) where PATH@N itself does not exist.
bool IsImage(const char* path, std::string& image, unsigned& partition) {
  struct stat st {};
  image = path;
  partition = 0;
  if (::stat(path, &st) != 0) {
    std::size_t at = image.rfind('@');
    std::string digits = at == std::string::npos ? "" : image.substr(at + 1);
    bool number = !digits.empty() && digits.size() <= 9 && digits[0] != '0' &&
                  digits.find_first_not_of("0123456789") == std::string::npos;
    if (!number || ::stat(image.substr(0, at).c_str(), &st) != 0) return false;
    partition = static_cast<unsigned>(std::stoul(digits));
    image.resize(at);
  }
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

// A drive of any kind, whose archives show as directories.
class WithArchives : public Drive {
 public:
  explicit WithArchives(std::unique_ptr<Drive> kind) : kind_(std::move(kind)) {}
  std::unique_ptr<Directory> Root() override { return WithContainers(kind_->Root(), 0); }
  bool StoredOrder() const override { return kind_->StoredOrder(); }
  std::string HostRoot() const override { return kind_->HostRoot(); }
  std::string Container() const override { return kind_->Container(); }
  bool ReadsAhead() const override { return kind_->ReadsAhead(); }

 private:
  std::unique_ptr<Drive> kind_;
};

std::unique_ptr<Drive> Chosen(char letter, const char* path, bool reportOnly) {
  std::string image;
  unsigned partition = 0;
  if (IsImage(path, image, partition)) return OpenFatDrive(letter, image, partition, reportOnly);
  return OpenHostDrive(path);
}

}  // namespace

std::unique_ptr<Drive> OpenDrive(char letter, const char* path, bool reportOnly) {
  std::unique_ptr<Drive> kind = Chosen(letter, path, reportOnly);
  return kind ? std::make_unique<WithArchives>(std::move(kind)) : nullptr;
}

}  // namespace host

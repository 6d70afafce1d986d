// Which kind of drive a --drive path is. A new kind adds its line here.
#include "platform/containers/kinds.h"

#include <sys/stat.h>

#include "platform/base/errors.h"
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

// An archive or a CD image given as a drive: its root is the drive's, and
// it is written anew (healed, quarantined) where it lies, in the host
// directory that holds it, which is held open for that alone.
class ContainerDrive : public Drive {
 public:
  ContainerDrive(std::unique_ptr<Drive> holder, std::unique_ptr<Directory> root, std::string path)
      : holder_(std::move(holder)), root_(std::move(root)), path_(std::move(path)) {}
  std::unique_ptr<Directory> Root() override { return std::move(root_); }
  bool StoredOrder() const override { return false; }
  std::string HostRoot() const override { return std::string(); }
  std::string Container() const override { return path_; }
  bool ReadsAhead() const override { return false; }

 private:
  std::unique_ptr<Drive> holder_;
  std::unique_ptr<Directory> root_;
  std::string path_;
};

// The container that the regular file at path is, as a drive; null, with
// the error set, where it is none.
std::unique_ptr<Drive> OpenContainerDrive(const std::string& path) {
  std::string folder = ".", name = path;
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos) {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  std::unique_ptr<Drive> holder = OpenHostDrive(folder.c_str());
  if (!holder) return nullptr;
  std::shared_ptr<Directory> dir = holder->Root();
  Entry file;
  if (!dir || !dir->Resolve(name, file)) return nullptr;
  if (file.directory) {
    SetError(ErrorNotAllowed, "it is a directory");
    return nullptr;
  }
  std::unique_ptr<Directory> root = EnterContainerFile(dir, file);
  if (!root) return nullptr;
  std::string resolved = holder->HostRoot();
  resolved += resolved == "/" ? name : "/" + name;
  return std::make_unique<ContainerDrive>(std::move(holder), std::move(root), resolved);
}

std::unique_ptr<Drive> Chosen(char letter, const char* path, bool reportOnly) {
  std::string image;
  unsigned partition = 0;
  if (!IsImage(path, image, partition)) return OpenHostDrive(path);
  std::unique_ptr<Drive> disk = OpenFatDrive(letter, image, partition, reportOnly);
  // A regular file that holds no disk may be an archive or a CD image; a
  // disk that is damaged, locked or in use is not looked at again.
  struct stat st {};
  if (disk || partition != 0 || !LastFailure().otherKind || ::stat(path, &st) != 0 ||
      !S_ISREG(st.st_mode))
    return disk;
  int code = DosError();
  std::string why = DosErrorText();
  std::unique_ptr<Drive> container = OpenContainerDrive(path);
  if (container) return container;
  // Neither: the line says what the file is not. A container that is there
  // but damaged, unreadable or of a kind not opened keeps its own line.
  if (LastFailure().otherKind)
    SetError(static_cast<DosErrorCode>(code),
             why + ", nor a CD image or an archive that klaricom reads");
  return nullptr;
}

}  // namespace

std::unique_ptr<Drive> OpenDrive(char letter, const char* path, bool reportOnly) {
  std::unique_ptr<Drive> kind = Chosen(letter, path, reportOnly);
  return kind ? std::make_unique<WithArchives>(std::move(kind)) : nullptr;
}

}  // namespace host

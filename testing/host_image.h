// The tests' image file: a host file read and written by pread and pwrite,
// for a layout tested beneath the volumes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/base/errors.h"
#include "platform/disks/disk.h"

namespace testing_support {

class HostImage : public host::disks::ImageFile {
 public:
  explicit HostImage(int fd) : fd_(fd) {}
  ~HostImage() override { ::close(fd_); }
  std::uint64_t Size() const override {
    struct stat status {};
    return ::fstat(fd_, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  }
  bool Read(std::uint64_t position, void* bytes, std::size_t count) override {
    return Move(position, static_cast<char*>(bytes), count, false);
  }
  bool Write(std::uint64_t position, const void* bytes, std::size_t count) override {
    ++writes;
    return Move(position, static_cast<char*>(const_cast<void*>(bytes)), count, true);
  }
  bool Flush() override { return ::fsync(fd_) == 0; }

  int writes = 0;

 private:
  bool Move(std::uint64_t position, char* bytes, std::size_t count, bool write) {
    for (std::size_t done = 0; done < count;) {
      off_t at = static_cast<off_t>(position + done);
      ssize_t moved = write ? ::pwrite(fd_, bytes + done, count - done, at)
                            : ::pread(fd_, bytes + done, count - done, at);
      if (moved <= 0) {
        if (moved < 0) {
          host::SetSystemError(errno);
        } else {
          host::SetError(ErrorDamaged, "the image ends early");
        }
        return false;
      }
      done += static_cast<std::size_t>(moved);
    }
    return true;
  }
  int fd_;
};

// The image file at path, open for reading and, if asked, writing; null if
// it cannot be opened.
inline std::shared_ptr<HostImage> OpenHostImage(const std::string& path, bool writable = false) {
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<HostImage>(fd);
}

// The files beside an image in its directory, by relative names that stay
// inside it; null for any other name.
inline host::disks::OpenBeside BesideIn(const std::string& directory) {
  return [directory](const std::string& name) -> std::shared_ptr<host::disks::ImageFile> {
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return nullptr;
    return OpenHostImage(directory + "/" + name);
  };
}

}  // namespace testing_support

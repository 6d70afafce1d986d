// An unnamed temporary file in $TMPDIR (or /tmp), gone when it is closed:
// where a member too large to hold in memory is unpacked, and where a new
// file is made before it takes an old one's place. Part of the platform's
// insides.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/drive.h"
#include "platform/fd.h"
#include "platform/host.h"

namespace host {

class TemporaryFile : public File {
 public:
  explicit TemporaryFile(Fd fd) : fd_(std::move(fd)) {}
  static std::unique_ptr<TemporaryFile> Make() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == 0) dir = "/tmp";
    Fd fd(::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
      SetSystemError(errno);
      return nullptr;
    }
    return std::make_unique<TemporaryFile>(std::move(fd));
  }
  bool StampOf(Stamp& stamp) override {
    stamp = Stamp();
    return true;
  }
  std::int64_t Length() override { return length_; }
  int Read(std::int64_t position, void* bytes, unsigned count) override {
    if (position >= length_) return 0;
    count = static_cast<unsigned>(std::min<std::int64_t>(count, length_ - position));
    ssize_t got = ::pread(fd_.Get(), bytes, count, static_cast<off_t>(position));
    if (got < 0) SetSystemError(errno);
    return static_cast<int>(got);
  }
  int Write(std::int64_t position, const void* bytes, unsigned count) override {
    ssize_t put = ::pwrite(fd_.Get(), bytes, count, static_cast<off_t>(position));
    if (put < 0) {
      SetSystemError(errno);
      return -1;
    }
    length_ = std::max<std::int64_t>(length_, position + put);
    return static_cast<int>(put);
  }
  bool Flush() override { return true; }
  bool Resize(std::uint32_t length) override {
    if (::ftruncate(fd_.Get(), length) != 0) {
      SetSystemError(errno);
      return false;
    }
    length_ = length;
    return true;
  }
  bool Close() override {
    fd_.Reset(-1);
    return true;
  }

 private:
  Fd fd_;
  std::int64_t length_ = 0;
};

}  // namespace host

// An unnamed temporary file in $TMPDIR (or /tmp), gone when it is closed:
// where a member too large to hold in memory is unpacked, and where a new
// file is made before it takes an old one's place. Where no such file can be
// made or written (no $TMPDIR, a full one), its contents are held in memory
// instead, up to MostInMemory; past that a write fails and says why. Part of
// the platform's insides.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/fd.h"
#include "platform/drive/drive.h"

namespace host {

class TemporaryFile : public File {
 public:
  static constexpr std::int64_t MostInMemory = std::int64_t{64} << 20;

  static std::unique_ptr<TemporaryFile> Make() {
    auto made = std::make_unique<TemporaryFile>();
    const char* dir = std::getenv("TMPDIR");
    made->dir_ = dir == nullptr || *dir == 0 ? "/tmp" : dir;
    int injected = Fault("tmpfile");
    made->fd_.Reset(
        injected != 0 ? -1 : ::open(made->dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!made->fd_.Valid())
      made->why_ = "no temporary file could be made in " + made->dir_ + " (" +
                   Reason(injected != 0 ? injected : errno) + ")";
    return made;
  }

  // Why the contents are held in memory, or empty while they are in the file.
  const std::string& Why() const { return why_; }
  bool InMemory() const { return !fd_.Valid(); }

  bool StampOf(Stamp& stamp) override {
    stamp = Stamp();
    return true;
  }
  std::int64_t Length() override { return length_; }
  int Read(std::int64_t position, void* bytes, unsigned count) override {
    if (position >= length_) return 0;
    count = static_cast<unsigned>(std::min<std::int64_t>(count, length_ - position));
    if (InMemory()) {
      std::memcpy(bytes, memory_.data() + position, count);
      return static_cast<int>(count);
    }
    ssize_t got = ::pread(fd_.Get(), bytes, count, static_cast<off_t>(position));
    if (got < 0) SetSystemError(errno);
    return static_cast<int>(got);
  }
  int Write(std::int64_t position, const void* bytes, unsigned count) override {
    if (!InMemory()) {
      // A disk that fills takes part of a write, and refuses the rest.
      const char* from = static_cast<const char*>(bytes);
      unsigned done = 0;
      int error = 0;
      while (done < count && error == 0) {
        int injected = Fault("tmpwrite");
        ssize_t put = injected != 0 ? -1
                                    : ::pwrite(fd_.Get(), from + done, count - done,
                                               static_cast<off_t>(position + done));
        if (put > 0) {
          done += static_cast<unsigned>(put);
          length_ = std::max<std::int64_t>(length_, position + done);
        } else if (put < 0 && injected == 0 && errno == EINTR) {
          continue;
        } else {
          error = injected != 0 ? injected : put < 0 ? errno : ENOSPC;
        }
      }
      if (error == 0) return static_cast<int>(count);
      // The file cannot take it: what it holds moves to memory, if it fits.
      why_ = "the temporary file in " + dir_ + " could not be written (" + Reason(error) + ")";
      if (!ToMemory()) return -1;
    }
    if (!Fits(position + count)) return -1;
    if (static_cast<std::int64_t>(memory_.size()) < position + count)
      memory_.resize(static_cast<std::size_t>(position + count));
    std::memcpy(memory_.data() + position, bytes, count);
    length_ = std::max<std::int64_t>(length_, position + count);
    return static_cast<int>(count);
  }
  bool Flush() override { return true; }
  bool Resize(std::uint32_t length) override {
    if (InMemory()) {
      if (!Fits(length)) return false;
      memory_.resize(length);
    } else if (::ftruncate(fd_.Get(), length) != 0) {
      SetSystemError(errno);
      return false;
    }
    length_ = length;
    return true;
  }
  bool Close() override {
    fd_.Reset(-1);
    std::string().swap(memory_);
    length_ = 0;
    return true;
  }

 private:
  static std::string Reason(int error) {
    std::string text = std::strerror(error);
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
  }
  bool Fits(std::int64_t length) {
    if (length <= MostInMemory) return true;
    SetError(ErrorSystem, why_ + ", and more than 64 MiB is not held in memory");
    return false;
  }
  bool ToMemory() {
    if (!Fits(length_)) return false;
    std::string held(static_cast<std::size_t>(length_), '\0');
    int read = ReadExactly(*this, 0, held.data(), held.size());
    if (read != 1) {
      if (read == 0) SetSystemError(EIO);
      return false;
    }
    memory_ = std::move(held);
    fd_.Reset(-1);
    return true;
  }

  Fd fd_;
  std::string dir_;
  std::string why_;
  std::string memory_;
  std::int64_t length_ = 0;
};

}  // namespace host

// The bytes of an archive in a drive's open file, for any archive format.
// Part of the platform's insides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/archives/archive_format.h"

namespace host::archives {

// The bytes of a drive's open file, which does not change while they are
// read; small reads are served from a window of the file read whole, so
// that the records of a small archive take one read. A read past the end
// is damage: "the archive is damaged: it ends early".
class FileBytes : public Bytes {
 public:
  FileBytes(File& file, std::uint64_t size) : file_(file), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override;
  const std::vector<std::uint64_t>& VolumeStarts() const override { return volumeStarts_; }
  void SetVolumeStarts(std::vector<std::uint64_t> starts) { volumeStarts_ = std::move(starts); }

 private:
  bool ReadFile(std::uint64_t position, char* into, std::size_t count);
  File& file_;
  std::uint64_t size_;
  std::vector<char> window_;
  std::uint64_t windowAt_ = 0;
  std::vector<std::uint64_t> volumeStarts_;
};

}  // namespace host::archives

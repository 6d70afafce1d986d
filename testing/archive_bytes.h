// The bytes of an archive held in memory, as an archive format reads them,
// for the tests that run a format through its interface alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/archives/archive_format.h"
#include "platform/drive/drive.h"

namespace testing_support {

// Bytes that lie in memory held by someone else, such as a fuzzer's input.
class ViewBytes : public host::archives::Bytes {
 public:
  ViewBytes(const void* data, std::size_t size)
      : data_(static_cast<const char*>(data)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override {
    if (position > size_ || count > size_ - position) return false;
    std::memcpy(into, data_ + position, count);
    return true;
  }

 private:
  const char* data_;
  std::size_t size_;
};

class StringBytes : public host::archives::Bytes {
 public:
  explicit StringBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override {
    return ViewBytes(bytes_.data(), bytes_.size()).ReadAt(position, into, count);
  }
  const std::string& Held() const { return bytes_; }

 private:
  std::string bytes_;
};

// A member's packed bytes in memory, for a decoder alone.
class ViewPacked : public host::archives::Packed {
 public:
  ViewPacked(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  int Next() override { return at_ < size_ ? data_[at_++] : -1; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A file held in memory; the write numbered failAt (from 1) fails.
class MemoryFile : public host::File {
 public:
  bool StampOf(host::Stamp&) override { return true; }
  std::int64_t Length() override { return static_cast<std::int64_t>(bytes.size()); }
  int Read(std::int64_t, void*, unsigned) override { return -1; }
  int Write(std::int64_t position, const void* from, unsigned count) override {
    if (++writes == failAt) return -1;
    std::size_t at = static_cast<std::size_t>(position);
    if (bytes.size() < at + count) bytes.resize(at + count);
    std::memcpy(bytes.data() + at, from, count);
    return static_cast<int>(count);
  }
  bool Flush() override { return true; }
  bool Resize(std::uint32_t) override { return false; }
  bool Close() override { return true; }
  std::string bytes;
  int writes = 0;
  int failAt = 0;
};

// The CRC-16 of ARC, LHA and ZOO, from the formats' description (polynomial
// 0xA001, bits reflected, starting at 0), apart from the code under test.
inline std::uint16_t Crc16(const std::string& bytes) {
  unsigned crc = 0;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return static_cast<std::uint16_t>(crc);
}

// All that a file holds.
inline std::string Contents(host::File& file) {
  std::string out(static_cast<std::size_t>(file.Length()), '\0');
  for (std::size_t at = 0; at < out.size();) {
    int got = file.Read(static_cast<std::int64_t>(at), out.data() + at,
                        static_cast<unsigned>(std::min<std::size_t>(out.size() - at, 1 << 16)));
    if (got <= 0) return std::string();
    at += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace testing_support

// What every decoder of an archive format shares: the packed bytes read in
// order, the unpacked bytes given to a sink, the LSB-first bit reader of
// PKZIP 1.x and ARC, and the gathering of output into pieces. Part of the
// platform's insides; a decoder sees these and nothing of the platform.
//
// Each decoder reads the packed bytes in order and gives exactly size bytes
// to put, a piece at a time; the memory it holds is its own tables and
// window, whatever the size. It returns false with why set if the packed
// bytes cannot be what the method makes, or with why empty if put refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace host::archives {

// The packed bytes of one member, in order.
class Packed {
 public:
  virtual ~Packed() = default;
  // The next byte, or -1 once they are all read (or could not be).
  virtual int Next() = 0;
};

// Takes unpacked bytes, a piece at a time; false stops the giver.
using Put = std::function<bool(const char*, std::size_t)>;

// Bits in the order these methods store them: the lowest bit of each byte first.
class BitReader {
 public:
  explicit BitReader(Packed& in) : in_(in) {}
  // The next count bits (at most 24), the first read as the lowest; false past the end.
  bool Bits(int count, std::uint32_t& value) {
    while (held_ < count) {
      int byte = in_.Next();
      if (byte < 0) return false;
      bits_ |= static_cast<std::uint32_t>(byte) << held_;
      held_ += 8;
    }
    value = bits_ & ((1u << count) - 1);
    bits_ >>= count;
    held_ -= count;
    return true;
  }
  // Drops what is left of the byte being read (deflate's stored blocks
  // start at a byte).
  void Align() {
    bits_ = 0;
    held_ = 0;
  }

 private:
  Packed& in_;
  std::uint32_t bits_ = 0;
  int held_ = 0;
};

// Gathers output into pieces for put.
class Output {
 public:
  Output(std::uint64_t size, const Put& put) : left_(size), put_(put) {}
  ~Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // False once put refused.
  bool Byte(unsigned char c) {
    buffer_[used_++] = static_cast<char>(c);
    --left_;
    return used_ < sizeof buffer_ || Drain();
  }
  bool Done() const { return left_ == 0; }
  bool Drain() {
    bool taken = used_ == 0 || put_(buffer_, used_);
    used_ = 0;
    return taken;
  }

 private:
  std::uint64_t left_;
  const Put& put_;
  char buffer_[4096];
  std::size_t used_ = 0;
};

}  // namespace host::archives

// What the readers of the old archivers' formats (ARJ, ARC and PAK, LZH,
// ZOO) share beside the reading and writing of packed_range.h: ranges
// compared, and the unpacked bytes counted against the member's size and
// the archive's budget. Part of the platform's insides.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/archives/archive_format.h"
#include "platform/archives/packed.h"
#include "platform/archives/packed_range.h"
#include "platform/base/errors.h"
#include "platform/drive/drive.h"

namespace host::old {

using archives::Copy;
using archives::Packed;
using archives::PackedRange;
using archives::Put;
using archives::Writer;

inline bool Damaged(const std::string& why) {
  SetError(ErrorDamaged, "the archive is damaged: " + why);
  return false;
}

// count bytes at position, which must lie within the file.
inline bool ReadIn(archives::Bytes& bytes, std::uint64_t position, std::size_t count, std::string& out) {
  if (position > bytes.Size() || count > bytes.Size() - position) return Damaged("it ends early");
  out.resize(count);
  return count == 0 || bytes.ReadAt(position, out.data(), count);
}

inline const unsigned char* U8(const std::string& s, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// Whether old's bytes from..to are now's from at on: false, with the error
// set, where they differ or cannot be read.
inline bool Same(archives::Bytes& old, std::uint64_t from, std::uint64_t to, archives::Bytes& now,
                 std::uint64_t at) {
  if (to < from || at > now.Size() || to - from > now.Size() - at)
    return Damaged("the new archive did not read back as it was written");
  return archives::SameBytes(old, from, to, now, at);
}

// The unpacked bytes of one member on their way to put: never past the size
// it declares nor past the archive's budget, their check value kept by sum.
class Meter {
 public:
  using Sum = std::function<void(const char*, std::size_t)>;
  Meter(std::uint64_t size, std::uint64_t& budget, const archives::Put& put, Sum sum)
      : size_(size), budget_(budget), put_(put), sum_(std::move(sum)) {}
  Put Taker() {
    return [this](const char* piece, std::size_t count) {
      if (count > size_ - given_) {
        tooLong_ = true;
        return false;
      }
      if (count > budget_) {
        SetError(ErrorDamaged, "the archive unpacks to more than the limit for one archive (--unpack-limit)");
        stopped_ = true;
        return false;
      }
      budget_ -= count;
      given_ += count;
      sum_(piece, count);
      if (!put_(piece, count)) {
        stopped_ = true;
        return false;
      }
      return true;
    };
  }
  // What a decoder's result comes to: false, with the error set, unless
  // every byte of the size was given.
  bool Finish(bool decoded, const std::string& why, const PackedRange& in) const {
    if (tooLong_) return Damaged("a member unpacks to more than its declared size");
    if (!decoded) {
      if (stopped_ || in.Failed()) return false;
      // The decoders' words are of "its" data: here, a member's.
      return why.empty() ? false : Damaged("a member's" + why.substr(3));
    }
    if (given_ != size_) return Damaged("a member unpacks to less than its declared size");
    return true;
  }

 private:
  std::uint64_t size_;
  std::uint64_t& budget_;
  const archives::Put& put_;
  Sum sum_;
  std::uint64_t given_ = 0;
  bool tooLong_ = false, stopped_ = false;
};

}  // namespace host::old

// The unpacked bytes of one member counted on their way out, whatever the
// format: never past the size the member declares nor past the archive's
// budget. Part of the platform's insides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/archives/archive_format.h"
#include "platform/archives/packed_range.h"
#include "platform/base/errors.h"

namespace host::archives {

// The unpacked bytes of one member on their way to put: never past the size
// it declares nor past the archive's budget, their check value kept by sum.
class Meter {
 public:
  using Sum = std::function<void(const char*, std::size_t)>;
  Meter(std::uint64_t size, std::uint64_t& budget, const Put& put, Sum sum)
      : size_(size), budget_(budget), put_(put), sum_(std::move(sum)) {}
  Put Taker() {
    return [this](const char* piece, std::size_t count) {
      if (count > size_ - given_) {
        tooLong_ = true;
        return false;
      }
      if (count > budget_) {
        SetError(ErrorDamaged,
                 "the archive unpacks to more than the limit for one archive (--unpack-limit)",
                 VerdictOverLimit);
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
    if (tooLong_) return MemberDamaged(" unpacks to more than its declared size");
    if (!decoded) {
      if (stopped_ || in.Failed()) return false;
      // The decoders' words are of "its" data: here, a member's.
      return why.empty() ? false : MemberDamaged("'s" + why.substr(3));
    }
    if (given_ != size_) return MemberDamaged(" unpacks to less than its declared size");
    return true;
  }
  // Whether more was given than the size, or the budget or put stopped it.
  bool TooLong() const { return tooLong_; }
  bool Stopped() const { return stopped_; }
  // Whether every byte of the size was given.
  bool Whole() const { return given_ == size_; }

 private:
  static bool MemberDamaged(const std::string& why) { return Damaged("a member" + why); }
  std::uint64_t size_;
  std::uint64_t& budget_;
  const Put& put_;
  Sum sum_;
  std::uint64_t given_ = 0;
  bool tooLong_ = false, stopped_ = false;
};

}  // namespace host::archives

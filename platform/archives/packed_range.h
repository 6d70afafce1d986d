// The reading and writing every archive format's rewrite shares: a member's
// packed bytes read in order through a buffer, a new archive written in
// order through a buffer (a header written before the bytes it describes is
// written again in its place once they are), a range of the old archive
// copied into the new one, and compared with the new one. Part of the
// platform's insides.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/archives/archive_format.h"
#include "platform/archives/packed.h"
#include "platform/archives/scratch.h"
#include "platform/base/errors.h"
#include "platform/drive/drive.h"

namespace host::archives {

// A member's packed bytes, read through a buffer.
class PackedRange : public Packed {
 public:
  PackedRange(Bytes& bytes, std::uint64_t start, std::uint64_t length)
      : bytes_(bytes), at_(start), left_(length) {}
  int Next() override {
    if (next_ == held_ && !Fill()) return -1;
    return static_cast<unsigned char>(buffer_.data()[next_++]);
  }
  // The next piece of them, as many as are at hand; false past the end.
  bool Piece(const char*& bytes, std::size_t& count) {
    if (next_ == held_ && !Fill()) return false;
    bytes = buffer_.data() + next_;
    count = held_ - next_;
    next_ = held_;
    return true;
  }
  // Whether a read of the archive failed (not merely the end reached).
  bool Failed() const { return failed_; }
  bool AllRead() const { return left_ == 0 && next_ == held_; }

 private:
  bool Fill() {
    if (left_ == 0 || failed_) return false;
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    if (!bytes_.ReadAt(at_, buffer_.data(), part)) {
      failed_ = true;
      return false;
    }
    at_ += part;
    left_ -= part;
    next_ = 0;
    held_ = part;
    return true;
  }
  Bytes& bytes_;
  std::uint64_t at_;
  std::uint64_t left_;
  Scratch buffer_;
  std::size_t next_ = 0, held_ = 0;
  bool failed_ = false;
};

// The bytes in's range holds, given to put as they are read: a stored
// member's contents. False where put refused or a read failed (in.Failed(),
// its error set).
inline bool PutStored(PackedRange& in, const Put& put) {
  const char* piece = nullptr;
  std::size_t count = 0;
  while (in.Piece(piece, count))
    if (!put(piece, count)) return false;
  return !in.Failed();
}

// Writes what it is given, in order, through a buffer, into a file or into
// text (bytes kept to be compared once written).
class Writer {
 public:
  explicit Writer(File& out) : out_(&out) {}
  explicit Writer(std::string& text) : text_(&text) {}
  bool Put(const char* bytes, std::size_t count) {
    while (count > 0) {
      std::size_t part = std::min(count, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, bytes, part);
      used_ += part;
      bytes += part;
      count -= part;
      if (used_ == buffer_.size() && !Drain()) return false;
    }
    return true;
  }
  bool Put(const std::string& s) { return Put(s.data(), s.size()); }
  bool Drain() {
    if (!WriteAt(position_, buffer_.data(), used_)) return false;
    position_ += used_;
    used_ = 0;
    return true;
  }
  // Bytes already given, written again at position (drained first).
  bool Again(std::uint64_t position, const std::string& bytes) {
    return Drain() && WriteAt(position, bytes.data(), bytes.size());
  }
  std::uint64_t Position() const { return position_ + used_; }

 private:
  bool WriteAt(std::uint64_t position, const char* bytes, std::size_t count) {
    if (text_ != nullptr) {
      if (text_->size() < position + count) text_->resize(position + count);
      std::memcpy(text_->data() + position, bytes, count);
      return true;
    }
    for (std::size_t done = 0; done < count;) {
      int put = out_->Write(static_cast<std::int64_t>(position + done), bytes + done,
                            static_cast<unsigned>(count - done));
      if (put == 0) SetError(ErrorSystem, "the new archive could not be written whole");
      if (put <= 0) return false;
      done += static_cast<unsigned>(put);
    }
    return true;
  }
  File* out_ = nullptr;
  std::string* text_ = nullptr;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  std::size_t used_ = 0;
  std::uint64_t position_ = 0;
};

// The old archive's bytes start..end, given to the new one.
inline bool Copy(Bytes& from, std::uint64_t start, std::uint64_t end, Writer& to) {
  std::vector<char> buffer(1 << 16);
  while (start < end) {
    std::size_t part =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - start, buffer.size()));
    if (!from.ReadAt(start, buffer.data(), part) || !to.Put(buffer.data(), part)) return false;
    start += part;
  }
  return true;
}

// Whether old's bytes from..to stand in now from at on: false where a read
// fails (its error set) or they differ (ErrorDamaged).
inline bool SameBytes(Bytes& old, std::uint64_t from, std::uint64_t to, Bytes& now,
                      std::uint64_t at) {
  std::vector<char> a(1 << 16), b(1 << 16);
  while (from < to) {
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, a.size()));
    if (!old.ReadAt(from, a.data(), part) || !now.ReadAt(at, b.data(), part)) return false;
    if (std::memcmp(a.data(), b.data(), part) != 0) {
      return Damaged("the new archive did not read back as it was written");
    }
    from += part;
    at += part;
  }
  return true;
}

}  // namespace host::archives

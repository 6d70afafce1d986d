// The refusals of a write where none may happen, each in one wording: a
// drive that is never written (a CD image), and a file opened for reading
// alone. Part of the platform's insides.
#pragma once

#include <cstdint>

#include "platform/drive/drive.h"

namespace host {

enum class Refusal {
  ReadOnlyDrive,   // "the drive is read-only"
  OpenForReading,  // "the file is open for reading only"
};

// Sets the error of the refusal; false.
bool Refuse(Refusal why);

// A file that refuses every change with one refusal: a kind's read-only
// file defines the reads and leaves the writes to this.
class ReadOnlyFile : public File {
 public:
  explicit ReadOnlyFile(Refusal why) : why_(why) {}
  int Write(std::int64_t, const void*, unsigned) override {
    Refuse(why_);
    return -1;
  }
  bool Resize(std::uint32_t) override { return Refuse(why_); }

 private:
  Refusal why_;
};

}  // namespace host

// The one copy loop of a drive's files: every byte once and in order,
// whatever pieces the file reads in, and a clear failure where it does not.
#include "platform/drive/copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/base/errors.h"

namespace {

// A file of bytes that reads at most step bytes at a time, and fails a read
// at failAt, if set.
class PieceFile : public host::File {
 public:
  PieceFile(std::string bytes, unsigned step, std::int64_t failAt = -1)
      : bytes_(std::move(bytes)), step_(step), failAt_(failAt) {}
  bool StampOf(host::Stamp&) override { return true; }
  std::int64_t Length() override { return static_cast<std::int64_t>(bytes_.size()); }
  int Read(std::int64_t position, void* into, unsigned count) override {
    if (failAt_ >= 0 && position + count > failAt_) {
      host::SetError(ErrorSystem, "the read failed");
      return -1;
    }
    if (position >= Length()) return 0;
    std::size_t part = std::min<std::size_t>({count, step_, bytes_.size() - position});
    std::memcpy(into, bytes_.data() + position, part);
    return static_cast<int>(part);
  }
  int Write(std::int64_t, const void*, unsigned) override { return -1; }
  bool Flush() override { return true; }
  bool Resize(std::uint32_t) override { return false; }
  bool Close() override { return true; }

 private:
  std::string bytes_;
  std::size_t step_;
  std::int64_t failAt_;
};

std::string Counting(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST(CopyOut, GivesEveryByteOnceInOrderWhateverPiecesTheFileReads) {
  struct Case {
    std::size_t size;
    unsigned step;
  } cases[] = {{0, 1}, {1, 1}, {200'001, 7000}, {3 * 65536, 65536}, {70'000, 1u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes read " + std::to_string(c.step) + " at a time");
    std::string bytes = Counting(c.size);
    PieceFile file(bytes, c.step);
    std::string got;
    bool copied = host::CopyOut(file, bytes.size(), [&](const char* piece, std::size_t count) {
      EXPECT_LE(count, host::CopyPiece);
      got.append(piece, count);
      return true;
    });
    EXPECT_TRUE(copied);
    EXPECT_EQ(got, bytes);
  }
}

TEST(CopyOut, AFileThatEndsEarlyOrFailsOrAPutThatFailsStopsTheCopyWithTheReason) {
  std::string bytes = Counting(100'000);
  std::size_t puts = 0;
  auto count = [&](const char*, std::size_t) { return ++puts, true; };

  PieceFile shorter(bytes, 4096);
  host::SetError(ErrorNone, "");
  EXPECT_FALSE(host::CopyOut(shorter, bytes.size() + 10, count));
  EXPECT_EQ(DosError(), ErrorChanged);
  EXPECT_STREQ(DosErrorText(), "the file grew shorter while it was copied");
  EXPECT_EQ(puts, 1u);  // the whole first piece, never a part of the last

  PieceFile failing(bytes, 4096, 70'000);
  puts = 0;
  EXPECT_FALSE(host::CopyOut(failing, bytes.size(), count));
  EXPECT_STREQ(DosErrorText(), "the read failed");
  EXPECT_EQ(puts, 1u);

  PieceFile whole(bytes, 4096);
  puts = 0;
  EXPECT_FALSE(host::CopyOut(whole, bytes.size(), [&](const char*, std::size_t) {
    ++puts;
    return false;
  }));
  EXPECT_EQ(puts, 1u);
}

}  // namespace

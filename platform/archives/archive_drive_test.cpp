// The archive kind over a format of its own making: what the kind promises
// whatever the format, without ZIP's code beneath it.
#include "platform/archives/archive_drive.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/errors.h"
#include "platform/host/host_drive.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;
using host::archives::Bytes;
using host::archives::Change;
using host::archives::Member;
using host::archives::Put;

// A format read here and written by no one: "FAKE", then GAME.COM stored as
// it is; a second member, SECRET.COM, is one the format cannot unpack; a
// third, PACKED.COM, holds GAME.COM's bytes as if packed.
constexpr const char* NotWritten = "klaricom cannot write FAKE archives";
int Rewrites = 0;

class FakeArchive : public host::archives::Archive {
 public:
  bool Read(Bytes& bytes) override {
    char magic[4];
    if (bytes.Size() < 4 || !bytes.ReadAt(0, magic, 4) || std::memcmp(magic, "FAKE", 4) != 0) {
      host::SetError(ErrorDamaged, "the archive is damaged: it is not FAKE");
      return false;
    }
    members_.resize(3);
    members_[0].name = "GAME.COM";
    members_[0].size = bytes.Size() - 4;
    members_[0].stored = true;
    members_[0].data = 4;
    members_[1].name = "SECRET.COM";
    members_[1].cannotUnpack = "is encrypted";
    members_[2].name = "PACKED.COM";
    members_[2].size = bytes.Size() - 4;
    return true;
  }
  const std::vector<Member>& Members() const override { return members_; }
  bool Unpack(Bytes& bytes, std::size_t index, std::uint64_t& budget, const Put& put) override {
    std::string data(members_[index].size, '\0');
    if (data.size() > budget || !bytes.ReadAt(4, data.data(), data.size())) return false;
    budget -= data.size();
    return put(data.data(), data.size());
  }
  std::string CannotRewrite() const override { return NotWritten; }
  bool Rewrite(Bytes&, const Change&, host::File&) override {
    ++Rewrites;
    host::SetError(ErrorNotAllowed, "the rewrite was begun");
    return false;
  }
  bool CheckRewrite(Bytes&, Bytes&, const Change&) override {
    ++Rewrites;
    return false;
  }

 private:
  std::vector<Member> members_;
};

bool RecogniseFake(Bytes&, const std::string&) {
  return true;
}
std::unique_ptr<host::archives::Archive> MakeFake() {
  return std::make_unique<FakeArchive>();
}
const host::archives::Format Fake{"FAKE", "FAK", RecogniseFake, MakeFake};

host::Entry Listed(host::Directory& dir, const std::string& shown) {
  host::Listing entries;
  EXPECT_TRUE(dir.List(entries)) << DosErrorText();
  for (const host::Entry& entry : *entries) {
    host::Entry now;
    if (entry.shown == shown && dir.Look(entry, now)) return now;
  }
  ADD_FAILURE() << shown << " is not listed";
  return host::Entry();
}

class FormatNotWritten : public ::testing::Test {
 protected:
  void SetUp() override {
    Rewrites = 0;
    tree_.File("drive/A.FAK", "FAKE" + program_);
    drive_ = host::OpenHostDrive((tree_ / "drive").c_str());
    ASSERT_TRUE(drive_) << DosErrorText();
    parent_ = drive_->Root();
    host::Entry file = Listed(*parent_, "A.FAK");
    std::unique_ptr<host::File> opened = parent_->Open(file, true, OpenRead);
    ASSERT_TRUE(opened) << DosErrorText();
    root_ = host::EnterArchive(parent_, file, std::move(opened),
                               std::make_shared<std::uint64_t>(1u << 20), Fake);
    ASSERT_TRUE(root_) << DosErrorText();
  }

  const std::string program_ = std::string(2000, '\x90') + "infected";
  TempTree tree_;
  std::unique_ptr<host::Drive> drive_;
  std::shared_ptr<host::Directory> parent_;
  std::unique_ptr<host::Directory> root_;
};

TEST_F(FormatNotWritten, EveryRemedyIsRefusedWithTheFormatsReasonAndTheArchiveStaysAsItWas) {
  host::Entry game = Listed(*root_, "GAME.COM");
  EXPECT_FALSE(root_->Open(game, true, OpenReadWrite));
  EXPECT_STREQ(DosErrorText(), NotWritten);
  EXPECT_FALSE(root_->Rename(game, true, "GAME.VIR"));
  EXPECT_STREQ(DosErrorText(), NotWritten);
  // An archive inside this one is not written anew in it either.
  std::unique_ptr<host::File> read = root_->Open(game, true, OpenRead);
  ASSERT_TRUE(read) << DosErrorText();
  EXPECT_FALSE(root_->BeginReplacement(game, *read));
  EXPECT_STREQ(DosErrorText(), NotWritten);
  // Still read as it is, and never begun to be written.
  std::string bytes(program_.size(), '\0');
  EXPECT_EQ(read->Read(0, bytes.data(), static_cast<unsigned>(bytes.size())),
            static_cast<int>(bytes.size()));
  EXPECT_EQ(bytes, program_);
  EXPECT_TRUE(read->Close());
  EXPECT_EQ(Rewrites, 0);
  EXPECT_EQ(ReadBytes(tree_ / "drive/A.FAK"), "FAKE" + program_);
}

TEST_F(FormatNotWritten, AMemberItsFormatCannotUnpackIsRefusedWithWhy) {
  EXPECT_FALSE(root_->Open(Listed(*root_, "SECRET.COM"), true, OpenRead));
  EXPECT_EQ(DosError(), ErrorCannotRead);
  EXPECT_STREQ(DosErrorText(), "is encrypted");
}

// What a worker unpacked ahead of the walk counts against the archive's
// budget where the walk takes it, and only where the walk's own unpacking
// would have gone as the worker's did: never past what is left, nor for a
// member that says it is larger than that, nor for one not unpacked here.
TEST_F(FormatNotWritten, WhatAWorkerUnpackedCountsOnlyWithinWhatIsLeft) {
  host::Entry game = Listed(*root_, "GAME.COM");
  host::Entry packed = Listed(*root_, "PACKED.COM");
  const std::uint64_t size = program_.size();
  const std::uint64_t all = root_->UnpackLeft();
  EXPECT_TRUE(root_->CountUnpacked(game, size));
  EXPECT_EQ(root_->UnpackLeft(), all - size);
  // Down to 100 bytes left.
  EXPECT_TRUE(root_->CountUnpacked(game, root_->UnpackLeft() - 100));
  ASSERT_EQ(root_->UnpackLeft(), 100u);
  struct Case {
    const char* title;
    host::Entry entry;
    std::uint64_t bytes;
  } cases[] = {
      {"a stored member, more than is left", game, size},
      {"a packed member larger than what is left, though less was unpacked", packed, 50},
      {"a member its format cannot unpack", Listed(*root_, "SECRET.COM"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_FALSE(root_->CountUnpacked(c.entry, c.bytes));
    EXPECT_EQ(root_->UnpackLeft(), 100u);
  }
  EXPECT_TRUE(root_->CountUnpacked(game, 100));
  EXPECT_EQ(root_->UnpackLeft(), 0u);
}

}  // namespace

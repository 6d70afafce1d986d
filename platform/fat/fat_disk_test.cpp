// A FAT volume on a disk that does not own every byte in place (as a layer
// of an image over a backing file): a remedy that would write a byte the
// disk does not own is refused with the disk's reason before anything is
// written, and a new chain is made only of clusters the disk owns.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/disks/image_file.h"
#include "platform/disks/raw.h"
#include "platform/dos.h"
#include "platform/fat/fat.h"
#include "platform/fat/fat_kind.h"
#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

const char* const Why = "its clusters lie in the backing image BASE.QCOW2";

// A raw disk that owns everything but [from, to): those bytes it refuses,
// in Owns and in Write, and it counts every write that reaches it.
class PartlyOwned : public host::disks::Disk {
 public:
  PartlyOwned(std::unique_ptr<host::disks::Disk> disk, std::uint64_t from, std::uint64_t to)
      : disk_(std::move(disk)), from_(from), to_(to) {}
  std::uint64_t Size() const override { return disk_->Size(); }
  bool Read(std::uint64_t offset, void* bytes, std::size_t count) override {
    return disk_->Read(offset, bytes, count);
  }
  bool Write(std::uint64_t offset, const void* bytes, std::size_t count) override {
    std::string why;
    if (!Owns(offset, count, why)) {
      host::SetError(ErrorNotAllowed, why);
      return false;
    }
    ++writes;
    return disk_->Write(offset, bytes, count);
  }
  bool Owns(std::uint64_t offset, std::uint64_t count, std::string& why) const override {
    if (offset < to_ && from_ < offset + count) {
      why = Why;
      return false;
    }
    return true;
  }
  bool Flush() override { return disk_->Flush(); }
  int writes = 0;

 private:
  std::unique_ptr<host::disks::Disk> disk_;
  std::uint64_t from_, to_;
};

class NotOwned : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
    image_ = tree_ / "disk.img";
    ASSERT_EQ(Sh("mkfs.fat -F 16 -s 4 -C " + image_ + " 16384"), 0);
    // 6,701 bytes in 2 KiB clusters: the heal cuts the body off and leaves
    // three clusters, so the file moves into free ones.
    original_ = ProgramBytes(5000, 21);
    tree_.File("put", InfectedCopy(original_));
    ASSERT_EQ(Sh("mcopy -i " + image_ + " " + (tree_ / "put") + " ::GAME.COM"), 0);
    before_ = ReadBytes(image_);
    layout_ = LayoutOf(before_);
    entry_ = EntryOf(before_, "GAME    COM");
    ASSERT_NE(entry_, std::string::npos);
    chain_ = ChainOf(before_, FirstClusterOf(before_, entry_, false));
    ASSERT_EQ(chain_.size(), 4u);
    tail_ = InfectedCopy(original_).size() - 3 * layout_.clusterSize;
  }

  std::size_t Cluster(std::size_t number) const {
    return layout_.dataStart + (number - 2) * layout_.clusterSize;
  }

  // The volume on a disk that refuses [from, to), and GAME.COM in its root.
  void Open(std::uint64_t from, std::uint64_t to) {
    host::Fd fd(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    auto raw = host::disks::RawDisk(host::disks::HostImageFile(std::move(fd), before_.size()),
                                    before_.size());
    auto disk = std::make_unique<PartlyOwned>(std::move(raw), from, to);
    disk_ = disk.get();
    auto volume = std::make_shared<host::FatVolume>();
    volume->writable = true;
    ASSERT_TRUE(host::OpenVolumeOnDisk(std::move(disk), 0, 0, *volume)) << DosErrorText();
    root_ = host::HeldVolumeRoot(std::move(volume));
    ASSERT_TRUE(root_->Resolve("GAME.COM", game_)) << DosErrorText();
  }

  TempTree tree_;
  std::string image_, before_, original_;
  Layout layout_{};
  std::size_t entry_ = 0;
  std::vector<std::size_t> chain_;
  std::size_t tail_ = 0;  // the file's bytes in its last cluster
  PartlyOwned* disk_ = nullptr;
  std::unique_ptr<host::Directory> root_;
  host::Entry game_;
};

// Each part of what a remedy writes, refused in turn: opening the file for
// writing, renaming it and writing it anew all fail with the disk's reason,
// and nothing at all reaches the disk.
TEST_F(NotOwned, ARemedyThatWouldWriteWhatTheDiskDoesNotOwnFailsWithItsReason) {
  const std::size_t sector = 512;
  const std::size_t secondFat = layout_.fatStart + (layout_.fatEnd - layout_.fatStart) / 2;
  struct Refused {
    const char* what;
    std::size_t from, to;
  } cases[] = {
      {"its first cluster", Cluster(chain_[0]), Cluster(chain_[0]) + 1},
      {"its last byte", Cluster(chain_[3]) + tail_ - 1, Cluster(chain_[3]) + tail_},
      {"its entry", entry_ + 31, entry_ + 32},
      {"its sector of the second FAT", secondFat + chain_[1] * 2 / sector * sector,
       secondFat + chain_[1] * 2 / sector * sector + 1},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.from, c.to);
    EXPECT_EQ(root_->Open(game_, true, OpenReadWrite), nullptr);
    EXPECT_STREQ(DosErrorText(), Why);
    EXPECT_FALSE(root_->Rename(game_, true, "GAME.VIR"));
    EXPECT_STREQ(DosErrorText(), Why);
    auto reading = root_->Open(game_, true, OpenRead);
    ASSERT_NE(reading, nullptr) << DosErrorText();
    auto replacement = root_->BeginReplacement(game_, *reading);
    ASSERT_NE(replacement, nullptr) << DosErrorText();
    ASSERT_EQ(replacement->Contents().Write(0, original_.data(), 3), 3);
    EXPECT_EQ(replacement->Commit(), nullptr);
    EXPECT_STREQ(DosErrorText(), Why);
    EXPECT_EQ(disk_->writes, 0);
    EXPECT_TRUE(ReadBytes(image_) == before_);
  }
}

// A sparse image may never have stored the unused tail of the file's last
// cluster: a write within the file, and a cut that keeps its clusters, go
// ahead, and nothing reaches the tail.
TEST_F(NotOwned, TheUnusedTailOfTheLastClusterNeedNotBeOwned) {
  const std::size_t tail = Cluster(chain_[3]) + tail_;
  Open(tail, Cluster(chain_[3]) + layout_.clusterSize);
  auto file = root_->Open(game_, true, OpenReadWrite);
  ASSERT_NE(file, nullptr) << DosErrorText();
  ASSERT_EQ(file->Write(0, original_.data(), 3), 3) << DosErrorText();
  // 6,301 bytes keep the four clusters: the new size is the one write.
  ASSERT_TRUE(file->Resize(6301)) << DosErrorText();
  EXPECT_EQ(file->Write(6301, "x", 1), -1);
  file.reset();
  root_.reset();
  EXPECT_EQ(Sh("fsck.fat -n " + image_), 0);
  std::string expected = InfectedCopy(original_).substr(0, 6301);
  expected.replace(0, 3, original_, 0, 3);
  EXPECT_EQ(Capture("mtype -i " + image_ + " ::GAME.COM"), expected);
  std::string after = ReadBytes(image_);
  EXPECT_TRUE(after.substr(tail) == before_.substr(tail));
}

// The file's own bytes are the disk's, but the free clusters nearest it are
// not: the heal's new chain is made of free clusters further on, and the
// volume is clean; with no free cluster the disk owns, the cut is known to
// fail before it is tried, fails with the disk's reason, and the file is as
// it was.
TEST_F(NotOwned, ANewChainIsMadeOnlyOfClustersTheDiskOwns) {
  const std::size_t afterFile = Cluster(chain_[3] + 1);
  for (bool room : {true, false}) {
    SCOPED_TRACE(room ? "owned clusters further on" : "no owned free cluster");
    tree_.File("disk.img", before_, 0666);
    std::size_t end = room ? afterFile + 8 * layout_.clusterSize : before_.size();
    Open(afterFile, end);
    auto file = root_->Open(game_, true, OpenReadWrite);
    ASSERT_NE(file, nullptr) << DosErrorText();
    EXPECT_EQ(file->CanResize(5000), room) << DosErrorText();
    if (room) {
      ASSERT_TRUE(file->Resize(5000)) << DosErrorText();
      file.reset();
      root_.reset();
      std::string after = ReadBytes(image_);
      std::vector<std::size_t> chain = ChainOf(after, FirstClusterOf(after, entry_, false));
      ASSERT_EQ(chain.size(), 3u);
      for (std::size_t cluster : chain) EXPECT_GE(Cluster(cluster), end) << cluster;
      EXPECT_EQ(Sh("fsck.fat -n " + image_), 0);
      EXPECT_EQ(Capture("mtype -i " + image_ + " ::GAME.COM"),
                InfectedCopy(original_).substr(0, 5000));
    } else {
      const std::string why =
          std::string(
              "the volume has too few free clusters that the image owns in place for the "
              "new file: ") +
          Why;
      EXPECT_EQ(DosErrorText(), why);
      EXPECT_FALSE(file->Resize(5000));
      EXPECT_EQ(DosErrorText(), why);
      EXPECT_EQ(disk_->writes, 0);
      EXPECT_TRUE(ReadBytes(image_) == before_);
    }
  }
}

}  // namespace

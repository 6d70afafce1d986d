// The qcow2 layout against images that QEMU's own qemu-img makes and checks:
// every byte of the disk as qemu-img converts it to raw, writes only where
// the image owns the cluster, and hostile tables refused.
#include "platform/disks/qcow2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "testing/fat_image.h"
#include "testing/host_image.h"
#include "testing/tree.h"

namespace {

using host::disks::Disk;
using host::disks::Qcow2Layout;
using testing_support::AsRaw;
using testing_support::BesideIn;
using testing_support::Capture;
using testing_support::HaveQemuImg;
using testing_support::InTree;
using testing_support::MakeRawVolume;
using testing_support::OpenHostImage;
using testing_support::ReadAll;
using testing_support::ReadBytes;
using testing_support::Sh;
using testing_support::Store;
using testing_support::TempTree;

std::string Convert(const TempTree& tree, const std::string& options, const std::string& from,
                    const std::string& to) {
  EXPECT_EQ(InTree(tree, "qemu-img convert -f raw -O qcow2 " + options + " " + from + " " + to), 0);
  return tree / to;
}

std::unique_ptr<Disk> OpenImage(const TempTree& tree, const std::string& name,
                                bool writable = false) {
  return testing_support::OpenInTree(Qcow2Layout(), tree, name, writable);
}

std::uint64_t Be64At(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Overwrites eight bytes in place, highest first, and never lengthens the string, so the offsets
// of everything behind them stay as they were.
void PutBe64(std::string& bytes, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (56 - 8 * i));
}

class Qcow2Test : public testing_support::RawVolumeTest {};

// An image whose cluster that holds the program has this refcount, the
// 16-bit field of its refcount block changed as the format lays it out.
std::string WithRefcount(Qcow2Test& t, unsigned count) {
  std::string path = Convert(t.tree, "-o compat=1.1", "raw.img", "x.qcow2");
  std::string bytes = ReadBytes(path);
  std::uint64_t l2 = Be64At(bytes, Be64At(bytes, 40)) & 0x00FFFFFFFFFFFE00ull;
  std::uint64_t cluster = (Be64At(bytes, l2 + 8 * (t.game >> 16)) & 0x00FFFFFFFFFFFE00ull) >> 16;
  std::uint64_t block = Be64At(bytes, Be64At(bytes, 48));
  bytes[block + 2 * cluster] = static_cast<char>(count >> 8);
  bytes[block + 2 * cluster + 1] = static_cast<char>(count & 0xFF);
  Store(path, bytes);
  return path;
}

// One way of making an image. The compressed flag also tells the tests what to expect: such an
// image reads like the others, but owns none of the program's bytes.
struct Made {
  const char* name;
  const char* options;
  bool compressed;
};

// The options reach the separate paths of the reader: both header versions, both ways of
// unpacking, the smallest and largest cluster (9 and 21 bits), and refcounts narrower than a byte
// as well as eight bytes wide.
const Made kMade[] = {
    {"version 2", "-o compat=0.10", false},
    {"version 3", "-o compat=1.1", false},
    {"version 2, compressed", "-c -o compat=0.10", true},
    {"version 3, compressed", "-c -o compat=1.1", true},
    {"version 3, compressed by zstd", "-c -o compat=1.1,compression_type=zstd", true},
    {"clusters of 512 bytes", "-o compat=1.1,cluster_size=512", false},
    {"clusters of 2 MiB", "-o compat=1.1,cluster_size=2M", false},
    {"refcounts of 1 bit", "-o compat=1.1,refcount_bits=1", false},
    {"refcounts of 4 bits", "-o compat=1.1,refcount_bits=4", false},
    {"refcounts of 64 bits", "-o compat=1.1,refcount_bits=64", false},
};

TEST_F(Qcow2Test, EveryByteOfTheDiskIsTheOneQemuImgReads) {
  for (const Made& made : kMade) {
    SCOPED_TRACE(made.name);
    Convert(tree, made.options, "raw.img", "disk.qcow2");
    auto disk = OpenImage(tree, "disk.qcow2");
    ASSERT_NE(disk, nullptr) << DosErrorText();
    EXPECT_EQ(disk->Size(), raw.size());
    EXPECT_TRUE(ReadAll(*disk) == raw);
    std::string why;
    // The three bytes at the program's offset hold data, so the image must have a cluster of its
    // own for them; only compression stands in the way of owning it.
    EXPECT_EQ(disk->Owns(game, 3, why), !made.compressed) << why;
    if (made.compressed) {
      EXPECT_EQ(why, "its clusters are compressed");
    }
  }
}

TEST_F(Qcow2Test, AWriteIntoAnOwnedClusterIsWhatQemuImgReadsBackAndPassesItsCheck) {
  for (const Made& made : kMade) {
    if (made.compressed) continue;
    SCOPED_TRACE(made.name);
    Convert(tree, made.options, "raw.img", "disk.qcow2");
    auto disk = OpenImage(tree, "disk.qcow2", true);
    ASSERT_NE(disk, nullptr) << DosErrorText();
    // Across a cluster boundary for the small clusters: two clusters, each owned.
    std::size_t at = (game / 4096 + 1) * 4096 - 2;
    // The offset is two bytes short of a multiple of 4096. With the program at 10000 it would be
    // 12286, and the four bytes would run to 12289, over the boundary at 12288, which is one for
    // 512-byte clusters too.
    ASSERT_TRUE(disk->Write(at, kWritten, 4)) << DosErrorText();
    ASSERT_TRUE(disk->Flush());
    // The disk is let go first, so that qemu-img opens a file that nothing here still holds.
    disk.reset();
    ExpectQemuImgReadsTheWrite("disk.qcow2", at);
  }
}

TEST_F(Qcow2Test, BytesTheImageDoesNotOwnAreRefusedWithWhyAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::string (*make)(Qcow2Test&);
    std::size_t offset;  // 0: where the program lies
    const char* why;
  };
  const Case cases[] = {
      {"compressed", [](Qcow2Test& t) { return Convert(t.tree, "-c", "raw.img", "x.qcow2"); }, 0,
       "its clusters are compressed"},
      {"never written",
       [](Qcow2Test& t) { return Convert(t.tree, "-o compat=1.1", "raw.img", "x.qcow2"); },
       15u << 20, "its clusters are not allocated in the image"},
      {"written as zeros",
       [](Qcow2Test& t) {
         std::string path = Convert(t.tree, "-o compat=1.1", "raw.img", "x.qcow2");
         EXPECT_EQ(Sh("qemu-io -c 'write -z 8M 64k' " + path), 0);
         return path;
       },
       8u << 20, "its clusters are not allocated in the image"},
      {"in a snapshot too",
       [](Qcow2Test& t) {
         std::string path = Convert(t.tree, "", "raw.img", "x.qcow2");
         EXPECT_EQ(Sh("qemu-img snapshot -c before " + path), 0);
         return path;
       },
       0, "the image holds snapshots, which share its clusters, so it is only read"},
      {"pointed at twice",
       [](Qcow2Test& t) {
         std::string path = Convert(t.tree, "", "raw.img", "x.qcow2");
         std::string bytes = ReadBytes(path);
         // The L2 entry of the program's cluster copied to the next, which was never written.
         std::uint64_t l2 = Be64At(bytes, Be64At(bytes, 40)) & 0x00FFFFFFFFFFFE00ull;
         std::size_t entry = l2 + 8 * (t.game >> 16);
         std::size_t free = entry + 8;
         while (Be64At(bytes, free) != 0) free += 8;
         bytes.replace(free, 8, bytes.substr(entry, 8));
         Store(path, bytes);
         return path;
       },
       0, "its clusters are shared with another part of the image"},
      {"counted twice in the refcounts", [](Qcow2Test& t) { return WithRefcount(t, 2); }, 0,
       "its clusters are shared with another part of the image"},
      {"counted as free in the refcounts", [](Qcow2Test& t) { return WithRefcount(t, 0); }, 0,
       "its clusters are counted as free in the image's refcounts"},
      {"in the backing image",
       [](Qcow2Test& t) {
         Convert(t.tree, "", "raw.img", "base.qcow2");
         EXPECT_EQ(InTree(t.tree, "qemu-img create -f qcow2 -b base.qcow2 -F qcow2 x.qcow2"), 0);
         return t.tree / "x.qcow2";
       },
       0, "its clusters lie in the backing image base.qcow2"},
      {"marked dirty",
       [](Qcow2Test& t) {
         std::string path = Convert(t.tree, "-o compat=1.1", "raw.img", "x.qcow2");
         std::string bytes = ReadBytes(path);
         bytes[79] = static_cast<char>(bytes[79] | 1);  // incompatible feature 0: dirty
         Store(path, bytes);
         return path;
       },
       0, "the image is marked dirty (it was not closed cleanly), so it is only read"},
      {"marked corrupt",
       [](Qcow2Test& t) {
         std::string path = Convert(t.tree, "-o compat=1.1", "raw.img", "x.qcow2");
         std::string bytes = ReadBytes(path);
         bytes[79] = static_cast<char>(bytes[79] | 2);  // incompatible feature 1: corrupt
         Store(path, bytes);
         return path;
       },
       0, "the image is marked corrupt by the program that wrote it, so it is only read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make(*this);
    std::string before = ReadBytes(path);
    auto file = OpenHostImage(path, true);
    auto disk = Qcow2Layout().Open(file, BesideIn(tree.Path()));
    ASSERT_NE(disk, nullptr) << DosErrorText();
    std::size_t at = c.offset != 0 ? c.offset : game;
    std::string why;
    EXPECT_FALSE(disk->Owns(at, 3, why));
    EXPECT_EQ(why, c.why);
    EXPECT_FALSE(disk->Write(at, "\xE9\x00\x00", 3));
    EXPECT_EQ(DosErrorText(), std::string(c.why));
    EXPECT_EQ(file->writes, 0);
    disk.reset();
    EXPECT_TRUE(ReadBytes(path) == before);
    // What it holds still reads as qemu-img reads it.
    EXPECT_TRUE(ReadAll(*OpenImage(tree, "x.qcow2")) == AsRaw(tree, "x.qcow2"));
  }
}

// A persistent dirty bitmap (autoclear feature 0) says which clusters
// changed since a backup; a writer that does not keep it clears the bit
// before its first write, and the bitmap is then no longer trusted.
TEST_F(Qcow2Test, APersistentBitmapIsGivenUpBeforeTheFirstWriteAsTheFormatAsks) {
  std::string path = Convert(tree, "-o compat=1.1", "raw.img", "disk.qcow2");
  ASSERT_EQ(Sh("qemu-img bitmap --add " + path + " backup"), 0);
  ASSERT_NE(Capture("qemu-img info " + path).find("name: backup"), std::string::npos);
  std::string before = ReadBytes(path);
  ASSERT_EQ(Be64At(before, 88), 1u);
  {
    auto disk = OpenImage(tree, "disk.qcow2", true);
    ASSERT_NE(disk, nullptr) << DosErrorText();
    std::string why;
    EXPECT_TRUE(disk->Owns(game, 4, why)) << why;
    std::string bytes(4, '\0');
    ASSERT_TRUE(disk->Read(game, bytes.data(), 4));
  }
  EXPECT_TRUE(ReadBytes(path) == before);  // nothing changes until a write
  auto disk = OpenImage(tree, "disk.qcow2", true);
  ASSERT_NE(disk, nullptr) << DosErrorText();
  ASSERT_TRUE(disk->Write(game, kWritten, 4)) << DosErrorText();
  ASSERT_TRUE(disk->Flush());
  disk.reset();
  std::string after = ReadBytes(path);
  EXPECT_EQ(Be64At(after, 88), 0u);
  std::string info = Capture("qemu-img info " + path + " 2>&1 | cat");
  EXPECT_EQ(info.find("name: backup"), std::string::npos) << info;
  EXPECT_NE(info.find("bitmaps are now considered inconsistent"), std::string::npos) << info;
  // The bitmap's own clusters are left over, which qemu-img check counts as
  // leaked (status 3), never as damage.
  std::string check = Capture("qemu-img check " + path + " 2>&1; echo status $?");
  EXPECT_NE(check.find("status 3"), std::string::npos) << check;
  EXPECT_EQ(check.find("ERROR"), std::string::npos) << check;
  std::string expected = raw;
  expected.replace(game, 4, kWritten, 4);
  EXPECT_TRUE(AsRaw(tree, "disk.qcow2") == expected);
}

// qemu-img refuses a disk whose size rounds up past 2^64, and so do we:
// the count of L2 tables it needs must not wrap round to a small one.
TEST_F(Qcow2Test, ADiskSizeNear2To64IsRefusedAsQemuImgRefusesIt) {
  std::string good = ReadBytes(Convert(tree, "-o compat=1.1", "raw.img", "good.qcow2"));
  for (std::uint64_t size :
       {std::uint64_t{~0ull}, std::uint64_t{~0ull - 511}, std::uint64_t{(~0ull >> 1) + 1}}) {
    SCOPED_TRACE(size);
    std::string image = good;
    PutBe64(image, 24, size);
    Store(tree / "huge.qcow2", image);
    EXPECT_NE(Sh("qemu-img info " + tree / "huge.qcow2" + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(OpenImage(tree, "huge.qcow2"), nullptr);
    EXPECT_EQ(DosErrorText(),
              std::string("the image is damaged: its L1 table is too short for its disk"));
  }
}

// No read goes past the disk's end, though the tables would give zeros
// there.
TEST_F(Qcow2Test, AReadPastTheEndOfTheDiskFails) {
  Convert(tree, "-o compat=1.1", "raw.img", "disk.qcow2");
  auto disk = OpenImage(tree, "disk.qcow2");
  ASSERT_NE(disk, nullptr) << DosErrorText();
  char bytes[2];
  EXPECT_TRUE(disk->Read(disk->Size() - 1, bytes, 1));
  for (std::uint64_t offset : {disk->Size() - 1, disk->Size(), std::uint64_t{~0ull}}) {
    EXPECT_FALSE(disk->Read(offset, bytes, 2)) << offset;
    EXPECT_EQ(DosError(), ErrorDamaged);
  }
}

TEST_F(Qcow2Test, AnOverlayReadsThroughItsBackingImageWhichAWriteLeavesAlone) {
  Convert(tree, "-o compat=0.10", "raw.img", "base.qcow2");
  ASSERT_EQ(InTree(tree,
                   "qemu-img create -f qcow2 -b base.qcow2 -F qcow2 over.qcow2 20M"
                   " && qemu-img create -f qcow2 -b over.qcow2 -F qcow2 top.qcow2"),
            0);
  // Some clusters of each layer written over the one below.
  std::size_t cluster = game / 65536 * 65536;
  ASSERT_EQ(
      Sh("qemu-io -c 'write -P 0x41 " + std::to_string(cluster) + " 64k' " + tree / "over.qcow2"),
      0);
  ASSERT_EQ(Sh("qemu-io -c 'write -P 0x42 " + std::to_string(cluster + 65536) + " 64k' " +
               tree / "top.qcow2"),
            0);
  std::string base = ReadBytes(tree / "base.qcow2");
  std::string over = ReadBytes(tree / "over.qcow2");
  auto disk = OpenImage(tree, "top.qcow2", true);
  ASSERT_NE(disk, nullptr) << DosErrorText();
  EXPECT_EQ(disk->Size(), 20u << 20);  // past the base's end, zeros
  EXPECT_TRUE(ReadAll(*disk) == AsRaw(tree, "top.qcow2"));
  std::string why;
  EXPECT_FALSE(disk->Owns(cluster, 3, why));
  EXPECT_EQ(why, "its clusters lie in the backing image over.qcow2");
  ASSERT_TRUE(disk->Write(cluster + 65536, "\xE9\x01\x02", 3)) << DosErrorText();
  ASSERT_TRUE(disk->Flush());
  std::string expected = AsRaw(tree, "top.qcow2");
  disk.reset();
  EXPECT_EQ(Sh("qemu-img check " + tree / "top.qcow2"), 0);
  EXPECT_EQ(AsRaw(tree, "top.qcow2").substr(cluster + 65536, 4), std::string("\xE9\x01\x02\x42"));
  EXPECT_TRUE(ReadBytes(tree / "base.qcow2") == base);
  EXPECT_TRUE(ReadBytes(tree / "over.qcow2") == over);
}

// Which bytes of a chain's top disk are read from each image below it:
// those that no image on the way holds, written or marked as zeros, and
// within the image's disk.
TEST_F(Qcow2Test, AnOverlayReadsThroughToAnImageBelowOnlyWhatNoImageOnTheWayHolds) {
  Convert(tree, "", "raw.img", "base.qcow2");
  ASSERT_EQ(InTree(tree,
                   "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 over.qcow2"
                   " && qemu-img create -q -f qcow2 -b over.qcow2 -F qcow2 top.qcow2 20M"),
            0);
  const std::uint64_t c = 4u << 20;  // a cluster of the disk
  ASSERT_EQ(Sh("qemu-io -c 'write -P 0x41 " + std::to_string(c) + " 64k' " + tree / "over.qcow2"),
            0);
  ASSERT_EQ(Sh("qemu-io -c 'write -P 0x42 " + std::to_string(c + 65536) + " 64k' -c 'write -z " +
               std::to_string(c + 131072) + " 64k' " + tree / "top.qcow2"),
            0);
  // Each image below is the one file of its name, so that it can be told.
  std::map<std::string, std::shared_ptr<host::disks::ImageFile>> files = {
      {"base.qcow2", OpenHostImage(tree / "base.qcow2")},
      {"over.qcow2", OpenHostImage(tree / "over.qcow2")}};
  auto disk = Qcow2Layout().Open(OpenHostImage(tree / "top.qcow2"),
                                 [&files](const std::string& name) { return files.at(name); });
  ASSERT_NE(disk, nullptr) << DosErrorText();
  const struct {
    const char* below;
    std::uint64_t offset, count;
    bool through;
  } cases[] = {
      {"base.qcow2", c + 196608, 65536, true},  // no image on the way holds it
      {"base.qcow2", 0, 16u << 20, false},      // the whole disk, some of it held
      {"base.qcow2", c, 3, false},              // over holds it
      {"over.qcow2", c, 65536, true},           // read from over itself
      {"over.qcow2", c + 65535, 2, false},      // its end read from over, the next held by top
      {"base.qcow2", c + 131072, 512, false},   // marked as zeros in top
      {"base.qcow2", (16u << 20) - 512, 1024, false},  // past the end of the base's disk
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.below) + " at " + std::to_string(t.offset));
    EXPECT_EQ(disk->ReadsThrough(*files.at(t.below), t.offset, t.count), t.through);
  }
  // An image reads all of itself from itself, and nothing from an image not below it.
  auto base = Qcow2Layout().Open(files.at("base.qcow2"), {});
  ASSERT_NE(base, nullptr);
  EXPECT_TRUE(base->ReadsThrough(*files.at("base.qcow2"), 0, 16u << 20));
  EXPECT_FALSE(base->ReadsThrough(*files.at("over.qcow2"), 0, 512));
}

TEST_F(Qcow2Test, ARawBackingImageIsReadAsItLies) {
  // Top has no clusters of its own, so every byte read here comes through the raw backing image.
  ASSERT_EQ(InTree(tree, "qemu-img create -f qcow2 -b raw.img -F raw top.qcow2"), 0);
  auto disk = OpenImage(tree, "top.qcow2");
  ASSERT_NE(disk, nullptr) << DosErrorText();
  EXPECT_TRUE(ReadAll(*disk) == raw);
}

// The offsets of a qcow2 image's tables, read from its header.
struct Tables {
  std::uint64_t l1, refcounts, firstL2, firstData;
};

// Follows the header to the first L1 entry and from there to the first L2 table, then takes the
// first entry in it that holds an offset. The bound of 8192 is the number of entries in a table of
// 64 KiB.
Tables TablesOf(const std::string& image) {
  Tables tables{Be64At(image, 40), Be64At(image, 48), 0, 0};
  tables.firstL2 = Be64At(image, tables.l1) & 0x00FFFFFFFFFFFE00ull;
  for (std::size_t i = 0; i < 8192 && tables.firstData == 0; ++i)
    tables.firstData = Be64At(image, tables.firstL2 + 8 * i) & 0x00FFFFFFFFFFFE00ull;
  return tables;
}

TEST_F(Qcow2Test, HostileTablesAreDamageWithWhy) {
  struct Case {
    const char* name;
    void (*spoil)(std::string& image);
    bool opens;  // the damage is found when the disk is read through the table
    const char* why;
  };
  const Case cases[] = {
      {"an L1 entry off the file",
       [](std::string& image) { PutBe64(image, TablesOf(image).l1, 1ull << 40); }, false,
       "its L1 table points past the end of the file"},
      {"an L2 table over the refcount table",
       [](std::string& image) { PutBe64(image, TablesOf(image).l1, TablesOf(image).refcounts); },
       false, "its tables lie over its header or over one another"},
      {"an L2 table over the L1 table",
       [](std::string& image) { PutBe64(image, TablesOf(image).l1, TablesOf(image).l1); }, false,
       "its tables lie over its header or over one another"},
      {"a cluster of data over the L1 table",
       [](std::string& image) {
         Tables t = TablesOf(image);
         PutBe64(image, t.firstL2, t.l1 | 0x8000000000000000ull);
       },
       true, "its L2 table puts a cluster of data over its own tables"},
      {"a cluster of data off the file",
       [](std::string& image) { PutBe64(image, TablesOf(image).firstL2, 1ull << 40); }, true,
       "its L2 table points past the end of the file"},
      {"an unaligned cluster of data",
       [](std::string& image) {
         Tables t = TablesOf(image);
         PutBe64(image, t.firstL2, t.firstData + 512);
       },
       true, "its L2 table holds an entry qcow2 does not have"},
      {"a refcount table off the file", [](std::string& image) { PutBe64(image, 48, 1ull << 40); },
       false, "its refcount table lies past the end of the file"},
      {"clusters of 1 GiB", [](std::string& image) { image[23] = 30; }, false,
       "its cluster size is not one qcow2 has"},
      {"an L1 table too short for the disk",
       [](std::string& image) { image.replace(36, 4, "\0\0\0\0", 4); }, false,
       "its L1 table is too short for its disk"},
  };
  std::string good = ReadBytes(Convert(tree, "-o compat=1.1", "raw.img", "good.qcow2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = good;
    c.spoil(image);
    Store(tree / "bad.qcow2", image);
    auto disk = OpenImage(tree, "bad.qcow2", true);
    if (!c.opens) {
      EXPECT_EQ(disk, nullptr);
      EXPECT_EQ(DosError(), ErrorDamaged);
      EXPECT_EQ(DosErrorText(), "the image is damaged: " + std::string(c.why));
      continue;
    }
    ASSERT_NE(disk, nullptr) << DosErrorText();
    std::string bytes(raw.size(), '\0');
    EXPECT_FALSE(disk->Read(0, bytes.data(), bytes.size()));
    EXPECT_EQ(DosError(), ErrorDamaged);
    EXPECT_EQ(DosErrorText(), "the image is damaged: " + std::string(c.why));
    std::string why;
    EXPECT_FALSE(disk->Owns(0, 3, why));
    EXPECT_FALSE(disk->Write(0, "abc", 3));
    disk.reset();
    EXPECT_TRUE(ReadBytes(tree / "bad.qcow2") == image);
  }
}

TEST_F(Qcow2Test, WhatIsNotReadHereIsRefusedWithALineThatSaysSo) {
  struct Case {
    const char* name;
    const char* create;
    const char* line;
  };
  const Case cases[] = {
      {"extended L2 entries", "qemu-img create -f qcow2 -o extended_l2=on x.qcow2 16M",
       "it uses extended L2 entries (subclusters), which are not read here"},
      {"an external data file", "qemu-img create -f qcow2 -o data_file=x.data x.qcow2 16M",
       "its data lie in an external data file, which is not read here"},
      // The image's encryption field is what refuses it, whatever the
      // method: the older AES one is made here, since qemu-img times the
      // key derivation of LUKS and fails where the machine is loaded.
      {"encryption",
       "qemu-img create --object secret,id=key,data=secret -f qcow2 "
       "-o encrypt.format=aes,encrypt.key-secret=key x.qcow2 16M",
       "it is an encrypted qcow2 image, which is not read here"},
      {"a backing image not on the drive",
       "qemu-img create -f qcow2 -b /etc/hostname -F raw -u x.qcow2 16M",
       "its backing image /etc/hostname cannot be opened: it lies outside the drive"},
      {"a backing image of another format",
       "qemu-img create -f vpc y.vhd 16M && qemu-img create -f qcow2 -b y.vhd -F vpc x.qcow2",
       "its backing image y.vhd is a vpc image, which is not read beneath a qcow2 image"},
      {"a backing file that is not the qcow2 image it is named as",
       "qemu-img create -f raw y.img 16M && qemu-img create -f qcow2 -b y.img -F qcow2 -u x.qcow2 "
       "16M",
       "its backing image y.img is not the qcow2 image it names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(InTree(tree, std::string("rm -f x.qcow2 && ") + c.create), 0);
    EXPECT_EQ(OpenImage(tree, "x.qcow2"), nullptr);
    EXPECT_EQ(DosError(), ErrorNotAllowed);
    EXPECT_EQ(DosErrorText(), std::string(c.line));
  }
}

TEST_F(Qcow2Test, AChainOfBackingImagesThatLoopsOrRunsTooDeepIsDamage) {
  ASSERT_EQ(InTree(tree,
                   "qemu-img create -f qcow2 a.qcow2 16M"
                   " && qemu-img create -f qcow2 -b a.qcow2 -F qcow2 b.qcow2"
                   " && qemu-img rebase -u -b b.qcow2 -F qcow2 a.qcow2"),
            0);
  EXPECT_EQ(OpenImage(tree, "b.qcow2"), nullptr);
  EXPECT_EQ(
      DosErrorText(),
      std::string(
          "the image is damaged: its backing image a.qcow2 leads into a loop of backing images"));
  // Over the loop, the line names the top image's own backing image, not
  // the one deeper down where the chain comes round.
  ASSERT_EQ(InTree(tree,
                   "qemu-img create -f qcow2 -b b.qcow2 -F qcow2 -u c.qcow2 16M"
                   " && qemu-img create -f qcow2 -b c.qcow2 -F qcow2 -u d.qcow2 16M"),
            0);
  EXPECT_EQ(OpenImage(tree, "d.qcow2"), nullptr);
  EXPECT_EQ(
      DosErrorText(),
      std::string(
          "the image is damaged: its backing image c.qcow2 leads into a loop of backing images"));

  std::string chain = "qemu-img create -f qcow2 l0.qcow2 16M";
  for (int i = 1; i <= 17; ++i)
    chain += " && qemu-img create -f qcow2 -b l" + std::to_string(i - 1) + ".qcow2 -F qcow2 l" +
             std::to_string(i) + ".qcow2";
  ASSERT_EQ(InTree(tree, chain), 0);
  EXPECT_NE(OpenImage(tree, "l16.qcow2"), nullptr) << DosErrorText();
  EXPECT_EQ(OpenImage(tree, "l17.qcow2"), nullptr);
  EXPECT_EQ(DosErrorText(),
            std::string("the image is damaged: its chain of backing images is deeper than 16"));
}

}  // namespace

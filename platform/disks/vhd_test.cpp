// Differencing VHDs over a parent made by qemu-img: the child is written
// here from the VHD format's own description (qemu-img writes none), proved
// by a second reader (libvhdi) before klaricom runs, walked through its
// parent, healed only where the child holds the sectors, and refused with
// a line where its parent is not the one it names or lies elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/snapshot.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

std::uint64_t Be(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void PutBe(std::string& bytes, std::size_t at, int width, std::uint64_t value) {
  for (int i = width - 1; i >= 0; --i, value >>= 8) bytes[at + i] = static_cast<char>(value & 0xFF);
}

// The ones' complement of the sum of every byte but the checksum field's.
void Checksum(std::string& bytes, std::size_t field) {
  PutBe(bytes, field, 4, 0);
  std::uint32_t sum = 0;
  for (unsigned char c : bytes) sum += c;
  PutBe(bytes, field, 4, ~sum);
}

std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string units;
  for (char c : ascii) units += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  return units;
}

// A differencing VHD over the VHD parent: its footer the parent's but of
// type 4 and its own id, its header naming the parent by id, by name and by
// a relative locator ("W2ru"). Held says which of its sectors the child
// holds: none (every block is the parent's), all (every block stored, every
// sector marked, holding the bytes of disk), or every other run of eight
// sectors, the runs between stored as bytes no reader may take for the
// disk's.
enum class Held { None, All, Alternate };

std::string Child(const std::string& parent, const std::string& disk, const std::string& locator,
                  Held held, const std::string& parentId) {
  const std::string parentFooter = parent.substr(parent.size() - 512);
  const std::string parentHeader = parent.substr(Be(parentFooter, 16, 8), 1024);
  const std::uint64_t size = Be(parentFooter, 48, 8);
  const std::uint32_t blockSize = static_cast<std::uint32_t>(Be(parentHeader, 32, 4));
  const std::size_t entries = (size + blockSize - 1) / blockSize;
  const std::size_t tableAt = 1536, locatorAt = tableAt + (entries * 4 + 511) / 512 * 512;
  std::size_t at = locatorAt + 512;

  std::string footer = parentFooter;
  PutBe(footer, 16, 8, 512);
  PutBe(footer, 60, 4, 4);
  for (int i = 0; i < 16; ++i) footer[68 + i] = static_cast<char>(0xA0 + i);
  Checksum(footer, 64);

  std::string header(1024, '\0');
  header.replace(0, 8, "cxsparse");
  PutBe(header, 8, 8, ~std::uint64_t{0});
  PutBe(header, 16, 8, tableAt);
  PutBe(header, 24, 4, 0x00010000);
  PutBe(header, 28, 4, entries);
  PutBe(header, 32, 4, blockSize);
  header.replace(40, 16, parentId);
  header.replace(64, 20, Utf16("PARENT.DAT", true));
  std::string path = Utf16(locator, false);
  header.replace(576, 4, "W2ru");
  PutBe(header, 576 + 4, 4, 512);
  PutBe(header, 576 + 8, 4, path.size());
  PutBe(header, 576 + 16, 8, locatorAt);
  Checksum(header, 36);

  std::string table(locatorAt - tableAt, '\xFF');
  std::string body;
  for (std::size_t block = 0; held != Held::None && block < entries; ++block) {
    PutBe(table, block * 4, 4, at / 512);
    std::string data = disk.substr(std::min(disk.size(), block * blockSize), blockSize);
    data.resize(blockSize, '\0');
    std::string bitmap(512, '\xFF');
    if (held == Held::Alternate) {
      for (std::size_t run = 1; run < blockSize / 512 / 8; run += 2) {
        bitmap[run] = '\0';
        std::fill(data.begin() + run * 4096, data.begin() + run * 4096 + 4096, '\xEE');
      }
    }
    body += bitmap + data;
    at += 512 + blockSize;
  }
  std::string locatorData = path;
  locatorData.resize(512, '\0');
  return footer + header + table + locatorData + body + footer;
}

class Differencing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools() || std::system("command -v qemu-img >/dev/null 2>&1") != 0 ||
        std::system("/usr/bin/python3 -c 'import pyvhdi' 2>/dev/null") != 0)
      GTEST_SKIP() << "needs dosfstools, mtools, qemu-img and python3-libvhdi";
    tree.Directory("drive/IMAGES");
    raw_ = tree / "disk.raw";
    ASSERT_EQ(Sh("mkfs.fat -F 16 -C " + raw_ + " 16384"), 0);
    original_ = ProgramBytes(3500, 44);
    tree.File("put", InfectedCopy(original_));
    ASSERT_EQ(Sh("mcopy -i " + raw_ + " " + (tree / "put") + " ::PART.COM"), 0);
    // The parent under a name no image has, so that only the child is
    // walked as an image.
    ASSERT_EQ(
        Sh("qemu-img convert -f raw -O vpc " + raw_ + " " + (tree / "drive/IMAGES/PARENT.DAT")), 0);
    parent_ = ReadBytes(tree / "drive/IMAGES/PARENT.DAT");
    parentId_ = parent_.substr(parent_.size() - 512 + 68, 16);
  }

  // The child's disk as libvhdi reads it through the parent, into path.
  void ReadThrough(const std::string& child, const std::string& path) {
    ASSERT_EQ(Sh("/usr/bin/python3 -c 'import pyvhdi,sys\n"
                 "p=pyvhdi.file(); p.open(sys.argv[1])\n"
                 "c=pyvhdi.file(); c.open(sys.argv[2]); c.set_parent(p)\n"
                 "open(sys.argv[3],\"wb\").write(c.read_buffer_at_offset(c.get_media_size(),0))' " +
                 (tree / "drive/IMAGES/PARENT.DAT") + " " + child + " " + path),
              0);
  }

  RunResult Run() { return RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path()); }

  TempTree tree;
  std::string raw_, original_, parent_, parentId_;
};

// A child that holds every sector: healed in the child, the parent byte
// for byte as it was, and the child's disk, read through the parent by
// libvhdi, a clean volume with the original program.
TEST_F(Differencing, AChildThatHoldsTheSectorsIsHealedAndItsParentIsUntouched) {
  std::string disk = ReadBytes(raw_);
  std::string child = tree / "drive/IMAGES/CHILD.VHD";
  tree.File("drive/IMAGES/CHILD.VHD", Child(parent_, disk, ".\\PARENT.DAT", Held::All, parentId_));
  ReadThrough(child, tree / "before.raw");
  ASSERT_TRUE(ReadBytes(tree / "before.raw").substr(0, disk.size()) == disk)
      << "the writer is wrong";
  RunResult run = Run();
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("1 were healed."), std::string::npos) << run.out;
  EXPECT_TRUE(ReadBytes(tree / "drive/IMAGES/PARENT.DAT") == parent_);
  ReadThrough(child, tree / "after.raw");
  EXPECT_EQ(Sh("fsck.fat -n " + (tree / "after.raw")), 0);
  EXPECT_TRUE(Capture("mtype -i " + (tree / "after.raw") + " ::PART.COM") == original_);
}

// A child whose sectors lie in its parent, all or every other eight, is
// walked through it, and the heal is refused with the reason; a child that names a parent that is
// not its own, or one outside its directory, or itself, is not entered.
// Nothing is written anywhere.
TEST_F(Differencing, WhatTheChildDoesNotHoldOrCannotTrustIsLeftWithALine) {
  std::string disk = ReadBytes(raw_);
  std::string otherId(16, '\x55');
  std::string self = Child(parent_, disk, "OWN.VHD", Held::None, std::string(16, '\0'));
  self.replace(512 + 40, 16, self.substr(68, 16));  // its parent's id is its own
  std::string header = self.substr(512, 1024);
  Checksum(header, 36);
  self.replace(512, 1024, header);
  struct Case {
    const char* title;
    std::string image;
    const char* line;
  } cases[] = {
      {"every sector in the parent", Child(parent_, disk, ".\\PARENT.DAT", Held::None, parentId_),
       "  Not healed: its sectors lie in the parent image PARENT.DAT."},
      {"every other eight sectors in the parent",
       Child(parent_, disk, ".\\PARENT.DAT", Held::Alternate, parentId_),
       "  Not healed: its sectors lie in the parent image PARENT.DAT."},
      {"another parent's id", Child(parent_, disk, "PARENT.DAT", Held::All, otherId),
       "Cannot enter directory D:\\IMAGES\\CHILD.VHD: its parent image PARENT.DAT is not the one "
       "it was made over."},
      {"a parent above its directory",
       Child(parent_, disk, "..\\IMAGES\\PARENT.DAT", Held::None, parentId_),
       "Cannot enter directory D:\\IMAGES\\CHILD.VHD: its parent image ..\\IMAGES\\PARENT.DAT "
       "cannot be opened: it lies outside the image's directory."},
      {"a parent on another drive",
       Child(parent_, disk, "C:\\IMAGES\\PARENT.DAT", Held::None, parentId_),
       "Cannot enter directory D:\\IMAGES\\CHILD.VHD: its parent image C:\\IMAGES\\PARENT.DAT "
       "cannot be opened: it lies outside the image's directory."},
      {"itself as its parent", self, "its parent images form a loop at OWN.VHD."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const char* name = c.image == self ? "drive/IMAGES/OWN.VHD" : "drive/IMAGES/CHILD.VHD";
    tree.File(name, c.image);
    if (std::string(c.title) == "every other eight sectors in the parent") {
      ReadThrough(tree / name, tree / "before.raw");
      ASSERT_TRUE(ReadBytes(tree / "before.raw").substr(0, disk.size()) == disk)
          << "the writer is wrong";
    }
    RunResult run = Run();
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    EXPECT_TRUE(ReadBytes(tree / name) == c.image);
    EXPECT_TRUE(ReadBytes(tree / "drive/IMAGES/PARENT.DAT") == parent_);
    ::unlink((tree / name).c_str());
  }
}

// A parent's own parent is found beside the parent, by the name it gives:
// CHILD.VHD over SUB\MID.DAT over SUB\PARENT.DAT.
TEST_F(Differencing, EachParentOfAChainIsFoundBesideTheImageThatNamesIt) {
  std::string disk = ReadBytes(raw_);
  tree.Directory("drive/IMAGES/SUB");
  ASSERT_EQ(::rename((tree / "drive/IMAGES/PARENT.DAT").c_str(), (tree / "drive/IMAGES/SUB/PARENT.DAT").c_str()), 0);
  std::string mid = Child(parent_, disk, ".\\PARENT.DAT", Held::None, parentId_);
  tree.File("drive/IMAGES/SUB/MID.DAT", mid);
  tree.File("drive/IMAGES/CHILD.VHD",
            Child(mid, disk, ".\\SUB\\MID.DAT", Held::None, mid.substr(mid.size() - 512 + 68, 16)));
  std::map<std::string, std::string> before = Contents(tree / "drive");
  RunResult run = Run();
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("D:\\IMAGES\\CHILD.VHD\r\n            PART.COM  <--- A `1701 VIRUS'.  "
                         "Not healed: its sectors lie in the parent image SUB\\MID.DAT.\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(Contents(tree / "drive") == before);
}

}  // namespace

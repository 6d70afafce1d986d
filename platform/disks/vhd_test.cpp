// Differencing VHDs over a parent made by qemu-img: the child is written
// here from the VHD format's own description (qemu-img writes none), proved
// by a second reader (libvhdi) before klaricom runs, walked through its
// parent, healed only where the child holds the sectors, and refused with
// a line where its parent is not the one it names or lies elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/snapshot.h"
#include "testing/tree.h"
#include "testing/vhd_child.h"

namespace {

using namespace testing_support;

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
  tree.File("drive/IMAGES/CHILD.VHD",
            DifferencingVhd(parent_, disk, ".\\PARENT.DAT", Held::All, parentId_));
  ReadThrough(child, tree / "before.raw");
  ASSERT_TRUE(ReadBytes(tree / "before.raw").substr(0, disk.size()) == disk)
      << "the writer is wrong";
  RunResult run = Run();
  // The parent, an image by its contents alone, is walked too, and only read.
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("1 were healed."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("D:\\IMAGES\\PARENT.DAT\r\n            PART.COM  <--- A `1701 VIRUS'.  "
                         "Not healed: its name does not say that it is a disk image, so it is "
                         "only read."),
            std::string::npos)
      << run.out;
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
  std::string self = DifferencingVhd(parent_, disk, "OWN.VHD", Held::None, std::string(16, '\0'));
  self.replace(512 + 40, 16, self.substr(68, 16));  // its parent's id is its own
  std::string header = self.substr(512, 1024);
  vhd_fields::Checksum(header, 36);
  self.replace(512, 1024, header);
  struct Case {
    const char* title;
    std::string image;
    const char* line;
  } cases[] = {
      {"every sector in the parent",
       DifferencingVhd(parent_, disk, ".\\PARENT.DAT", Held::None, parentId_),
       "  Not healed: its sectors lie in the parent image PARENT.DAT."},
      {"every other eight sectors in the parent",
       DifferencingVhd(parent_, disk, ".\\PARENT.DAT", Held::Alternate, parentId_),
       "  Not healed: its sectors lie in the parent image PARENT.DAT."},
      {"another parent's id", DifferencingVhd(parent_, disk, "PARENT.DAT", Held::All, otherId),
       "Cannot enter directory D:\\IMAGES\\CHILD.VHD: its parent image PARENT.DAT is not the one "
       "it was made over."},
      {"a parent above its directory",
       DifferencingVhd(parent_, disk, "..\\IMAGES\\PARENT.DAT", Held::None, parentId_),
       "Cannot enter directory D:\\IMAGES\\CHILD.VHD: its parent image ..\\IMAGES\\PARENT.DAT "
       "cannot be opened: it lies outside the image's directory."},
      {"a parent on another drive",
       DifferencingVhd(parent_, disk, "C:\\IMAGES\\PARENT.DAT", Held::None, parentId_),
       "Cannot enter directory D:\\IMAGES\\CHILD.VHD: its parent image C:\\IMAGES\\PARENT.DAT "
       "cannot be opened: it lies outside the image's directory."},
      {"itself as its parent", self,
       "its parent image OWN.VHD leads into a loop of parent images."},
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
  ASSERT_EQ(::rename((tree / "drive/IMAGES/PARENT.DAT").c_str(),
                     (tree / "drive/IMAGES/SUB/PARENT.DAT").c_str()),
            0);
  std::string mid = DifferencingVhd(parent_, disk, ".\\PARENT.DAT", Held::None, parentId_);
  tree.File("drive/IMAGES/SUB/MID.DAT", mid);
  tree.File("drive/IMAGES/CHILD.VHD", DifferencingVhd(mid, disk, ".\\SUB\\MID.DAT", Held::None,
                                                      mid.substr(mid.size() - 512 + 68, 16)));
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

// The emulators' disk images (qcow2, VMDK) on a drive and as a drive,
// through the built program: made by qemu-img from a FAT16 volume that
// mkfs.fat and mtools make, and read back by qemu-img after the heal.
#include <gtest/gtest.h>

#include <string>

#include "testing/fat_image.h"
#include "testing/image_file.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using testing_support::Capture;
using testing_support::InfectedCopy;
using testing_support::ProgramBytes;
using testing_support::ReadBytes;
using testing_support::RunBinary;
using testing_support::RunResult;
using testing_support::Sh;
using testing_support::TempTree;

class EmulatorImages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::HaveTools() || std::system("command -v qemu-img >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs dosfstools, mtools and qemu-img";
    tree.Directory("drive");
    ASSERT_EQ(Sh("truncate -s 16M " + (tree / "raw.img")), 0);
    ASSERT_EQ(Sh("mkfs.fat -F 16 " + (tree / "raw.img")), 0);
    tree.File("put", InfectedCopy(original));
    ASSERT_EQ(Sh("mcopy -i " + (tree / "raw.img") + " " + (tree / "put") + " ::PLAY.COM"), 0);
  }
  // The volume converted by qemu-img into drive/name.
  std::string Make(const std::string& name, const std::string& format, const std::string& options) {
    std::string image = tree / ("drive/" + name);
    EXPECT_EQ(Sh("qemu-img convert -f raw -O " + format + " " + options + " " + (tree / "raw.img") +
                 " " + image),
              0);
    return image;
  }
  // What PLAY.COM holds on the image, as qemu-img and mtools read it.
  std::string Program(const std::string& image) {
    EXPECT_EQ(Sh("qemu-img convert -O raw " + image + " " + (tree / "back.raw")), 0);
    EXPECT_EQ(Sh("fsck.fat -n " + (tree / "back.raw")), 0);
    return Capture("mtype -i " + (tree / "back.raw") + " ::PLAY.COM");
  }
  TempTree tree;
  std::string original = ProgramBytes(5000, 41);
};

struct Healable {
  const char* name;
  const char* format;
  const char* options;
};

TEST_F(EmulatorImages, AnInfectedProgramIsHealedInPlaceOnTheDriveAndAsTheDrive) {
  const Healable cases[] = {
      {"DOS.QCOW2", "qcow2", "-o compat=0.10"},
      {"DOS.QCOW2", "qcow2", "-o compat=1.1"},
      {"WIN31.VMDK", "vmdk", ""},
  };
  for (const Healable& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.options);
    ::unlink((tree / "drive/DOS.QCOW2").c_str());
    ::unlink((tree / "drive/WIN31.VMDK").c_str());
    std::string image = Make(c.name, c.format, c.options);
    RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string("D:\\") + c.name +
                           "\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Healing bytes: "),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Sh("qemu-img check " + image), 0);
    EXPECT_TRUE(Program(image) == original);

    image = Make(c.name, c.format, c.options);
    run = RunBinary({"--drive", "A=" + image, "A:"}, tree.Path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(Sh("qemu-img check " + image), 0);
    EXPECT_TRUE(Program(image) == original);
  }
}

// qemu-img stores no cluster that holds only zeros: in 512-byte clusters,
// the unused tail of the program's last FAT cluster of 8 KiB is never
// stored. The heal keeps both clusters and changes only the first bytes and
// the size, which the image holds: it is healed, and no other byte of the
// disk changes.
TEST_F(EmulatorImages, ASparseImageThatNeverStoredTheTailOfTheLastClusterIsHealed) {
  std::string program = ProgramBytes(8292, 42);
  ASSERT_EQ(Sh("rm -f " + (tree / "raw.img") + " && mkfs.fat -F 16 -s 16 -C " + (tree / "raw.img") +
               " 32768"),
            0);
  tree.File("put", InfectedCopy(program));
  ASSERT_EQ(Sh("mcopy -i " + (tree / "raw.img") + " " + (tree / "put") + " ::PLAY.COM"), 0);
  std::string raw = ReadBytes(tree / "raw.img");
  std::size_t at = testing_support::OffsetOfFile(raw, "PLAY    COM");
  std::size_t entry = testing_support::EntryOf(raw, "PLAY    COM");
  std::string image = Make("SPARSE.QCOW2", "qcow2", "-S 512 -o cluster_size=512");
  // The tail is not stored: qemu-img maps it as zeros.
  std::string map = Capture("qemu-img map --output=json " + image);
  std::size_t tail = (at + 10240) / 512 * 512;
  EXPECT_NE(map.find("\"start\": " + std::to_string(tail) + ", \"length\": "), std::string::npos)
      << map;
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("PLAY.COM  <--- A `1701 VIRUS'.  Healing bytes: "), std::string::npos)
      << run.out;
  EXPECT_EQ(Sh("qemu-img check " + image), 0);
  EXPECT_EQ(Sh("qemu-img convert -O raw " + image + " " + (tree / "back.raw")), 0);
  EXPECT_EQ(Sh("fsck.fat -n " + (tree / "back.raw")), 0);
  EXPECT_TRUE(Capture("mtype -i " + (tree / "back.raw") + " ::PLAY.COM") == program);
  std::string expected = raw;
  expected.replace(at, 3, program, 0, 3);
  unsigned char size[4] = {8292 & 0xFF, 8292 >> 8, 0, 0};
  expected.replace(entry + 28, 4, reinterpret_cast<const char*>(size), 4);
  EXPECT_TRUE(ReadBytes(tree / "back.raw") == expected);
}

// A split VMDK is walked through its descriptor: the sparse extents beside
// it that it names are no images of their own and get no line; an extent
// whose descriptor is not beside it still says what it is.
TEST_F(EmulatorImages, TheExtentsOfASplitVmdkAreWalkedOnlyThroughTheirDescriptor) {
  for (const char* subformat : {"twoGbMaxExtentSparse", "twoGbMaxExtentFlat"}) {
    SCOPED_TRACE(subformat);
    ASSERT_EQ(Sh("rm -rf " + (tree / "drive") + " && mkdir -p " + (tree / "drive/LONE")), 0);
    Make("WIN31.VMDK", "vmdk", std::string("-o subformat=") + subformat);
    bool sparse = subformat[14] == 'S';
    std::string extent = std::string("WIN31-") + (sparse ? "s" : "f") + "001.VMDK";
    // A sparse extent alone is only a part; a flat one alone would be a
    // raw disk of its own.
    if (sparse) {
      ASSERT_EQ(Sh("cp " + (tree / ("drive/" + extent)) + " " + (tree / "drive/LONE")), 0);
    }
    RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(
        run.out.find("D:\\WIN31.VMDK\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Not healed: "
                     "its sectors lie in the extent " +
                     extent + ", which is only read.\r\n"),
        std::string::npos)
        << run.out;
    // A flat extent is the raw disk it holds, and is walked and healed as
    // one too: the descriptor reads the healed bytes where the heal wrote
    // them, and shows the program healed.
    std::string shown = extent;
    shown[6] = static_cast<char>(shown[6] - 'a' + 'A');
    std::size_t walked = run.out.find(
        "D:\\" + shown + "\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Healing bytes");
    EXPECT_EQ(walked == std::string::npos, sparse) << run.out;
    if (!sparse) {
      EXPECT_EQ(Sh("qemu-img check " + (tree / "drive/WIN31.VMDK")), 0);
      EXPECT_TRUE(Program(tree / "drive/WIN31.VMDK") == original);
    }
    EXPECT_EQ(run.out.find("D:\\" + shown) == std::string::npos, sparse) << run.out;
    EXPECT_NE(run.out.find(sparse ? "\r\n1 files found." : "\r\n2 files found."), std::string::npos)
        << run.out;
    if (sparse) {
      EXPECT_NE(run.out.find("Cannot enter directory D:\\LONE\\" + shown +
                             ": it is one extent of a split VMDK, read through the descriptor "
                             "that names it."),
                std::string::npos)
          << run.out;
    }
    // Given as a drive, the descriptor has no drive to find its extents on.
    run = RunBinary({"--drive", "A=" + (tree / "drive/WIN31.VMDK"), "A:"}, tree.Path());
    EXPECT_NE(run.status, 0);
    EXPECT_NE((run.out + run.err)
                  .find("its extent " + extent +
                        " cannot be opened: only an image "
                        "found on a drive is read with the files beside it"),
              std::string::npos)
        << run.out << run.err;
  }
}

// A backing file is opened on the drive as any file is, so a symbolic link
// is not followed to it; the line says that it is one.
TEST_F(EmulatorImages, ABackingFileThatIsASymbolicLinkIsNamedSo) {
  ASSERT_EQ(Sh("cp " + (tree / "raw.img") + " " + (tree / "drive/BASE.IMG") + " && cd " +
               (tree / "drive") +
               " && ln -s BASE.IMG LINK.IMG && qemu-img create -f qcow2 -b "
               "LINK.IMG -F raw TOP.QCOW2"),
            0);
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("Cannot enter directory D:\\TOP.QCOW2: its backing image LINK.IMG cannot "
                         "be opened: it is a symbolic link, which klaricom does not follow."),
            std::string::npos)
      << run.out;
}

TEST_F(EmulatorImages, AProgramInBytesTheImageDoesNotOwnIsNotHealedAndTheImageIsUnchanged) {
  const struct {
    const char* name;
    const char* format;
    const char* options;
    const char* why;
  } cases[] = {
      {"PACKED.QCOW2", "qcow2", "-c", "its clusters are compressed"},
      {"STREAM.VMDK", "vmdk", "-o subformat=streamOptimized",
       "its grains are compressed (a streamOptimized image is only read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = Make(c.name, c.format, c.options);
    std::string before = ReadBytes(image);
    RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string("  Not healed: ") + c.why), std::string::npos) << run.out;
    EXPECT_TRUE(ReadBytes(image) == before);
    ::unlink(image.c_str());
  }
}

}  // namespace

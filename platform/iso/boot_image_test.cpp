// Bootable CDs made by genisoimage and xorriso: the disk image that the boot
// catalog points to (a floppy, a hard disk, or a floppy loaded with no
// emulation) is walked inside the CD, as BOOT.IMG where the ISO tree hides
// it and under its own name where the tree shows it, and a loader of a few
// sectors is no disk. xorriso's report of the catalog says where each
// image lies.
#include <gtest/gtest.h>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

bool HaveBootTools() {
  return HaveTools() && std::system("command -v genisoimage xorriso sfdisk >/dev/null 2>&1") == 0;
}

struct BootCase {
  const char* name;
  const char* image;    // the boot image, in images/
  const char* options;  // of genisoimage (or xorriso -as mkisofs), before src/
  const char* shownAs;  // the directory the infected program is listed in; null: not at all
};

const BootCase kCases[] = {
    {"a floppy hidden from the tree", "floppy.img",
     "genisoimage -quiet -b floppy.img -c boot.cat -hide floppy.img -hide boot.cat",
     "E:\\BOOT.IMG"},
    {"a floppy the tree shows", "floppy.img", "genisoimage -quiet -b floppy.img -c boot.cat",
     "E:\\FLOPPY.IMG"},
    {"a floppy loaded with no emulation", "floppy.img",
     "genisoimage -quiet -b floppy.img -c boot.cat -no-emul-boot -boot-load-size 2880 -hide "
     "floppy.img -hide boot.cat",
     "E:\\BOOT.IMG"},
    {"a hard disk", "disk.img",
     "xorriso -as mkisofs -quiet -b disk.img -c boot.cat -hard-disk-boot -hide disk.img -hide "
     "boot.cat",
     "E:\\BOOT.IMG"},
    {"a loader of four sectors", "loader.bin",
     "genisoimage -quiet -b loader.bin -c boot.cat -no-emul-boot -boot-load-size 4 -hide "
     "loader.bin -hide boot.cat",
     nullptr},
};

TEST(BootImages, TheImageABootCatalogLoadsIsWalkedInsideTheCd) {
  if (!HaveBootTools()) GTEST_SKIP() << "needs genisoimage, xorriso, sfdisk, dosfstools and mtools";
  TempTree tree;
  tree.Directory("images");
  tree.File("put", InfectedCopy(ProgramBytes(4000, 71)));
  std::string floppy = tree / "images/floppy.img";
  ASSERT_EQ(Sh("mkfs.fat -C " + floppy + " 1440 >/dev/null"), 0);
  ASSERT_EQ(Sh("mcopy -i " + floppy + " " + (tree / "put") + " ::PLAY.COM"), 0);
  // A hard disk of 8 MiB with one FAT12 partition from sector 2048.
  std::string disk = tree / "images/disk.img";
  ASSERT_EQ(Sh("truncate -s 8M " + disk + " && echo 'start=2048, type=1' | sfdisk -q " + disk), 0);
  std::string part = tree / "part.img";
  ASSERT_EQ(Sh("mkfs.fat -C " + part + " 7168 >/dev/null"), 0);
  ASSERT_EQ(Sh("mcopy -i " + part + " " + (tree / "put") + " ::PLAY.COM"), 0);
  ASSERT_EQ(Sh("dd if=" + part + " of=" + disk + " bs=512 seek=2048 conv=notrunc status=none"), 0);
  // A loader ends its first sector with the boot signature, as a boot
  // sector does, and holds no volume.
  std::string loader = ProgramBytes(2048, 9);
  loader[510] = '\x55';
  loader[511] = '\xAA';
  tree.File("images/loader.bin", loader);
  for (const BootCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // The CD holds its boot image and a text file, nothing else.
    ASSERT_EQ(Sh("rm -rf " + (tree / "src") + " && mkdir " + (tree / "src") + " && cp " +
                 (tree / "images/") + c.image + " " + (tree / "src")),
              0);
    tree.File("src/README.TXT", "not a program");
    std::string iso = tree / "cd.iso";
    ::unlink(iso.c_str());
    ASSERT_EQ(Sh(std::string(c.options) + " -o " + iso + " " + (tree / "src")), 0);
    std::string report = Capture("xorriso -indev " + iso + " -report_el_torito plain 2>/dev/null");
    EXPECT_NE(report.find("El Torito boot img :   1  BIOS"), std::string::npos) << report;
    RunResult run = RunBinary({"--report-only", "--drive", "E=" + iso, "E:"}, tree.Path());
    std::string line = "            PLAY.COM  <--- A `1701 VIRUS'.";
    if (c.shownAs == nullptr) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(run.out.find("BOOT.IMG"), std::string::npos) << run.out;
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    std::string expected = std::string(c.shownAs) + "\r\n" + line;
    std::size_t at = run.out.find(expected);
    ASSERT_NE(at, std::string::npos) << run.out;
    // Walked once: the tree's own entry and BOOT.IMG are never both shown.
    EXPECT_EQ(run.out.find(line, at + expected.size()), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1 were infected"), std::string::npos) << run.out;
  }
}

}  // namespace

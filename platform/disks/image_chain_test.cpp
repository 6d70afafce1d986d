// Layered disk images on a drive (a qcow2 overlay over its backing image, a
// VMDK child over its parent, a VMDK descriptor over its extent files, a
// differencing VDI or VHDX): made by qemu-img from a FAT16 volume that
// mkfs.fat and mtools make, walked by the built klaricom, and read back by
// qemu-img and mtools afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/snapshot.h"
#include "testing/transcript.h"
#include "testing/tree.h"
#include "testing/vhd_child.h"

namespace {

using namespace testing_support;

class ImageChains : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools() || std::system("command -v qemu-img >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs dosfstools, mtools and qemu-img";
    tree.Directory("drive/IMAGES");
  }
  // A FAT16 volume with a directory GAMES, as a raw disk at name; with the
  // infected program in it as GAMES/PLAY.COM where asked.
  std::string Volume(const std::string& name, bool infected) {
    std::string raw = tree / name;
    ::unlink(raw.c_str());
    EXPECT_EQ(Sh("mkfs.fat -F 16 -i 1701 -C " + raw + " 32768"), 0);
    EXPECT_EQ(Sh("mmd -i " + raw + " ::GAMES"), 0);
    if (infected) Infect(raw);
    return raw;
  }
  void Infect(const std::string& raw) {
    tree.File("put", InfectedCopy(original));
    EXPECT_EQ(Sh("mcopy -o -i " + raw + " " + (tree / "put") + " ::GAMES/PLAY.COM"), 0);
  }
  // The raw volume converted by qemu-img into the image at path.
  void Convert(const std::string& raw, const std::string& format, const std::string& options,
               const std::string& path) {
    EXPECT_EQ(Sh("qemu-img convert -f raw -O " + format + " " + options + " " + raw + " " + path),
              0);
  }
  // A child of the image named base (as the child names it, from the
  // directory it lies in), made by qemu-img at path.
  void Child(const std::string& format, const std::string& base, const std::string& path,
             const std::string& options = "") {
    EXPECT_EQ(Sh("cd " + Dir(path) + " && qemu-img create -f " + format + " " + options + " -b " +
                 base + " -F " + format + " " + path),
              0);
  }
  // Writes through the child, by qemu-io, every 4 KiB of the raw volume
  // after that differs from before, so that those bytes are the child's own.
  void WriteThrough(const std::string& format, const std::string& child, const std::string& before,
                    const std::string& after) {
    std::string old = ReadBytes(before), now = ReadBytes(after);
    ASSERT_EQ(old.size(), now.size());
    constexpr std::size_t kBlock = 4096;
    for (std::size_t at = 0; at < now.size(); at += kBlock) {
      if (now.compare(at, kBlock, old, at, kBlock) == 0) continue;
      std::size_t end = at;
      while (end < now.size() && now.compare(end, kBlock, old, end, kBlock) != 0) end += kBlock;
      tree.File("run", now.substr(at, end - at));
      EXPECT_EQ(
          Sh("cd " + Dir(child) + " && qemu-io -f " + format + " -c 'write -s " + (tree / "run") +
             " " + std::to_string(at) + " " + std::to_string(end - at) + "' " + child),
          0);
      at = end;
    }
  }
  static std::string Dir(const std::string& path) { return path.substr(0, path.find_last_of('/')); }
  // Gives the VMDK at name (in the tree) another CID, as a write by VMware would.
  void ChangeCid(const std::string& name) {
    std::string bytes = ReadBytes(tree / name);
    std::size_t cid = bytes.find("\nCID=");
    ASSERT_NE(cid, std::string::npos);
    bytes[cid + 5] = bytes[cid + 5] == '1' ? '2' : '1';
    tree.File(name, bytes);
  }
  // What GAMES/PLAY.COM holds on the image, as qemu-img and mtools read it.
  std::string Program(const std::string& format, const std::string& image) {
    std::string raw = tree / "back.raw";
    ::unlink(raw.c_str());
    EXPECT_EQ(Sh("qemu-img convert -f " + format + " -O raw " + image + " " + raw), 0);
    EXPECT_EQ(Sh("fsck.fat -n " + raw), 0);
    return Capture("mtype -i " + raw + " ::GAMES/PLAY.COM");
  }
  RunResult Run() { return RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path()); }

  TempTree tree;
  std::string original = ProgramBytes(4000, 73);
};

// A layered format as qemu-img makes it, and the words its lines use.
struct Chained {
  const char* format;
  const char* extension;
  const char* below;  // "its clusters lie in the backing image "
  const char* shown;  // as the lines name the format
};

const Chained kChained[] = {
    {"qcow2", "QCOW2", "its clusters lie in the backing image ", "qcow2"},
    {"vmdk", "VMDK", "its grains lie in the parent image ", "VMDK"},
};

TEST_F(ImageChains, AProgramInTheChildsOwnClustersIsHealedThereAndTheBaseIsUntouched) {
  for (const Chained& c : kChained) {
    SCOPED_TRACE(c.format);
    std::string ext = c.extension;
    std::string base = tree / ("drive/IMAGES/BASE." + ext),
                child = tree / ("drive/IMAGES/CHILD." + ext);
    std::string clean = Volume("base.raw", false);
    Convert(clean, c.format, "", base);
    Child(c.format, "BASE." + ext, child);
    ASSERT_EQ(Sh("cp " + clean + " " + (tree / "infected.raw")), 0);
    Infect(tree / "infected.raw");
    WriteThrough(c.format, child, clean, tree / "infected.raw");
    ASSERT_TRUE(Program(c.format, child) == InfectedCopy(original));
    std::string baseBytes = ReadBytes(base);
    RunResult run = Run();
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("D:\\IMAGES\\CHILD." + ext +
                           "\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  "
                           "Healing bytes: "),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Sh("qemu-img check " + child), 0);
    EXPECT_TRUE(Program(c.format, child) == original);
    EXPECT_TRUE(ReadBytes(base) == baseBytes);
    ::unlink(base.c_str());
    ::unlink(child.c_str());
  }
}

TEST_F(ImageChains, AProgramInTheBaseIsNotHealedThroughTheChildAndNothingIsWritten) {
  for (const Chained& c : kChained) {
    SCOPED_TRACE(c.format);
    // The base under a name that is walked as no image, so that only the
    // child shows the program.
    std::string child = tree / ("drive/IMAGES/CHILD." + std::string(c.extension));
    Convert(Volume("base.raw", true), c.format, "", tree / "drive/IMAGES/BASE.DAT");
    Child(c.format, "BASE.DAT", child);
    std::map<std::string, std::string> before = Contents(tree / "drive");
    RunResult run = Run();
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find("D:\\IMAGES\\CHILD." + std::string(c.extension) +
                           "\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Not healed: " +
                           c.below + "BASE.DAT.\r\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(Contents(tree / "drive") == before);
    ::unlink((tree / "drive/IMAGES/BASE.DAT").c_str());
    ::unlink(child.c_str());
  }
}

// The child, walked after the base, is examined as it was when the run
// began: its file, read from the base, infected.
TEST_F(ImageChains, ABaseOnTheDriveIsHealedAsItsOwnImageAndItsChildIsExaminedAsItWas) {
  for (const Chained& c : kChained) {
    SCOPED_TRACE(c.format);
    std::string ext = c.extension;
    std::string base = tree / ("drive/IMAGES/BASE." + ext),
                child = tree / ("drive/IMAGES/CHILD." + ext);
    Convert(Volume("base.raw", true), c.format, "", base);
    Child(c.format, "BASE." + ext, child);
    RunResult run = Run();
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find("D:\\IMAGES\\BASE." + ext +
                           "\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  "
                           "Healing bytes: " +
                           Healed(FirstThree(original)).substr(17, 8) +
                           " restored\r\n                      Images made over this " + c.shown +
                           " image show the heal too, where they read the file from it.\r\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("D:\\IMAGES\\CHILD." + ext +
                           "\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Not healed: " +
                           c.below + "BASE." + ext + ".\r\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Sh("qemu-img check " + base), 0);
    EXPECT_TRUE(Program(c.format, base) == original);
    EXPECT_TRUE(Program(c.format, child) == original);
    // Given as a drive, the child has no drive to find its base on.
    run = RunBinary({"--drive", "A=" + child, "A:"}, tree.Path());
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("only an image found on a drive is read with the files beside it"),
              std::string::npos)
        << run.out << run.err;
    ::unlink(base.c_str());
    ::unlink(child.c_str());
  }
}

// A base image and the images made over it, as their tools make them.
struct Layered {
  const char* base;         // its name on the drive
  const char* baseFormat;   // as qemu-img names it
  const char* extension;    // of the images made over it
  const char* childFormat;  // "vpc": written here, as qemu-img writes no differencing VHD
};

const Layered kLayered[] = {
    {"BASE.QCOW2", "qcow2", "QCOW2", "qcow2"},
    {"BASE.IMG", "raw", "QCOW2", "qcow2"},
    {"BASE.VMDK", "vmdk", "VMDK", "vmdk"},
    {"BASE.VHD", "vpc", "VHD", "vpc"},
};

// Images made over a base on the drive, one beside it in IMAGES and one in
// the drive's root that names it by IMAGES\BASE.
class Overlays : public ImageChains {
 protected:
  std::string Base(const Layered& c) { return tree / ("drive/IMAGES/" + std::string(c.base)); }
  std::string Beside(const Layered& c) {
    return tree / ("drive/IMAGES/CHILD1." + std::string(c.extension));
  }
  std::string Above(const Layered& c) {
    return tree / ("drive/CHILD2." + std::string(c.extension));
  }
  // The infected volume, its program's clusters 256 KiB past its
  // directories' (a cluster or grain apart from them in every format).
  std::string Spread() {
    std::string raw = tree / "base.raw";
    ::unlink(raw.c_str());
    EXPECT_EQ(Sh("mkfs.fat -F 16 -i 1701 -C " + raw + " 32768"), 0);
    EXPECT_EQ(Sh("mmd -i " + raw + " ::GAMES"), 0);
    tree.File("fill", std::string(256 << 10, 'F'));
    EXPECT_EQ(Sh("mcopy -i " + raw + " " + (tree / "fill") + " ::FILL.DAT"), 0);
    Infect(raw);
    return raw;
  }
  // The base made from raw, and the two children over it; each child holds
  // its own copy of the bytes in which its raw disk (if any) differs from
  // raw, and reads the rest from the base.
  void Make(const Layered& c, const std::string& raw, const std::string& beside,
            const std::string& above) {
    Convert(raw, c.baseFormat, "", Base(c));
    const struct {
      std::string path, parent, own;
    } children[] = {{Beside(c), c.base, beside},
                    {Above(c), "IMAGES/" + std::string(c.base), above}};
    for (const auto& child : children) {
      if (std::string(c.childFormat) == "vpc") {
        std::string parent = ReadBytes(Base(c));
        std::string vhdPath = child.parent;
        for (char& ch : vhdPath)
          if (ch == '/') ch = '\\';
        tree.File(child.path.substr(tree.Path().size() + 1),
                  DifferencingVhd(parent, ReadBytes(child.own.empty() ? raw : child.own),
                                  ".\\" + vhdPath, child.own.empty() ? Held::None : Held::Alternate,
                                  parent.substr(parent.size() - 512 + 68, 16)));
        continue;
      }
      EXPECT_EQ(Sh("cd " + Dir(child.path) + " && qemu-img create -q -f " + c.childFormat + " -b " +
                   child.parent + " -F " + c.baseFormat + " " + child.path),
                0);
      if (!child.own.empty()) WriteThrough(c.childFormat, child.path, raw, child.own);
    }
  }
  // The disk of the base or of a child, read by its format's own tool
  // (through the base), into a raw file.
  std::string DiskOf(const Layered& c, const std::string& child) {
    std::string raw = tree / "child.raw";
    ::unlink(raw.c_str());
    bool base = child == Base(c);
    if (std::string(c.childFormat) == "vpc" && !base) {
      EXPECT_EQ(
          Sh("/usr/bin/python3 -c 'import pyvhdi,sys\n"
             "p=pyvhdi.file(); p.open(sys.argv[1])\n"
             "c=pyvhdi.file(); c.open(sys.argv[2]); c.set_parent(p)\n"
             "open(sys.argv[3],\"wb\").write(c.read_buffer_at_offset(c.get_media_size(),0))' " +
             Base(c) + " " + child + " " + raw),
          0);
    } else {
      EXPECT_EQ(Sh("cd " + Dir(child) + " && qemu-img convert -f " +
                   (base ? c.baseFormat : c.childFormat) + " -O raw " + child + " " + raw),
                0);
    }
    return raw;
  }
  // Every file of the child's volume as mtools reads it from its disk,
  // after fsck.fat found the volume whole.
  std::map<std::string, std::string> FilesOf(const Layered& c, const std::string& child) {
    std::string raw = DiskOf(c, child);
    EXPECT_EQ(Sh("fsck.fat -n " + raw + " >/dev/null"), 0) << child;
    std::string out = tree / "files";
    EXPECT_EQ(Sh("rm -rf " + out + " && mkdir " + out + " && mcopy -s -n -i " + raw + " '::*' " +
                 out + "/"),
              0);
    return Contents(out);
  }
  // The raw volume with an empty file of its own in the root: a new root
  // directory sector, the FAT and every cluster of data as they were.
  std::string WithNote(const std::string& raw, const std::string& name) {
    std::string copy = tree / (name + ".raw");
    EXPECT_EQ(Sh("cp " + raw + " " + copy), 0);
    tree.File("note", "");
    EXPECT_EQ(Sh("mcopy -i " + copy + " " + (tree / "note") + " ::" + name + ".TXT"), 0);
    return copy;
  }
  // The raw volume with bytes of the child's own in free clusters at its
  // end, which no file or directory uses.
  std::string WithFreeBytes(const std::string& raw) {
    std::string copy = tree / "free.raw";
    std::string bytes = ReadBytes(raw);
    std::fill(bytes.end() - 65536, bytes.end(), '\x5A');
    tree.File("free.raw", bytes);
    return copy;
  }
  // The base's remedy refused, naming both children.
  void ExpectRefused(const RunResult& run, const Layered& c, const std::string& notDone) {
    EXPECT_NE(
        run.out.find("D:\\IMAGES\\" + std::string(c.base) +
                     "\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  " + notDone +
                     ": images made over this image (CHILD1." + c.extension + ", ..\\CHILD2." +
                     c.extension + ") hold their own copy of its tables.\r\n"),
        std::string::npos)
        << run.out;
  }
  // Each child's file, read from the base, infected and not healed in the child.
  void ExpectChildrenInfected(const RunResult& run, const Layered& c) {
    for (const char* child : {"D:\\IMAGES\\CHILD1.", "D:\\CHILD2."})
      EXPECT_NE(run.out.find(child + std::string(c.extension) +
                             "\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Not "
                             "healed: its "),
                std::string::npos)
          << run.out;
  }
  // qemu-img's own check of each image of a format it checks.
  void Check(const Layered& c) {
    for (const std::string& image : {Base(c), Beside(c), Above(c)}) {
      std::string format = image == Base(c) ? c.baseFormat : c.childFormat;
      if (format == "qcow2" || format == "vmdk") {
        EXPECT_EQ(Sh("cd " + Dir(image) + " && qemu-img check -q " + image), 0) << image;
      }
    }
  }
};

TEST_F(Overlays, ABaseIsNotHealedWhereImagesMadeOverItHoldTheirOwnCopyOfItsTables) {
  for (const Layered& c : kLayered) {
    SCOPED_TRACE(c.base);
    std::string raw = Spread();
    Make(c, raw, WithNote(raw, "NOTE1"), WithNote(raw, "NOTE2"));
    std::map<std::string, std::string> before = Contents(tree / "drive");
    std::map<std::string, std::string> beside = FilesOf(c, Beside(c)), above = FilesOf(c, Above(c));
    ASSERT_TRUE(beside.at("GAMES/PLAY.COM") == InfectedCopy(original));
    RunResult run = Run();
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    ExpectRefused(run, c, "Not healed");
    // Each child says what it holds: the file, read from the base, infected.
    ExpectChildrenInfected(run, c);
    EXPECT_TRUE(Contents(tree / "drive") == before);
    // Nor is it renamed, which writes its entry.
    run = RunBinary({"--drive", "D=" + (tree / "drive"), "/Q", "D:"}, tree.Path());
    ExpectRefused(run, c, "Not quarantined");
    EXPECT_TRUE(Contents(tree / "drive") == before);
    EXPECT_TRUE(FilesOf(c, Beside(c)) == beside);
    EXPECT_TRUE(FilesOf(c, Above(c)) == above);
    Check(c);
    EXPECT_EQ(Sh("rm -rf " + (tree / "drive") + " && mkdir -p " + (tree / "drive/IMAGES")), 0);
  }
}

TEST_F(Overlays, ABaseIsHealedWhereEveryImageMadeOverItReadsWhatTheHealWritesFromIt) {
  for (const Layered& c : kLayered) {
    SCOPED_TRACE(c.base);
    std::string raw = Spread();
    // A differencing VHD written here holds all of its disk or none of it.
    bool vpc = std::string(c.childFormat) == "vpc";
    Make(c, raw, "", vpc ? "" : WithFreeBytes(raw));
    std::string beside = ReadBytes(Beside(c)), above = ReadBytes(Above(c));
    std::map<std::string, std::string> files = FilesOf(c, Beside(c));
    std::string disk = ReadBytes(DiskOf(c, Base(c)));
    RunResult run = Run();
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    // Its next line says so, in a raw base too.
    std::size_t line = run.out.find("D:\\IMAGES\\" + std::string(c.base) +
                                    "\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  "
                                    "Healing bytes: ");
    ASSERT_NE(line, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("restored\r\n                      Images made over this ", line),
              run.out.find("restored\r\n", line))
        << run.out;
    // Each child, walked before the base (CHILD2) or after it (CHILD1), is
    // examined as it was when the run began.
    ExpectChildrenInfected(run, c);
    // The children are not written; each shows the file healed, and every
    // other file as it was.
    EXPECT_TRUE(ReadBytes(Beside(c)) == beside);
    EXPECT_TRUE(ReadBytes(Above(c)) == above);
    files["GAMES/PLAY.COM"] = original;
    EXPECT_TRUE(FilesOf(c, Beside(c)) == files);
    EXPECT_TRUE(FilesOf(c, Above(c)) == files);
    std::string healed = ReadBytes(DiskOf(c, Base(c)));
    EXPECT_EQ(StrayChange(disk, healed, HealMayChange(disk, healed, {"PLAY    COM"})),
              std::string::npos);
    Check(c);
    EXPECT_EQ(Sh("rm -rf " + (tree / "drive") + " && mkdir -p " + (tree / "drive/IMAGES")), 0);
  }
}

// A child that names the base but cannot be read through it (made over
// the base as it was before its CID changed) may hold anything of its own.
TEST_F(Overlays, ABaseIsNotHealedUnderAChildThatNamesItButCannotBeRead) {
  const Layered& c = kLayered[2];
  ASSERT_STREQ(c.baseFormat, "vmdk");
  std::string raw = Spread();
  Make(c, raw, "", "");
  ::unlink(Above(c).c_str());
  ChangeCid("drive/IMAGES/BASE.VMDK");
  std::map<std::string, std::string> before = Contents(tree / "drive");
  RunResult run = Run();
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("PLAY.COM  <--- A `1701 VIRUS'.  Not healed: images made over this "
                         "image (CHILD1.VMDK) cannot be read, so the heal could break them.\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(Contents(tree / "drive") == before);
}

// A base of two partitions, each healed on its own visit: the child is
// examined as it was before both heals.
TEST_F(Overlays, AChildIsExaminedAsItWasBeforeTheHealsOfEveryPartitionOfItsBase) {
  std::string raw = tree / "parts.raw";
  ASSERT_EQ(Sh("truncate -s 64M " + raw +
               " && printf 'start=2048,size=40000,type=6\\n"
               "start=43008,size=40000,type=6\\n' | sfdisk -q " +
               raw),
            0);
  std::vector<std::string> originals;
  for (unsigned start : {2048u, 43008u}) {
    ASSERT_EQ(Sh("mkfs.fat --offset " + std::to_string(start) + " " + raw + " 20000 >/dev/null"),
              0);
    originals.push_back(ProgramBytes(3000 + start % 7, start % 251));
    tree.File("put", InfectedCopy(originals.back()));
    ASSERT_EQ(Sh("mcopy -i " + raw + "@@" + std::to_string(start * 512) + " " + (tree / "put") +
                 " ::PART.COM"),
              0);
  }
  // Every cluster allocated, so that a shortened file finds free ones.
  Convert(raw, "qcow2", "-S 0", tree / "drive/IMAGES/BASE.QCOW2");
  Child("qcow2", "BASE.QCOW2", tree / "drive/IMAGES/CHILD.QCOW2");
  RunResult run = Run();
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  for (const char* part : {"PART1", "PART2"}) {
    std::string at = std::string("\\") + part + "\r\n            PART.COM  <--- A `1701 VIRUS'.  ";
    EXPECT_NE(run.out.find("D:\\IMAGES\\BASE.QCOW2" + at + "Healing bytes: "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("D:\\IMAGES\\CHILD.QCOW2" + at +
                           "Not healed: its clusters lie in the backing image BASE.QCOW2.\r\n"),
              std::string::npos)
        << run.out;
  }
  // From then on the child shows both files healed.
  std::string disk = tree / "child.raw";
  ASSERT_EQ(
      Sh("qemu-img convert -f qcow2 -O raw " + (tree / "drive/IMAGES/CHILD.QCOW2") + " " + disk),
      0);
  EXPECT_TRUE(Capture("mtype -i " + disk + "@@" + std::to_string(2048 * 512) + " ::PART.COM") ==
              originals[0]);
  EXPECT_TRUE(Capture("mtype -i " + disk + "@@" + std::to_string(43008 * 512) + " ::PART.COM") ==
              originals[1]);
}

TEST_F(ImageChains, AChildWhoseParentIsNotTheOneItNamesOnThisDriveIsNotEntered) {
  tree.Directory("outside");
  std::string clean = Volume("base.raw", false);
  Convert(clean, "qcow2", "", tree / "drive/BASE.QCOW2");
  Convert(clean, "qcow2", "", tree / "outside/BASE.QCOW2");
  Convert(clean, "raw", "", tree / "drive/IMAGES/PLAIN.DAT");
  Convert(clean, "vmdk", "", tree / "drive/IMAGES/BASE.VMDK");
  ASSERT_EQ(Sh("ln -s ../../outside/BASE.QCOW2 " + (tree / "drive/IMAGES/LINK.QCOW2")), 0);
  ASSERT_EQ(Sh("ln -s ../../outside " + (tree / "drive/IMAGES/OUT")), 0);
  // Each child is made over a sound base, then pointed elsewhere.
  const struct {
    const char* child;
    std::string parent;
    const char* format;
  } qcow2[] = {
      {"UP.QCOW2", "../BASE.QCOW2", "qcow2"},
      {"HOST.QCOW2", tree / "outside/BASE.QCOW2", "qcow2"},
      {"GONE.QCOW2", "MISSING.QCOW2", "qcow2"},
      {"LINKED.QCOW2", "LINK.QCOW2", "qcow2"},
      {"THROUGH.QCOW2", "OUT/BASE.QCOW2", "qcow2"},
      {"LOOPA.QCOW2", "LOOPB.QCOW2", "qcow2"},
      {"LOOPB.QCOW2", "LOOPA.QCOW2", "qcow2"},
      {"ASRAW.QCOW2", "PLAIN.DAT", "qcow2"},
  };
  Convert(clean, "qcow2", "", tree / "drive/IMAGES/SOUND.QCOW2");
  for (const auto& c : qcow2) {
    std::string child = tree / ("drive/IMAGES/" + std::string(c.child));
    Child("qcow2", "SOUND.QCOW2", child);
    ASSERT_EQ(Sh("cd " + Dir(child) + " && qemu-img rebase -u -f qcow2 -F " + c.format + " -b " +
                 c.parent + " " + child),
              0);
  }
  ::unlink((tree / "drive/IMAGES/SOUND.QCOW2").c_str());
  // A VMDK child whose parent was changed after it was made.
  Child("vmdk", "BASE.VMDK", tree / "drive/IMAGES/CHANGED.VMDK");
  ChangeCid("drive/IMAGES/BASE.VMDK");
  std::map<std::string, std::string> before = Contents(tree / "drive");
  RunResult run = Run();
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  std::string outside = tree / "outside/BASE.QCOW2";
  for (const std::string& line : std::vector<std::string>{
           "D:\\IMAGES\\ASRAW.QCOW2: its backing image PLAIN.DAT is not the qcow2 image it names.",
           "D:\\IMAGES\\CHANGED.VMDK: its parent image BASE.VMDK has changed since it was made "
           "(their CIDs differ).",
           "D:\\IMAGES\\GONE.QCOW2: its backing image MISSING.QCOW2 cannot be opened: it does not "
           "exist.",
           "D:\\IMAGES\\HOST.QCOW2: its backing image " + outside +
               " cannot be opened: it lies outside the image's directory.",
           "D:\\IMAGES\\LINKED.QCOW2: its backing image LINK.QCOW2 cannot be opened: it is a "
           "symbolic link, which klaricom does not follow.",
           "D:\\IMAGES\\THROUGH.QCOW2: its backing image OUT/BASE.QCOW2 cannot be opened: it is a "
           "symbolic link, which klaricom does not follow.",
           "D:\\IMAGES\\LOOPA.QCOW2: the image is damaged: its backing image LOOPB.QCOW2 leads "
           "into a loop of backing images.",
           "D:\\IMAGES\\UP.QCOW2: its backing image ../BASE.QCOW2 cannot be opened: it lies "
           "outside "
           "the image's directory.",
       }) {
    EXPECT_NE(run.out.find("Cannot enter directory " + line + "\r\n"), std::string::npos)
        << line << "\n"
        << run.out;
  }
  EXPECT_EQ(run.out.find("D:\\IMAGES\\GONE.QCOW2\\"), std::string::npos) << run.out;
  EXPECT_TRUE(Contents(tree / "drive") == before);
}

TEST_F(ImageChains, AVmdkDescriptorIsReadThroughTheExtentFilesBesideItWhichAreOnlyRead) {
  const struct {
    const char* subformat;
    const char* extent;  // as qemu-img names it
  } cases[] = {{"twoGbMaxExtentFlat", "WIN31-f001.VMDK"},
               {"twoGbMaxExtentSparse", "WIN31-s001.VMDK"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subformat);
    std::string image = tree / "drive/IMAGES/WIN31.VMDK";
    Convert(Volume("base.raw", true), "vmdk", std::string("-o subformat=") + c.subformat, image);
    // The extent under a name that is walked as no image of its own; the
    // descriptor is then shorter than a sector.
    ASSERT_EQ(Sh("cd " + Dir(image) + " && mv " + c.extent + " WIN31X.DAT && sed -i 's/" +
                 c.extent + "/WIN31X.DAT/' WIN31.VMDK"),
              0);
    ASSERT_TRUE(Program("vmdk", image) == InfectedCopy(original));
    std::map<std::string, std::string> before = Contents(tree / "drive");
    RunResult run = Run();
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find(
                  "D:\\IMAGES\\WIN31.VMDK\\GAMES\r\n            PLAY.COM  <--- A `1701 VIRUS'.  "
                  "Not healed: its sectors lie in the extent WIN31X.DAT, which is only read.\r\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(Contents(tree / "drive") == before);
    EXPECT_EQ(Sh("rm -f " + tree / "drive/IMAGES/*"), 0);
  }
}

}  // namespace

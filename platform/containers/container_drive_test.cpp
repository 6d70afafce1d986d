// A container given as a drive (--drive D=GAMES.ZIP, E=CD.ISO), the way an
// emulator mounts one: its root is the drive's, and it is walked and
// remedied exactly as when the walk finds it on a drive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fat_image.h"
#include "testing/raw_sectors.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

struct Made {
  const char* title;
  const char* name;     // of the container
  const char* command;  // makes it from src/ as ../NAME
  const char* check;    // the format's own test of it afterwards, or null; @ is the path
  // The name it is found by on a drive, where its own is none the walk looks at.
  const char* found = nullptr;
};

TEST(ContainerDrives, EachIsWalkedAndRemediedAsWhenFoundOnADrive) {
  if (std::system("command -v zip unzip genisoimage qemu-img mkfs.fat mcopy >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs zip, genisoimage, qemu-img and mtools";
  const std::string original = ProgramBytes(5000, 61);
  const Made cases[] = {
      {"a ZIP archive", "GAMES.ZIP", "zip -q -r ../GAMES.ZIP .", "unzip -t @"},
      {"a ZIP archive by another name", "GAMES.DAT", "zip -q -r ../GAMES.DAT .", "unzip -t @",
       "GAMES.ZIP"},
      {"a CD image", "CD.ISO", "genisoimage -quiet -o ../CD.ISO .", nullptr},
      {"a CD image in raw sectors", "CD.BIN", "genisoimage -quiet -o ../CD.ISO .", nullptr},
      {"a VHD", "DISK.VHD",
       "mkfs.fat -C ../f.img 1440 && mmd -i ../f.img ::GAME && mcopy -i ../f.img GAME/PLAY.COM "
       "::GAME/ && mcopy -i ../f.img CLEAN.COM :: && qemu-img convert -f raw -O vpc -o "
       "subformat=fixed ../f.img ../DISK.VHD",
       nullptr},
  };
  for (const Made& c : cases) {
    SCOPED_TRACE(c.title);
    TempTree tree;
    tree.File("src/GAME/PLAY.COM", InfectedCopy(original));
    tree.File("src/CLEAN.COM", ProgramBytes(3000, 62));
    ASSERT_EQ(Sh("cd " + (tree / "src") + " && " + c.command), 0) << c.command;
    std::string name = c.name;
    if (name == "CD.BIN") tree.File("CD.BIN", RawSectors(ReadBytes(tree / "CD.ISO"), 1));
    const std::string made = ReadBytes(tree / name);
    // Found on a drive, and given as one.
    const std::string foundName = c.found != nullptr ? c.found : name;
    tree.File("found/" + foundName, made);
    tree.File("given/" + name, made);
    RunResult found = RunBinary({"--drive", "D=" + (tree / "found"), "D:"}, tree.Path());
    RunResult given = RunBinary({"--drive", "D=" + (tree / ("given/" + name)), "D:"}, tree.Path());
    ASSERT_NE(found.out.find("PLAY.COM  <--- A `1701 VIRUS'."), std::string::npos) << found.out;
    std::string expected = ReplaceAll(found.out, "D:\\\r\nD:\\" + foundName + "\r\n", "D:\\\r\n");
    expected = ReplaceAll(expected, "D:\\" + foundName + "\\", "D:\\");
    EXPECT_EQ(given.out, expected);
    EXPECT_EQ(given.status, found.status);
    EXPECT_EQ(given.err, found.err);
    // The same bytes after the one remedy as after the other.
    EXPECT_TRUE(ReadBytes(tree / ("given/" + name)) == ReadBytes(tree / ("found/" + foundName)));
    if (c.check != nullptr) {
      EXPECT_EQ(Sh(ReplaceAll(c.check, "@", tree / ("given/" + name))), 0);
    }
  }
}

// A file given as a drive that is none of the kinds says what it is not; one
// that is a container, damaged, says what is wrong with it, as when it is
// found on a drive.
TEST(ContainerDrives, AFileThatIsNoContainerSaysWhatItIsNotAndADamagedOneWhatIsWrong) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs zip";
  TempTree made;
  made.File("src/PLAY.COM", ProgramBytes(3000, 63));
  ASSERT_EQ(Sh("cd " + (made / "src") + " && zip -q ../GAMES.ZIP PLAY.COM"), 0);
  std::string zip = ReadBytes(made / "GAMES.ZIP");
  // The central directory's entry points its local header past the file.
  std::string moved = zip;
  std::size_t central = moved.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  moved[central + 42] = '\xff';
  moved[central + 43] = '\x7f';
  struct Given {
    const char* title;
    const char* name;
    std::string bytes;
    bool none;                      // of the kinds: the line says what it is not
    std::vector<std::string> said;  // each in the line
  } cases[] = {
      {"no container",
       "NOTE.TXT",
       std::string(4000, 'x'),
       true,
       {"holds no FAT volume", "nor a CD image or an archive that klaricom reads"}},
      {"a damaged ZIP archive",
       "GAMES.ZIP",
       moved,
       false,
       {"the archive is damaged: a member's local header is not where the central directory says"}},
  };
  for (const Given& c : cases) {
    SCOPED_TRACE(c.title);
    TempTree tree;
    tree.File(c.name, c.bytes);
    RunResult run = RunBinary({"--drive", std::string("D=") + (tree / c.name), "D:"}, tree.Path());
    EXPECT_EQ(run.status, 2);
    for (const std::string& words : c.said)
      EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("nor a CD image") != std::string::npos, c.none) << run.err;
    EXPECT_EQ(ReadBytes(tree / c.name), c.bytes);
  }
}

}  // namespace

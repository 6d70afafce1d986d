// The last guards before a remedy changes anything, each reached through the
// platform's seam at the moment another program could slip in: a new archive
// damaged between its write and its read-back, and a quarantine's new name
// made between its check and the rename. Whatever comes in between, what was
// there stays, the line says why, and the run ends with status 2.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testing/fat_image.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/seam.h"
#include "testing/transcript.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

// The first name in dir that starts with prefix, or "".
std::string NameStarting(const std::string& dir, const std::string& prefix) {
  std::string found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) found = e->d_name;
    }
    ::closedir(d);
  }
  return found;
}

// Flips one byte of the file at path, in place.
void Flip(const std::string& path, off_t at) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  unsigned char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
  byte ^= 0x5A;
  ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
  ::close(fd);
}

// A byte of the new archive goes bad after it was written and flushed, before
// it is read back: the old archive stays as it was, with nothing beside it.
TEST(ArchiveReadBack, ANewArchiveDamagedBeforeItsReadBackIsNeverPutInPlace) {
  std::string original = ProgramBytes(4000, 31);
  ZipMember note{"NOTE.TXT", "a note kept as it is"};
  ZipMember play{"PLAY.COM", InfectedCopy(original)};
  std::string archive = MakeZip({note, play});
  TempTree tree;
  tree.File("drive/A.ZIP", archive);
  RunResult run;
  int flipped = 0;
  {
    // The new archive lies beside the old one until it is checked; the flush
    // is the last thing before its read-back.
    Seam seam("fdatasync", 1, [&] {
      std::string temporary = NameStarting(tree / "drive", ".A.ZIP.klaricom-");
      if (!temporary.empty()) {
        // Inside NOTE.TXT's bytes, which are copied from the old archive.
        Flip(tree / ("drive/" + temporary), 30 + 8 + 3);
        ++flipped;
      }
      return 0;
    });
    run = RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  }
  ASSERT_EQ(flipped, 1) << "the new archive was not there at its flush";
  EXPECT_EQ(run.out, Crlf(Banner + "D:\\\nD:\\A.ZIP\n" + Field("PLAY.COM") + Infected +
                          "  Not healed: the first bytes could not be flushed to the disk (the "
                          "archive is damaged: the new archive did not read back as it was "
                          "written).\n\n" +
                          "1 files found.\n1 were infected with the `1701 virus'.\n" + Reboot));
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(ReadBytes(tree / "drive/A.ZIP") == archive);
  EXPECT_EQ(Capture("ls -A " + (tree / "drive")), "A.ZIP\n");
}

// The quarantine's new name is made by another program after the check that
// it is free, just before the rename: the file of that name stays.
struct TakenCase {
  const char* title;
  int answer;  // what the rename then answers: 0 runs it, EINVAL means no RENAME_NOREPLACE
};

void PrintTo(const TakenCase& c, std::ostream* out) {
  *out << c.title;
}

class NameTakenBeforeTheRename : public ::testing::TestWithParam<TakenCase> {};

TEST_P(NameTakenBeforeTheRename, OnAHostDriveNeverReplaces) {
  std::string infected = InfectedCopy(ProgramBytes(3000, 32));
  TempTree tree;
  tree.File("game.com", infected);
  RunResult run;
  {
    Seam seam("renameat2", 1, [&] {
      tree.File("game.vir", "taken");
      return GetParam().answer;
    });
    run = RunInProcess({"/Q", "C:"}, tree.Path());
  }
  EXPECT_EQ(run.out, Crlf(Banner + "C:\\\n" + Field("GAME.COM") + Infected +
                          "  Not quarantined: a file of that name exists already.\n\n" +
                          "1 files found.\n1 were infected with the `1701 virus'.\n" + Reboot));
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(ReadBytes(tree / "game.com") == infected);
  EXPECT_EQ(ReadBytes(tree / "game.vir"), "taken");
  EXPECT_EQ(Capture("ls -A " + tree.Path()), "game.com\ngame.vir\n");
}

INSTANTIATE_TEST_SUITE_P(Renames, NameTakenBeforeTheRename,
                         ::testing::Values(TakenCase{"RenameNoReplace", 0},
                                           TakenCase{"LinkThenUnlink", EINVAL}),
                         [](const ::testing::TestParamInfo<TakenCase>& param) {
                           return std::string(param.param.title);
                         });

// On a FAT image the rename looks at the directory as it is on the volume
// then, not as the walk listed it: a name made there since is seen.
TEST(NameTakenBeforeTheRename, OnAFatImageNeverMakesASecondEntry) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools and mtools";
  std::string infected = InfectedCopy(ProgramBytes(3000, 33));
  TempTree tree;
  tree.File("GAME.COM", infected);
  tree.File("PLACE.TXT", "taken");
  std::string image = tree / "floppy.img";
  ASSERT_EQ(Sh("mkfs.fat -C " + image + " 1440"), 0);
  ASSERT_EQ(
      Sh("mcopy -i " + image + " " + (tree / "GAME.COM") + " " + (tree / "PLACE.TXT") + " ::"), 0);
  std::size_t place = EntryOf(ReadBytes(image), "PLACE   TXT");
  ASSERT_NE(place, std::string::npos);
  RunResult run;
  {
    // After the check has read GAME.COM, the other file takes the new name.
    Seam seam("close", 1, [&] {
      int fd = ::open(image.c_str(), O_WRONLY);
      bool renamed = fd >= 0 && ::pwrite(fd, "GAME    VIR", 11, static_cast<off_t>(place)) == 11;
      if (fd >= 0) ::close(fd);
      return renamed ? 0 : EIO;
    });
    run = RunInProcess({"--drive", "A=" + image, "/Q", "A:"}, tree.Path());
  }
  EXPECT_EQ(run.out, Crlf(Banner + "A:\\\n" + Field("GAME.COM") + Infected +
                          "  Not quarantined: GAME.VIR exists already.\n\n" +
                          "1 files found.\n1 were infected with the `1701 virus'.\n" + Reboot));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(Capture("mdir -b -i " + image + " ::"), "::/GAME.COM\n::/GAME.VIR\n");
  EXPECT_EQ(Capture("mtype -i " + image + " ::GAME.VIR"), "taken");
  EXPECT_TRUE(Capture("mtype -i " + image + " ::GAME.COM") == infected);
  EXPECT_EQ(Sh("fsck.fat -n " + image), 0);
}

// In a ZIP the other program writes the archive anew with the name added, as
// Info-ZIP does, before the quarantine takes its lock or before it puts its
// own new archive in place: the other program's archive stays.
TEST(NameTakenBeforeTheRename, InAZipTheOtherProgramsArchiveStays) {
  if (std::system("command -v zip unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zip";
  struct Moment {
    const char* call;
    int nth;
    const char* why;
  };
  for (Moment m : {Moment{"flock", 1, "it has changed since it was read"},
                   Moment{"fdatasync", 2, "the archive has changed since it was read"}}) {
    std::string infected = InfectedCopy(ProgramBytes(3000, 34));
    TempTree tree;
    tree.File("drive/A.ZIP", MakeZip({ZipMember{"GAME.COM", infected}}));
    tree.File("GAME.VIR", "taken");
    std::string theirs;
    RunResult run;
    {
      Seam seam(m.call, m.nth, [&] {
        if (Sh("cd " + tree.Path() + " && zip -q drive/A.ZIP GAME.VIR") != 0) return EIO;
        theirs = ReadBytes(tree / "drive/A.ZIP");
        return 0;
      });
      run = RunInProcess({"--drive", "D=" + (tree / "drive"), "/Q", "D:"}, tree.Path());
    }
    std::string where = std::string(m.call) + " #" + std::to_string(m.nth);
    ASSERT_FALSE(theirs.empty()) << where;
    EXPECT_NE(
        run.out.find(Crlf(Field("GAME.COM") + Infected + "  Not quarantined: " + m.why + ".\n")),
        std::string::npos)
        << where << "\n"
        << run.out;
    EXPECT_EQ(run.status, 2) << where;
    EXPECT_TRUE(ReadBytes(tree / "drive/A.ZIP") == theirs) << where;
    EXPECT_EQ(Capture("unzip -p " + (tree / "drive/A.ZIP") + " GAME.VIR"), "taken") << where;
    EXPECT_EQ(Capture("ls -A " + (tree / "drive")), "A.ZIP\n") << where;
  }
}

}  // namespace

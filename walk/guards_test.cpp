// The last guards before a remedy changes anything, each reached through the
// platform's seam at the moment another program could slip in: a new archive
// damaged between its write and its read-back, and a quarantine's new name
// made between its check and the rename. Whatever comes in between, what was
// there stays, the line says why, and the run ends with status 2.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testing/fat_image.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/seam.h"
#include "testing/snapshot.h"
#include "testing/transcript.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

// A FAT floppy image at path with GAMES/DISK.COM infected, writable by its owner.
void MakeFloppy(const TempTree& tree, const std::string& path) {
  ASSERT_EQ(Sh("mkfs.fat -C " + path + " 1440"), 0);
  tree.File("put", InfectedCopy(ProgramBytes(3500, 35)));
  ASSERT_EQ(Sh("mmd -i " + path + " ::GAMES"), 0);
  ASSERT_EQ(Sh("mcopy -i " + path + " " + (tree / "put") + " ::GAMES/DISK.COM"), 0);
  ASSERT_EQ(::unlink((tree / "put").c_str()), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
}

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
// The byte is one of NOTE.TXT's, copied from the old archive, before the
// healed member or after it.
TEST(ArchiveReadBack, ANewArchiveDamagedBeforeItsReadBackIsNeverPutInPlace) {
  std::string original = ProgramBytes(4000, 31);
  ZipMember note{"NOTE.TXT", "a note kept as it is"};
  ZipMember play{"PLAY.COM", InfectedCopy(original)};
  for (bool noteFirst : {true, false}) {
    SCOPED_TRACE(noteFirst ? "before the healed member" : "after the healed member");
    std::string archive = noteFirst ? MakeZip({note, play}) : MakeZip({play, note});
    TempTree tree;
    tree.File("drive/A.ZIP", archive);
    RunResult run;
    int flipped = 0;
    {
      // The new archive lies beside the old one until it is checked; the
      // flush is the last thing before its read-back.
      Seam seam("fdatasync", 1, [&] {
        std::string temporary = NameStarting(tree / "drive", ".A.ZIP.klaricom-");
        if (!temporary.empty()) {
          // Inside NOTE.TXT's data, just after the name of its local header.
          std::string path = tree / ("drive/" + temporary);
          std::size_t name = ReadBytes(path).find("NOTE.TXT");
          if (name != std::string::npos) {
            Flip(path, static_cast<off_t>(name + 8 + 3));
            ++flipped;
          }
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

// A run that only reports opens no image for writing: one that another
// program reads, under a shared lock, is still walked, and nothing changes.
struct HeldCase {
  const char* title;
  const char* where;  // the image's directory as the run names it
  // Makes the image and what holds it in tree; the words and the file held.
  std::pair<std::vector<std::string>, std::string> (*make)(const TempTree& tree);
};

void PrintTo(const HeldCase& c, std::ostream* out) {
  *out << c.title;
}

class ReportOnlyBesideAReader : public ::testing::TestWithParam<HeldCase> {};

TEST_P(ReportOnlyBesideAReader, WalksTheImageAndChangesNothing) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools and mtools";
  const HeldCase& c = GetParam();
  TempTree tree;
  auto [words, held] = c.make(tree);
  if (HasFatalFailure()) return;
  std::map<std::string, std::string> made = Contents(tree.Path());
  int reader = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << held;
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);
  RunResult run = RunBinary(words, tree.Path());
  ::close(reader);
  EXPECT_NE(run.out.find(Crlf(std::string(c.where) + "\\GAMES\n" + Field("DISK.COM") + Infected +
                              "  Left as it is (report only).\n")),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(Contents(tree.Path()) == made);
}

INSTANTIATE_TEST_SUITE_P(
    Places, ReportOnlyBesideAReader,
    ::testing::Values(
        HeldCase{"AsADrive", "A:",
                 [](const TempTree& tree) {
                   MakeFloppy(tree, tree / "floppy.img");
                   return std::make_pair(
                       std::vector<std::string>{"--report-only", "--drive",
                                                "A=" + (tree / "floppy.img"), "A:"},
                       tree / "floppy.img");
                 }},
        HeldCase{"InADrive", "D:\\IMAGES\\GAMES.IMG",
                 [](const TempTree& tree) {
                   tree.Directory("drive/IMAGES");
                   MakeFloppy(tree, tree / "drive/IMAGES/GAMES.IMG");
                   return std::make_pair(std::vector<std::string>{"--report-only", "--drive",
                                                                  "D=" + (tree / "drive"), "D:"},
                                         tree / "drive/IMAGES/GAMES.IMG");
                 }},
        HeldCase{"InAZipInADrive", "D:\\DISKS.ZIP\\GAMES.IMG",
                 [](const TempTree& tree) {
                   MakeFloppy(tree, tree / "GAMES.IMG");
                   tree.File("drive/DISKS.ZIP",
                             MakeZip({ZipMember{"GAMES.IMG", ReadBytes(tree / "GAMES.IMG")}}));
                   ::unlink((tree / "GAMES.IMG").c_str());
                   return std::make_pair(std::vector<std::string>{"--report-only", "--drive",
                                                                  "D=" + (tree / "drive"), "D:"},
                                         tree / "drive/DISKS.ZIP");
                 }}),
    [](const ::testing::TestParamInfo<HeldCase>& param) { return std::string(param.param.title); });

}  // namespace

// The contract that every kind of drive keeps, run as one table over each
// kind: a new kind adds its line to the table.
#include "platform/drive/drive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "platform/base/errors.h"
#include "platform/base/fd.h"
#include "platform/containers/kinds.h"
#include "platform/fat/fat_drive.h"
#include "testing/fat_image.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

const std::string GameBytes(5000, 'g');
const std::string OtherBytes(3000, 'o');

struct KindCase {
  const char* title;
  // Lays GAME.COM, OTHER.COM, TAKEN.VIR and SUB/INNER.COM out in the tree as
  // this kind holds them; the path to map, or empty if it cannot here.
  std::function<std::string(const TempTree&)> make;
  bool writesGrow;  // a write past the end lengthens the file
  // For a kind found inside a drive (an archive, a CD image): its name in
  // the mapped root, entered as the directory the contract is kept by.
  const char* inside = nullptr;
  bool readOnly = false;  // every write and rename is refused
};

void PrintTo(const KindCase& c, std::ostream* out) {
  *out << c.title;
}

class DriveContract : public ::testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override {
    path_ = GetParam().make(tree_);
    if (path_.empty()) GTEST_SKIP() << "the tools to make this kind are missing";
    drive_ = host::OpenDrive('X', path_.c_str(), false);
    ASSERT_TRUE(drive_) << DosErrorText();
    root_ = drive_->Root();
    ASSERT_TRUE(root_);
    if (const char* inside = GetParam().inside) {
      outer_ = std::move(root_);
      root_ = outer_->Enter(Listed(*outer_, inside), true);
      ASSERT_TRUE(root_) << DosErrorText();
    }
  }

  // The root's entry of that shown name, as listed and looked at.
  host::Entry Listed(host::Directory& dir, const std::string& shown) {
    host::Listing entries;
    EXPECT_TRUE(dir.List(entries)) << DosErrorText();
    for (const host::Entry& entry : *entries) {
      host::Entry now;
      if (entry.shown == shown && dir.Look(entry, now)) return now;
    }
    ADD_FAILURE() << shown << " is not listed";
    return host::Entry();
  }

  std::string ReadAll(host::File& file) {
    std::string bytes(static_cast<std::size_t>(file.Length()), '\0');
    EXPECT_EQ(file.Read(0, bytes.data(), static_cast<unsigned>(bytes.size())),
              static_cast<int>(bytes.size()));
    return bytes;
  }

  TempTree tree_;
  std::string path_;
  std::unique_ptr<host::Drive> drive_;
  std::unique_ptr<host::Directory> outer_;  // what holds root_, for a kind found inside one
  std::unique_ptr<host::Directory> root_;
};

TEST_P(DriveContract, ListsEntersAndReads) {
  host::Entry game = Listed(*root_, "GAME.COM");
  EXPECT_FALSE(game.directory);
  EXPECT_EQ(game.size, GameBytes.size());
  host::Entry sub = Listed(*root_, "SUB");
  EXPECT_TRUE(sub.directory);
  std::unique_ptr<host::Directory> inside = root_->Enter(sub, true);
  ASSERT_TRUE(inside) << DosErrorText();
  EXPECT_TRUE(inside->StillIn(*root_));
  EXPECT_FALSE(inside->SameAs(*root_));
  EXPECT_EQ(Listed(*inside, "INNER.COM").size, OtherBytes.size());
  // A file is no directory to enter, and a directory no file to open.
  EXPECT_FALSE(root_->Enter(game, true));
  EXPECT_FALSE(root_->Open(sub, true, OpenRead));

  std::unique_ptr<host::File> file = root_->Open(game, true, OpenRead);
  ASSERT_TRUE(file) << DosErrorText();
  EXPECT_EQ(ReadAll(*file), GameBytes);
  char past[4];
  EXPECT_EQ(file->Read(static_cast<std::int64_t>(GameBytes.size()), past, sizeof past), 0);
  EXPECT_TRUE(file->Close());

  host::Entry resolved;
  ASSERT_TRUE(root_->Resolve("game.com", resolved)) << DosErrorText();
  EXPECT_EQ(resolved.shown, "GAME.COM");
  EXPECT_FALSE(root_->Resolve("NONE.COM", resolved));
  EXPECT_EQ(DosError(), ErrorFileNotFound);
}

TEST_P(DriveContract, WritesFlushesAndShortens) {
  if (GetParam().readOnly) {
    host::Entry game = Listed(*root_, "GAME.COM");
    EXPECT_FALSE(root_->Open(game, true, OpenReadWrite));
    EXPECT_EQ(DosError(), ErrorReadOnly);
    std::unique_ptr<host::File> file = root_->Open(game, true, OpenRead);
    ASSERT_TRUE(file) << DosErrorText();
    EXPECT_EQ(file->Write(0, "ABC", 3), -1);
    EXPECT_FALSE(file->Resize(1000));
    EXPECT_EQ(DosError(), ErrorReadOnly);
    EXPECT_FALSE(root_->BeginReplacement(game, *file));
    EXPECT_EQ(ReadAll(*file), GameBytes);
    EXPECT_TRUE(file->Close());
    return;
  }
  std::unique_ptr<host::File> file = root_->Open(Listed(*root_, "GAME.COM"), true, OpenReadWrite);
  ASSERT_TRUE(file) << DosErrorText();
  EXPECT_EQ(file->Write(0, "ABC", 3), 3);
  EXPECT_TRUE(file->Flush()) << DosErrorText();
  int past = file->Write(static_cast<std::int64_t>(GameBytes.size()), "Z", 1);
  EXPECT_EQ(past, GetParam().writesGrow ? 1 : -1);
  std::int64_t grown =
      static_cast<std::int64_t>(GameBytes.size()) + (GetParam().writesGrow ? 1 : 0);
  EXPECT_EQ(file->Length(), grown);
  EXPECT_TRUE(file->Resize(1000)) << DosErrorText();
  EXPECT_EQ(file->Length(), 1000);
  EXPECT_TRUE(file->Close());

  std::unique_ptr<host::File> again = root_->Open(Listed(*root_, "GAME.COM"), true, OpenRead);
  ASSERT_TRUE(again) << DosErrorText();
  EXPECT_EQ(ReadAll(*again), "ABC" + GameBytes.substr(3, 997));
  EXPECT_TRUE(again->Close());
}

TEST_P(DriveContract, RenamesNeverReplaceAndStaleEntriesAreRefused) {
  host::Entry game = Listed(*root_, "GAME.COM");
  if (GetParam().readOnly) {
    EXPECT_FALSE(root_->Rename(game, true, "GAME.VIR"));
    EXPECT_EQ(DosError(), ErrorReadOnly);
    EXPECT_FALSE(root_->Rename(game, true, "TAKEN.VIR"));
    EXPECT_EQ(Listed(*root_, "GAME.COM").size, GameBytes.size());
    host::Entry none;
    EXPECT_FALSE(root_->Resolve("GAME.VIR", none));
    return;
  }
  EXPECT_FALSE(root_->Rename(game, true, "TAKEN.VIR"));
  EXPECT_EQ(DosError(), ErrorFileExists);
  EXPECT_STREQ(DosErrorText(), "TAKEN.VIR exists already");
  EXPECT_FALSE(root_->Rename(game, true, "taken.vir"));
  EXPECT_EQ(DosError(), ErrorFileExists);

  // GAME.COM becomes another file under the same name after it was listed.
  ASSERT_TRUE(root_->Rename(game, true, "MOVED.COM")) << DosErrorText();
  ASSERT_TRUE(root_->Rename(Listed(*root_, "OTHER.COM"), true, "GAME.COM")) << DosErrorText();
  EXPECT_FALSE(root_->Open(game, true, OpenRead));
  EXPECT_EQ(DosError(), ErrorChanged);
  EXPECT_FALSE(root_->Open(game, true, OpenReadWrite));
  EXPECT_FALSE(root_->Rename(game, true, "GAME.VIR"));

  std::unique_ptr<host::File> now = root_->Open(Listed(*root_, "GAME.COM"), true, OpenRead);
  ASSERT_TRUE(now) << DosErrorText();
  EXPECT_EQ(ReadAll(*now), OtherBytes);
  EXPECT_TRUE(now->Close());
}

std::string HostTree(const TempTree& tree) {
  tree.File("drive/GAME.COM", GameBytes);
  tree.File("drive/OTHER.COM", OtherBytes);
  tree.File("drive/TAKEN.VIR", "taken");
  tree.File("drive/SUB/INNER.COM", OtherBytes);
  return tree / "drive";
}

std::string FatImage(const TempTree& tree) {
  if (!HaveTools()) return "";
  std::string image = tree / "disk.img";
  tree.File("game", GameBytes);
  tree.File("other", OtherBytes);
  tree.File("taken", "taken");
  std::string i = " -i " + image + " ";
  bool made = Sh("mkfs.fat -C " + image + " 1440") == 0 && Sh("mmd" + i + "::SUB") == 0 &&
              Sh("mcopy" + i + (tree / "game") + " ::GAME.COM") == 0 &&
              Sh("mcopy" + i + (tree / "other") + " ::OTHER.COM") == 0 &&
              Sh("mcopy" + i + (tree / "taken") + " ::TAKEN.VIR") == 0 &&
              Sh("mcopy" + i + (tree / "other") + " ::SUB/INNER.COM") == 0;
  EXPECT_TRUE(made) << "the FAT image was not made";
  return image;
}

// A ZIP archive in a host drive, its members stored.
std::string ZipArchive(const TempTree& tree) {
  tree.File("drive/A.ZIP", MakeZip({{"GAME.COM", GameBytes},
                                    {"OTHER.COM", OtherBytes},
                                    {"TAKEN.VIR", "taken"},
                                    {"SUB/INNER.COM", OtherBytes}}));
  return tree / "drive";
}

// The same ZIP archive given as the drive itself.
std::string ZipGiven(const TempTree& tree) {
  return ZipArchive(tree) + "/A.ZIP";
}

// A TAR archive in a host drive, made by tar.
std::string TarArchive(const TempTree& tree) {
  HostTree(tree);
  tree.Directory("tar");
  EXPECT_EQ(Sh("cd " + (tree / "drive") + " && tar -cf " + (tree / "tar/T.TAR") +
               " GAME.COM OTHER.COM TAKEN.VIR SUB"),
            0);
  return tree / "tar";
}

// A CD image in a host drive, made by genisoimage.
std::string CdImage(const TempTree& tree) {
  if (std::system("command -v genisoimage >/dev/null 2>&1") != 0) return "";
  HostTree(tree);
  tree.Directory("cd");
  EXPECT_EQ(Sh("genisoimage -quiet -o " + (tree / "cd/D.ISO") + " " + (tree / "drive")), 0);
  return tree / "cd";
}

INSTANTIATE_TEST_SUITE_P(Kinds, DriveContract,
                         ::testing::Values(KindCase{"HostDirectory", HostTree, true},
                                           KindCase{"FatVolume", FatImage, false},
                                           KindCase{"ZipArchive", ZipArchive, false, "A.ZIP"},
                                           KindCase{"ZipGivenAsTheDrive", ZipGiven, false},
                                           KindCase{"TarArchive", TarArchive, false, "T.TAR"},
                                           KindCase{"CdImage", CdImage, false, "D.ISO", true}),
                         [](const ::testing::TestParamInfo<KindCase>& param) {
                           return std::string(param.param.title);
                         });

// A --drive file is tried as an archive or a CD image only when the FAT kind
// finds no volume in it at all; a disk it cannot use for another reason
// keeps that reason.
TEST(DriveKinds, OnlyAFileWithNoFatVolumeIsTriedAsAnotherKind) {
  TempTree tree;
  tree.File("note.txt", std::string(4000, 'x'));
  std::string image = FatImage(tree);
  if (image.empty()) GTEST_SKIP() << "needs dosfstools and mtools";
  struct Tried {
    const char* title;
    std::string path;
    unsigned partition;
    bool otherKind;
  } cases[] = {
      {"no volume at all", tree / "note.txt", 0, true},
      {"a volume another program holds", image, 0, false},
  };
  host::Fd holder(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder.Valid());
  ASSERT_EQ(::flock(holder.Get(), LOCK_SH), 0);
  for (const Tried& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_FALSE(host::OpenFatDrive('X', c.path, c.partition, false));
    EXPECT_EQ(host::LastFailure().otherKind, c.otherKind) << DosErrorText();
  }
  // Given as a drive, the file with no volume is said to be none of the kinds.
  EXPECT_FALSE(host::OpenDrive('X', (tree / "note.txt").c_str(), false));
  EXPECT_NE(std::string(DosErrorText()).find("nor a CD image or an archive"), std::string::npos)
      << DosErrorText();
  EXPECT_FALSE(host::OpenDrive('X', image.c_str(), false));
  EXPECT_STREQ(DosErrorText(), "another program holds it");
}

}  // namespace

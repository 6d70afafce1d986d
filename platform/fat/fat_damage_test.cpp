// FAT images that lie: made by mkfs.fat and mtools, then changed by bytes.
// Whatever the boot sector, the FATs and the partition table claim, nothing
// outside the volume is written, nothing is written through a structure
// that failed its checks, and no volume that another program holds or that
// may not be written is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "platform/base/seam.h"
#include "testing/fat_image.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/transcript.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

// Stores the low byte first, as FAT, MBR and GPT fields lie on disk: 0x1234 becomes 34 12. Bits
// above the sixteenth are dropped, and the string is changed in place without growing, so at + 1
// has to lie inside it.
void Put16(std::string& image, std::size_t at, std::uint32_t value) {
  image[at] = static_cast<char>(value & 0xFF);
  image[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}
void Put32(std::string& image, std::size_t at, std::uint32_t value) {
  // Low half first, so 0x80000000 is stored as 00 00 00 80.
  Put16(image, at, value & 0xFFFF);
  Put16(image, at + 2, value >> 16);
}

// The FAT entry of a cluster (FAT16 or FAT32), in every copy, and in the first.
void SetLink(std::string& image, std::size_t cluster, std::uint32_t value) {
  // Every copy gets the same value, so a case that bends a chain leaves the FAT copies in
  // agreement and is refused for its chain, not because the copies differ.
  Layout layout = LayoutOf(image);
  std::size_t copies = static_cast<unsigned char>(image[16]);
  // The copies lie one behind the other and are equally long, so the whole FAT area divided by
  // their number is the length of one.
  std::size_t size = (layout.fatEnd - layout.fatStart) / copies;
  for (std::size_t copy = 0; copy < copies; ++copy) {
    std::size_t fat = layout.fatStart + copy * size;
    if (layout.fat32) {
      // All 32 bits are replaced, the top four included. They are no part of a link, which is why
      // Link masks them off again.
      Put32(image, fat + cluster * 4, value);
    } else {
      Put16(image, fat + cluster * 2, value);
    }
  }
}
std::uint32_t Link(const std::string& image, std::size_t cluster) {
  Layout layout = LayoutOf(image);
  return layout.fat32 ? U32(image, layout.fatStart + cluster * 4) & 0x0FFFFFFF
                      : U16(image, layout.fatStart + cluster * 2);
}

// The number of the volume's last cluster, when the image holds it whole.
std::size_t LastCluster(const std::string& image) {
  Layout layout = LayoutOf(image);
  // Data clusters are numbered from 2, so ten whole clusters behind dataStart make 11 the last.
  // The count comes from the image's present length, not from the boot sector, so it has to be
  // taken before a case cuts the image.
  return (image.size() - layout.dataStart) / layout.clusterSize + 1;
}

// Infection adds 1701 bytes, so the infected copy is 7701 bytes long. In clusters of 512 bytes
// that is 16 clusters, against 12 for the 6000 healthy bytes: on such a volume a heal has to
// shorten the chain and not just the size in the entry.
const std::string Game = ProgramBytes(6000, 21);
const std::string Filler = ProgramBytes(70000, 22);

// An image made by mkfs.fat with the options, holding FILLER.DAT first and
// then the infected GAME.COM and the subdirectory GAMES with a healthy
// OTHER.COM: only GAME.COM can give the run a reason to write.
std::string MakeImage(const TempTree& tree, const std::string& options, const std::string& kib) {
  // The image is built in a file of its own and handed back as bytes. Tests change those bytes in
  // memory and write them to disk.img, which leaves them an exact copy to compare with after the
  // run.
  std::string image = tree / "made.img";
  tree.File("filler", Filler);
  tree.File("game", InfectedCopy(Game));
  tree.File("other", ProgramBytes(3000, 23));
  std::string i = " -i " + image + " ";
  // The steps depend on their order: FILLER.DAT has to be there before GAME.COM, and GAMES before
  // the file that goes into it. The first tool that fails ends the chain.
  bool made = Sh("mkfs.fat " + options + " -C " + image + " " + kib) == 0 &&
              Sh("mcopy" + i + (tree / "filler") + " ::FILLER.DAT") == 0 &&
              Sh("mcopy" + i + (tree / "game") + " ::GAME.COM") == 0 &&
              Sh("mmd" + i + "::GAMES") == 0 &&
              Sh("mcopy" + i + (tree / "other") + " ::GAMES/OTHER.COM") == 0;
  // An empty string stands for a tool that failed. Callers assert on it before they change
  // anything, since the helpers read boot sector fields without checking the length.
  return made ? ReadBytes(image) : std::string();
}

// The name is given as a directory entry stores it, eleven bytes padded with spaces and without a
// dot: GAME.COM is "GAME    COM". The entry has to exist in the image; it may lie in a
// subdirectory, as OTHER.COM's does.
std::size_t ClusterOf(const std::string& image, const std::string& name11) {
  return FirstClusterOf(image, EntryOf(image, name11), LayoutOf(image).fat32);
}

std::size_t OffsetOfCluster(const std::string& image, std::size_t cluster) {
  Layout layout = LayoutOf(image);
  // Cluster 2 is the first in the data area, so with 512-byte clusters cluster 5 begins 1536 bytes
  // behind dataStart. A number below 2 would wrap around, the arithmetic being unsigned.
  return layout.dataStart + (cluster - 2) * layout.clusterSize;
}

// One way for a volume to be wrong while its boot sector still passes: how mkfs.fat makes it, what
// is then changed, and which lines the run has to print about it.
struct WrongImage {
  const char* title;
  const char* options;  // for mkfs.fat
  const char* kib;
  // Changes the image; returns the words after the drive mapping.
  std::function<void(std::string& image)> change;
  std::vector<std::string> expected;  // whole lines of the output
};

// GoogleTest finds this through the type's namespace and prints the title for a failing case, in
// place of the raw bytes of the struct.
void PrintTo(const WrongImage& c, std::ostream* out) {
  *out << c.title;
}

class WrongImages : public ::testing::TestWithParam<WrongImage> {};

// Each case runs through the same steps: make a good volume, damage it in memory, write it out,
// scan it as drive A, then look for the expected lines, the exit status and an unchanged image.
TEST_P(WrongImages, AreReportedAndNeverWritten) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
  TempTree tree;
  std::string image = MakeImage(tree, GetParam().options, GetParam().kib);
  ASSERT_FALSE(image.empty());
  GetParam().change(image);
  // Mode 0666 lets anyone write the image, so if it stays unwritten, that is owed to the checks on
  // the volume and not to its permissions.
  tree.File("disk.img", image, 0666);
  RunResult run =
      RunBinary({"--drive", "A=" + (tree / "disk.img"), "A:"}, tree.Path(), CanDropPrivileges());
  // Only the lines a case names are looked for. The output may hold others, such as those for the
  // healthy files on the same volume.
  for (const std::string& line : GetParam().expected)
    EXPECT_NE(run.out.find(Crlf(line)), std::string::npos) << line << run.out << run.err;
  // Status 2 is expected wherever something could not be checked or healed; the tests whose
  // infected file is healed expect 1.
  EXPECT_EQ(run.status, 2);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two images of many megabytes.
  EXPECT_TRUE(ReadBytes(tree / "disk.img") == image) << "the image was written";
}

// Cuts the image off where GAME.COM's first cluster begins.
void CutAtGame(std::string& image) {
  // The boot sector and the FATs go on claiming the full size. If GAME.COM starts at cluster n, n
  // - 2 whole clusters are left, so ReadBootSector sets lastWhole to n - 1. FatChain then finds n
  // in range but past lastWhole and reports the end of the image, not a chain that runs off the
  // volume.
  image.resize(OffsetOfCluster(image, ClusterOf(image, "GAME    COM")));
}

// The last words are those FatChain gives for a cluster above lastWhole. Cases that cut the image
// in different places all have to end in this one line.
const std::string GameDamaged =
    Field("GAME.COM") +
    "could not be checked: the volume is damaged: a cluster lies past the end of the image.\n";

// The cases come in two kinds. In some, GAME.COM or a directory cannot be followed at all, and the
// line says so. In the others GAME.COM is read and found infected, but something elsewhere on the
// volume, or a chain that does not fit the file's size, forbids changing it. Both kinds have to
// leave the image as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrongImages,
    ::testing::Values(
        WrongImage{"Fat12CutShort", "", "400", CutAtGame, {GameDamaged}},
        WrongImage{"Fat16CutShort", "-F 16", "20000", CutAtGame, {GameDamaged}},
        WrongImage{"Fat32CutShort", "-F 32 -s 1", "40000", CutAtGame, {GameDamaged}},
        WrongImage{"ChainRunsPastTheEnd",
                   "-F 16",
                   "20000",
                   [](std::string& image) {
                     // GAME.COM's first cluster leads to the volume's last one,
                     // which the cut image no longer holds.
                     SetLink(image, ClusterOf(image, "GAME    COM"),
                             static_cast<std::uint32_t>(LastCluster(image)));
                     // The link has to be set first, because LastCluster counts from the image's
                     // length: after this cut it would name a cluster that the image still holds.
                     image.resize(image.size() - 2 * LayoutOf(image).clusterSize);
                   },
                   {GameDamaged}},
        WrongImage{"DirectoryPastTheEnd",
                   "-F 16",
                   "20000",
                   [](std::string& image) {
                     // Bytes 26 and 27 of an entry hold its first cluster, and on FAT16 that is
                     // the whole number. The directory now starts at a cluster that the boot
                     // sector allows but the cut below takes away.
                     Put16(image, EntryOf(image, "GAMES      ") + 26,
                           static_cast<std::uint32_t>(LastCluster(image)));
                     image.resize(image.size() - 2 * LayoutOf(image).clusterSize);
                   },
                   {"Cannot read directory A:\\GAMES: the volume is damaged: a cluster lies past "
                    "the end of the image.\n"}},
        WrongImage{"FatCopiesDiffer",
                   "-F 16",
                   "20000",
                   [](std::string& image) {
                     Layout layout = LayoutOf(image);
                     // With the two FATs that mkfs.fat makes by default, the middle of the FAT
                     // area is where the second begins. The line below flips one bit in the low
                     // byte of a two-byte link there, so the copies are sure to differ. The first
                     // copy, which ReadBootSector loads and chains are followed through, stays
                     // right, so GAME.COM can still be read and found infected.
                     std::size_t second = (layout.fatStart + layout.fatEnd) / 2;
                     // GAME.COM's chain as only the second copy links it.
                     image[second + 2 * ClusterOf(image, "GAME    COM")] ^= 0x40;
                   },
                   {Field("GAME.COM") + Infected +
                    "  Not healed: the volume is damaged: its FAT copies differ, so no file on "
                    "it is changed.\n"}},
        WrongImage{"SelfLoopingFile",
                   "-F 32 -s 1",
                   "40000",
                   [](std::string& image) {
                     std::size_t game = ClusterOf(image, "GAME    COM");
                     // FatChain takes the cluster once, follows its link back to the same number
                     // and finds it already in the chain. Without that check the walk would not
                     // end.
                     SetLink(image, game, static_cast<std::uint32_t>(game));
                   },
                   {Field("GAME.COM") +
                    "could not be checked: the volume is damaged: a cluster chain loops.\n"}},
        WrongImage{"LoopInAnotherDirectory",
                   "-F 16",
                   "20000",
                   [](std::string& image) {
                     std::size_t games = ClusterOf(image, "GAMES      ");
                     // GAME.COM's own chain stays sound. It is refused because the users of its
                     // clusters can only be known once every directory has been read, and this one
                     // cannot be.
                     SetLink(image, games, static_cast<std::uint32_t>(games));
                   },
                   {Field("GAME.COM") + Infected +
                        "  Not healed: the volume is damaged: no file on it is changed while one "
                        "of its directories cannot be read (a cluster chain loops).\n",
                    "Cannot read directory A:\\GAMES: the volume is damaged: a cluster chain "
                    "loops.\n"}},
        WrongImage{"CutInsideTheFirstCluster",
                   "-F 16 -s 1",
                   "20000",
                   // Data past the image's end is never read as zeros.
                   [](std::string& image) { image.resize(LayoutOf(image).dataStart + 512); },
                   {GameDamaged}},
        WrongImage{"ChainRunsIntoAnotherFile",
                   "-F 16 -s 1",
                   "20000",
                   [](std::string& image) {
                     // GAME.COM's chain runs on into FILLER.DAT's second cluster.
                     std::size_t last = ClusterOf(image, "GAME    COM");
                     while (Link(image, last) < 0xFFF8) last = Link(image, last);
                     // GAME.COM's chain now has more clusters than its size needs, and it also
                     // shares some with FILLER.DAT. The expected line names the size, so that
                     // check has to come before the one for sharing.
                     SetLink(image, last, Link(image, ClusterOf(image, "FILLER  DAT")));
                   },
                   {Field("GAME.COM") + Infected +
                    "  Not healed: the volume is damaged: the file's clusters do not match its "
                    "size.\n"}},
        WrongImage{"AnEntryWhoseNameBeginsWithADotStartsInIt",
                   "-F 16 -s 1",
                   "20000",
                   [](std::string& image) {
                     // FILLER.DAT renamed as only the dot entries are (a
                     // first byte of '.'), made to start at GAME.COM's last
                     // cluster: it still uses that cluster.
                     std::size_t last = ClusterOf(image, "GAME    COM");
                     while (Link(image, last) < 0xFFF8) last = Link(image, last);
                     std::size_t filler = EntryOf(image, "FILLER  DAT");
                     // The replacement is eight bytes long and leaves the extension alone. The #
                     // also ends the hex escape: a hex digit in its place would be taken as part
                     // of the number.
                     image.replace(filler, 8, ".\xFF#     ", 8);
                     // FAT16 keeps the whole cluster number in these two bytes, low byte first.
                     // The entry now starts at the end of GAME.COM's chain, so no FAT link shows
                     // the sharing; only counting the entries that start at each cluster does.
                     image[filler + 26] = static_cast<char>(last & 0xFF);
                     image[filler + 27] = static_cast<char>(last >> 8);
                   },
                   {Field("GAME.COM") + Infected +
                    "  Not healed: the volume is damaged: the file shares clusters with "
                    "another.\n"}},
        WrongImage{"AnotherFileRunsIntoIt",
                   "-F 16 -s 1",
                   "20000",
                   [](std::string& image) {
                     // FILLER.DAT's chain runs on into GAME.COM's second cluster.
                     std::size_t last = ClusterOf(image, "FILLER  DAT");
                     while (Link(image, last) < 0xFFF8) last = Link(image, last);
                     // Here GAME.COM's chain still fits its size, so looking at the file alone
                     // finds nothing wrong. Two links now lead to its second cluster, its own and
                     // FILLER.DAT's, and only a count over the whole volume shows that.
                     SetLink(image, last, Link(image, ClusterOf(image, "GAME    COM")));
                   },
                   {Field("GAME.COM") + Infected +
                    "  Not healed: the volume is damaged: the file shares clusters with "
                    "another.\n"}}),
    [](const ::testing::TestParamInfo<WrongImage>& param) {
      // GoogleTest takes only letters, digits and underscores in these names and wants each one
      // once in a suite, so the titles have to keep to that.
      return std::string(param.param.title);
    });

// Images that cannot be a volume at all: one line on standard error, and
// nothing read past what the image holds.
struct NoVolume {
  const char* title;
  std::function<void(std::string& image)> change;
  const char* error;
};

void PrintTo(const NoVolume& c, std::ostream* out) {
  *out << c.title;
}

class NoVolumes : public ::testing::TestWithParam<NoVolume> {};

// The volume is refused before any file is looked at, so standard output has to stay empty and the
// reason goes to standard error.
TEST_P(NoVolumes, SayWhatIsWrong) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
  TempTree tree;
  std::string image = MakeImage(tree, "-F 16", "20000");
  ASSERT_FALSE(image.empty());
  GetParam().change(image);
  tree.File("disk.img", image, 0666);
  RunResult run = RunBinary({"--drive", "A=" + (tree / "disk.img"), "A:"}, tree.Path());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(GetParam().error), std::string::npos) << run.err;
  EXPECT_TRUE(ReadBytes(tree / "disk.img") == image);
}

// A cluster of 3 sectors fails the power-of-two test, as 3 & 2 is not 0, though the signature at
// the sector's end is intact. The second case ends the image 4096 bytes into the first FAT. In the
// third, 512 is stored as 00 02, so setting the low byte to 3 makes the sector size 515, which is
// none of the four sizes ReadBootSector takes.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoVolumes,
    ::testing::Values(
        NoVolume{"DamagedBootSectorKeepsItsSignature", [](std::string& image) { image[13] = 3; },
                 "it holds no FAT volume: its boot sector holds impossible values"},
        NoVolume{"FatCutShort",
                 [](std::string& image) { image.resize(LayoutOf(image).fatStart + 4096); },
                 "it holds no FAT volume: its FATs run past the end of the image"},
        NoVolume{"ThreeBytesASector", [](std::string& image) { image[11] = 3; },
                 "holds no FAT volume"}),
    [](const ::testing::TestParamInfo<NoVolume>& param) { return std::string(param.param.title); });

// Each test starts with a fresh FAT32 volume in image_, bends it there and lets Run write it to
// disk.img. image_ therefore stays what the file held before the run, and comparing the two shows
// whether anything was written.
class ImageFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
    // One sector to a cluster gives this size more than 65,525 clusters, enough for mtools to
    // write it as FAT32. It also makes the chains long enough to bend, since GAME.COM takes 16
    // clusters.
    image_ = MakeImage(tree_, "-F 32 -s 1", "40000");
    ASSERT_FALSE(image_.empty());
    path_ = tree_ / "disk.img";
  }
  RunResult Run(const std::vector<std::string>& words, unsigned mode = 0666) {
    // This overwrites disk.img with image_. A test that has changed the file with mtools has to
    // read it back into image_ first, or its change is lost here.
    tree_.File("disk.img", image_, mode);
    std::vector<std::string> all = {"--drive", "A=" + path_};
    all.insert(all.end(), words.begin(), words.end());
    return RunBinary(all, tree_.Path());
  }
  // The end brings its own two leading spaces and its newline; Crlf is applied to the whole line.
  std::string Line(const std::string& end) const {
    return Crlf(Field("GAME.COM") + Infected + end);
  }

  TempTree tree_;
  std::string image_;
  std::string path_;
};

TEST_F(ImageFaults, Fat32RootIsNeverFreedWithAFileCrossLinkedIntoIt) {
  // An infected file of exactly 16 clusters whose last cluster is made the
  // root directory's first: a heal would free the root along with the body.
  tree_.File("disk.img", image_, 0666);
  // 16 * 512 - 1701 is 6491, and the 1701 bytes of the infection bring the file to 8192, exactly
  // 16 clusters. The size has to fill them, so that the chain still fits once its last link is
  // changed and only the sharing is left to refuse.
  tree_.File("root", InfectedCopy(ProgramBytes(16 * 512 - 1701, 24)));
  ASSERT_EQ(Sh("mcopy -i " + path_ + " " + (tree_ / "root") + " ::ROOT.COM"), 0);
  image_ = ReadBytes(path_);
  std::size_t cluster = ClusterOf(image_, "ROOT    COM");
  // Fourteen steps from the first cluster lead to the fifteenth, whose link is the one that names
  // the sixteenth.
  for (int i = 0; i < 14; ++i) cluster = Link(image_, cluster);
  // Byte 44 of a FAT32 boot sector holds the root directory's first cluster. The root is short
  // enough to end in that cluster, so the file's chain still counts 16.
  SetLink(image_, cluster, U32(image_, 44));
  RunResult run = Run({"A:"});
  EXPECT_NE(run.out.find(Crlf(Field("ROOT.COM") + Infected +
                              "  Not healed: the volume is damaged: the file shares clusters with "
                              "another.\n")),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 2);
}

TEST_F(ImageFaults, AReadOnlyImageIsNotWrittenEvenByRoot) {
  // Root can open a file for writing whatever its mode says, so a successful open proves nothing
  // here. The missing write permission itself has to be what decides.
  RunResult run = Run({"A:"}, 0444);
  EXPECT_NE(run.out.find(Line("  Not healed: the image is read-only.\n")), std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(ReadBytes(path_) == image_);
}

TEST_F(ImageFaults, LocksOfEveryKindKeepItUnwritten) {
  for (int kind : {0, 1}) {
    // The file has to be written before the lock is taken, and Run is not used below, because it
    // writes the file again: a process loses its POSIX locks on a file as soon as it closes any
    // descriptor of it.
    tree_.File("disk.img", image_, 0666);
    int holder = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    // The braces zero every field. A length of 0 locks to the end of the file however long it is,
    // and an OFD lock demands a process number of 0. The word struct is needed because a function
    // has the same name.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // A POSIX lock, as lockf and emulators take it, and an OFD lock.
    ASSERT_EQ(::fcntl(holder, kind == 0 ? F_SETLK : F_OFD_SETLK, &lock), 0);
    // The scan has to be a process of its own, since a POSIX lock does not stop the process that
    // holds it.
    RunResult run = RunBinary({"--drive", "A=" + path_, "A:"}, tree_.Path());
    ::close(holder);
    EXPECT_EQ(run.out, "") << kind;
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("another program holds it"), std::string::npos) << run.err;
    EXPECT_TRUE(ReadBytes(path_) == image_);
  }
}

TEST_F(ImageFaults, AnImageWhoseLoopDeviceIsHeldIsOnlyRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  tree_.File("disk.img", image_, 0666);
  std::string device = Capture("losetup -f --show " + path_);
  // losetup ends the name with a newline. If it printed nothing, the search gives npos, adding 1
  // wraps to 0, and the string stays empty for the check below.
  device.erase(device.find_last_not_of('\n') + 1);
  if (device.empty()) GTEST_SKIP() << "no loop device here";
  // On a block device O_EXCL without O_CREAT claims it exclusively, as a mount does. While this
  // descriptor is open, another exclusive claim fails.
  int holder = ::open(device.c_str(), O_RDONLY | O_EXCL);
  RunResult run = RunBinary({"--drive", "A=" + path_, "A:"}, tree_.Path());
  ::close(holder);
  // The device is detached before anything is asserted, so that a failing check does not leave it
  // attached to the machine.
  Sh("losetup -d " + device);
  ASSERT_GE(holder, 0);
  // A held loop device does not stop the scan: the image is still read and the infection reported,
  // and only the remedy is refused.
  EXPECT_NE(run.out.find(Line("  Not healed: the image is read only here: its loop device " +
                              device + " is in use.\n")),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(ReadBytes(path_) == image_);
}

TEST_F(ImageFaults, QuarantineChecksTheChainAsHealingDoes) {
  // GAME.COM's chain runs on into OTHER.COM's first cluster.
  std::size_t last = ClusterOf(image_, "GAME    COM");
  while (Link(image_, last) < 0x0FFFFFF8) last = Link(image_, last);
  // OTHER.COM's 3000 bytes take 6 clusters, so GAME.COM's chain now has 22 where its size needs
  // 16.
  SetLink(image_, last, static_cast<std::uint32_t>(ClusterOf(image_, "OTHER   COM")));
  RunResult run = Run({"/Q", "A:"});
  EXPECT_NE(run.out.find(Line(
                "  Not quarantined: the volume is damaged: the file's clusters do not match its "
                "size.\n")),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(ReadBytes(path_) == image_);
}

TEST_F(ImageFaults, QuarantineNeverTakesALongNameInAnotherCase) {
  tree_.File("disk.img", image_, 0666);
  tree_.File("taken", "someone else's");
  // The mixed case makes mtools store a long name beside the short name GAME.VIR. The short name
  // is then replaced by hand, so that only the long name still stands in the way of the
  // quarantine's GAME.VIR.
  ASSERT_EQ(Sh("mcopy -i " + path_ + " " + (tree_ / "taken") + " ::Game.Vir"), 0);
  image_ = ReadBytes(path_);
  // Its short name becomes GAME~1.VIR, and its long-name entries follow.
  std::size_t entry = EntryOf(image_, "GAME    VIR");
  // npos would make the replace below throw instead of failing the test with a message.
  ASSERT_NE(entry, std::string::npos);
  image_.replace(entry, 11, "GAME~1  VIR");
  unsigned char sum = 0;
  // The checksum that ties long-name entries to their short name: for each of the eleven bytes the
  // sum is rotated right by one bit, then the byte is added, modulo 256. A sum of 1 turns into
  // 0x80 before the next byte is added.
  for (int i = 0; i < 11; ++i)
    sum = static_cast<unsigned char>(((sum & 1) << 7) + (sum >> 1) +
                                     static_cast<unsigned char>(image_[entry + i]));
  // Long-name entries lie directly before their short one and carry attribute 0x0F at byte 11 and
  // the checksum at byte 13. Walking back 32 bytes at a time, the loop stops at the first entry of
  // another kind. With the old checksum left in, the long name would no longer belong to the
  // renamed entry.
  for (std::size_t at = entry - 32; image_[at + 11] == 0x0F; at -= 32)
    image_[at + 13] = static_cast<char>(sum);
  RunResult run = Run({"/Q", "A:"});
  std::string listing = Capture("mdir -i " + path_ + " ::");
  // The line names the entry by its short name, though it was the long name that matched.
  EXPECT_NE(run.out.find(Line("  Not quarantined: GAME~1.VIR exists already.\n")),
            std::string::npos)
      << run.out << listing;
  EXPECT_TRUE(ReadBytes(path_) == image_);
}

TEST_F(ImageFaults, AWriteTheSeamRefusesIsAFailedRemedyWithNothingWritten) {
  // Written before the hook is set, so that only the run itself meets the failing call.
  tree_.File("disk.img", image_, 0666);
  RunResult run;
  {
    SetFaultHook([](const char* call) { return std::string(call) == "pwrite" ? EIO : 0; });
    // The hook lives in this process, so the scan has to run in it too; a separate program would
    // not see it.
    run = RunInProcess({"--drive", "A=" + path_, "A:"}, tree_.Path());
    // Cleared before the first check, so that neither the checks nor later tests meet a pwrite
    // that fails.
    SetFaultHook(nullptr);
  }
  EXPECT_NE(run.out.find(Line(
                "  Not healed: the first bytes could not be written back (input/output error).\n")),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(ReadBytes(path_) == image_);
}

// FAT32's free-cluster note: used only where it is one, and set right.
struct FsInfoCase {
  const char* title;
  std::function<void(std::string& image)> change;
  bool noteWritten;
};

void PrintTo(const FsInfoCase& c, std::ostream* out) {
  *out << c.title;
}

class FsInfoNotes : public ::testing::TestWithParam<FsInfoCase> {};

TEST_P(FsInfoNotes, AreTrustedOnlyWhenSound) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
  TempTree tree;
  std::string image = MakeImage(tree, "-F 32 -s 1", "40000");
  ASSERT_FALSE(image.empty());
  GetParam().change(image);
  // Bytes 48 and 50 of the boot sector give the sector numbers of the note and of the backup boot
  // sector. They are read after the change, so where a case moves the pointer, info follows it and
  // the sector checked is the one the volume now claims as its note.
  std::size_t info = U16(image, 48) * 512;
  std::size_t backup = U16(image, 50) * 512;
  std::string before = image;
  tree.File("disk.img", image, 0666);
  RunResult run = RunBinary({"--drive", "A=" + (tree / "disk.img"), "A:"}, tree.Path());
  // Healing must not depend on the note: it is expected with a sound one and a wrong one alike. It
  // takes GAME.COM from 16 clusters to 12, so the number of free clusters does change.
  EXPECT_NE(run.out.find("GAME.COM  " + Infected + "  Healing bytes:"), std::string::npos)
      << run.out;
  std::string after = ReadBytes(tree / "disk.img");
  ASSERT_EQ(after.size(), before.size());
  // The backup boot sector is never written.
  EXPECT_EQ(after.substr(backup, 512), before.substr(backup, 512));
  if (!GetParam().noteWritten) {
    EXPECT_EQ(after.substr(info, 512), before.substr(info, 512));
    return;
  }
  // The note holds the number of free clusters as the FAT counts them.
  Layout layout = LayoutOf(after);
  // The same sum as in ReadBootSector: the total sectors less those before the data, divided by
  // the sectors in a cluster. Clusters are then numbered from 2 to clusters + 1, which is the
  // range the loop counts.
  std::size_t clusters = (U32(after, 32) - layout.dataStart / 512) / after[13];
  std::size_t free = 0;
  for (std::size_t cluster = 2; cluster < clusters + 2; ++cluster)
    free += (U32(after, layout.fatStart + cluster * 4) & 0x0FFFFFFF) == 0 ? 1 : 0;
  EXPECT_EQ(U32(after, info + 488), free);
}

// FindFsInfo goes by the signatures and the position, not by the count. An absurd count therefore
// still leaves a note that is used, and the run has to replace it with a true one. With a spoilt
// signature, or a pointer to the backup boot sector, fsInfoOffset stays 0 and the sector is left
// alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, FsInfoNotes,
    ::testing::Values(
        FsInfoCase{"Sound", [](std::string&) {}, true},
        FsInfoCase{"FreeCountPastTheClusters",
                   [](std::string& image) { Put32(image, U16(image, 48) * 512 + 488, 0xFFFFFF00); },
                   true},
        FsInfoCase{"BadSignature", [](std::string& image) { image[U16(image, 48) * 512] = 'X'; },
                   false},
        FsInfoCase{"PointsAtTheBackupBootSector",
                   [](std::string& image) { Put16(image, 48, U16(image, 50)); }, false}),
    [](const ::testing::TestParamInfo<FsInfoCase>& param) {
      return std::string(param.param.title);
    });

// Puts a file into the root of an empty FAT32 volume by hand, from the
// format's own layout: its clusters right after the root's, its chain, its
// entry in the root's first free slot, and the free-cluster note.
void PutIntoEmptyFat32(std::string& image, const std::string& name11, const std::string& bytes) {
  Layout layout = LayoutOf(image);
  std::size_t root = U32(image, 44);
  std::size_t count = (bytes.size() + layout.clusterSize - 1) / layout.clusterSize;
  // In an empty FAT32 volume only the root directory uses clusters, so those right behind it are
  // free. On a volume that holds files this would overwrite them.
  std::size_t first = root + 1;
  for (std::size_t i = 0; i < count; ++i) {
    // Each cluster leads to the next and the last gets 0x0FFFFFFF, which lies above the limit of
    // EndOfChain and so ends the chain.
    SetLink(image, first + i,
            i + 1 < count ? static_cast<std::uint32_t>(first + i + 1) : 0x0FFFFFFF);
    std::string part = bytes.substr(i * layout.clusterSize, layout.clusterSize);
    // Only as many bytes are replaced as the part has, so a short last piece leaves the image's
    // length and the rest of the cluster as they were.
    image.replace(OffsetOfCluster(image, first + i), part.size(), part);
  }
  std::size_t slot = OffsetOfCluster(image, root);
  while (image[slot] != 0) slot += 32;
  std::string entry(32, '\0');
  entry.replace(0, 11, name11);
  entry[11] = 0x20;
  // FAT32 splits the first cluster's number in an entry: the high half lies at byte 20, the low
  // half at byte 26.
  Put16(entry, 20, static_cast<std::uint32_t>(first >> 16));
  Put16(entry, 26, static_cast<std::uint32_t>(first & 0xFFFF));
  Put32(entry, 28, static_cast<std::uint32_t>(bytes.size()));
  image.replace(slot, 32, entry);
  std::size_t info = U16(image, 48) * 512;
  // The note has to lose as many clusters as the file takes, or fsck.fat would find the count
  // wrong before the program has run at all.
  Put32(image, info + 488, U32(image, info + 488) - static_cast<std::uint32_t>(count));
}

TEST(SmallFat32, AVolumeMkfsMakesIsReadAsFat32) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
  TempTree tree;
  // Fewer than 65,525 clusters: FAT32 by its boot sector's own fields, as
  // Linux reads it (mtools will not write such a volume).
  std::string image = tree / "disk.img";
  ASSERT_EQ(Sh("mkfs.fat -F 32 -C " + image + " 20480"), 0);
  std::string bytes = ReadBytes(image);
  PutIntoEmptyFat32(bytes, "GAME    COM", InfectedCopy(Game));
  tree.File("disk.img", bytes, 0666);
  // Checks the handmade image first, so that a complaint from the second fsck.fat further down can
  // only come from what the run wrote. With -n nothing is repaired.
  ASSERT_EQ(Sh("fsck.fat -n " + image), 0) << Capture("fsck.fat -n " + image);
  RunResult run = RunBinary({"--drive", "A=" + image, "A:"}, tree.Path());
  EXPECT_NE(run.out.find(Crlf(Field("GAME.COM") + Infected + Healed(FirstThree(Game)))),
            std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Sh("fsck.fat -n " + image), 0) << Capture("fsck.fat -n " + image);
  // Its clusters lie one after another, right after the root's.
  std::string after = ReadBytes(image);
  std::size_t entry = EntryOf(after, "GAME    COM");
  // Byte 28 of the entry holds the file's size, which the heal has to bring back from 7701 to
  // 6000.
  EXPECT_EQ(U32(after, entry + 28), Game.size());
  EXPECT_TRUE(after.substr(OffsetOfCluster(after, U32(after, 44) + 1), Game.size()) == Game);
}

// Disks whose tables lie, made by sfdisk and sgdisk and then changed by
// bytes: each is read the same way whether it is a drive (--drive A=disk@N)
// or found on a drive (D:\DISK.IMG). A table that fails its checks is
// refused both ways with the image unchanged; a GPT whose first copy fails
// is read from its backup, as Linux reads it when told to.
bool HaveGdisk() {
  return std::system("command -v sgdisk partx >/dev/null 2>&1") == 0;
}

std::uint64_t U64(const std::string& bytes, std::size_t at) {
  // The upper half is widened before the shift; moving a 32-bit value by 32 places would be
  // undefined.
  return U32(bytes, at) | static_cast<std::uint64_t>(U32(bytes, at + 4)) << 32;
}

std::uint32_t Crc(const std::string& bytes, std::size_t at, std::size_t count) {
  return static_cast<std::uint32_t>(::crc32(
      0, reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<uInt>(count)));
}

// A GPT header's fields, and its CRCs made right again after a change.
struct GptCopy {
  std::size_t header, entries, count;
};
// header and entries are byte offsets, while count is a number of entries. The header gives the
// first sector of its entries at byte 72 and their number at byte 80, and 512-byte sectors are
// assumed.
GptCopy GptAt(const std::string& disk, std::uint64_t lba) {
  std::size_t header = static_cast<std::size_t>(lba * 512);
  return {header, static_cast<std::size_t>(U64(disk, header + 72) * 512), U32(disk, header + 80)};
}
GptCopy Primary(const std::string& disk) {
  return GptAt(disk, 1);
}
GptCopy Backup(const std::string& disk) {
  // The first header lies in sector 1, and its field at byte 32 names the sector of the other
  // copy. So the first header has to be readable for the backup to be found this way.
  return GptAt(disk, U64(disk, 512 + 32));
}
void SumEntries(std::string& disk, const GptCopy& copy) {
  // The header holds the CRC of its entries, so after a change to them this has to come before
  // SumHeader, whose own CRC covers this field.
  Put32(disk, copy.header + 88, Crc(disk, copy.entries, copy.count * 128));
}
void SumHeader(std::string& disk, const GptCopy& copy) {
  // The header's CRC is defined over the header with this field zero, and over the length that the
  // header gives at byte 12.
  Put32(disk, copy.header + 16, 0);
  Put32(disk, copy.header + 16, Crc(disk, copy.header, U32(disk, copy.header + 12)));
}

const char* const LinuxGuid = "\xAF\x3D\xC6\x0F\x83\x84\x72\x47\x8E\x79\x3D\x69\xD8\x47\x7D\xE4";

// Entry i (from 1) of a GPT copy made a Linux partition.
void MakeLinux(std::string& disk, const GptCopy& copy, std::size_t i) {
  // An entry begins with its 16-byte type. Changed this way, partition i is no longer offered as a
  // FAT volume. The CRCs are left as they were, which some cases rely on.
  disk.replace(copy.entries + (i - 1) * 128, 16, LinuxGuid, 16);
}

// change sees the whole disk once a good volume lies in partition fat, so what it spoils is the
// table and not the volume. Whether damage is empty decides which half of the checks applies.
struct LyingTable {
  const char* title;
  const char* make;  // makes the 64 MiB disk at $D
  unsigned fat;      // the FAT partition, given an infected PART.COM
  std::function<void(std::string& disk)> change;
  std::string damage;  // why the disk is refused; empty if partition fat is healed
  std::string gdisk;   // what sgdisk -v says of the changed GPT, if anything is asked
};

void PrintTo(const LyingTable& c, std::ostream* out) {
  *out << c.title;
}

class LyingTables : public ::testing::TestWithParam<LyingTable> {};

TEST_P(LyingTables, AreReadOneWayAsADriveAndFoundOnOne) {
  if (!HaveTools() || !HaveGdisk()) GTEST_SKIP() << "needs dosfstools, mtools, fdisk and gdisk";
  const LyingTable& c = GetParam();
  TempTree tree;
  tree.Directory("found");
  std::string disk = tree / "disk.img";
  ASSERT_EQ(Sh("D=" + disk + " && truncate -s 64M $D && " + c.make), 0);
  // The start is asked for while the table is still good, because the cases change it afterwards.
  std::string start = Capture("partx -g -o START -n " + std::to_string(c.fat) + " " + disk);
  ASSERT_FALSE(start.empty());
  // partx pads the number with spaces and ends it with a newline, both of which have to go before
  // it is put into a command.
  start.erase(start.find_last_not_of(" \n") + 1);
  start.erase(0, start.find_first_not_of(' '));
  // mkfs.fat counts its offset in sectors, mtools in bytes behind @@: a start of 2048 becomes
  // @@1048576.
  std::string at = "@@" + std::to_string(std::stoull(start) * 512);
  // 4096 KiB are 8192 sectors, half of the 16384 in the partition, so the volume ends well before
  // its partition does.
  ASSERT_EQ(Sh("mkfs.fat --offset " + start + " " + disk + " 4096"), 0);
  tree.File("put", InfectedCopy(Game));
  ASSERT_EQ(Sh("mcopy -i " + disk + at + " " + (tree / "put") + " ::PART.COM"), 0);
  std::string bytes = ReadBytes(disk);
  c.change(bytes);
  // Has sgdisk confirm that the change broke just what the case is about, before the program is
  // judged by it.
  if (!c.gdisk.empty()) {
    tree.File("disk.img", bytes);
    EXPECT_NE(Capture("sgdisk -v " + disk + " 2>&1 </dev/null | cat").find(c.gdisk),
              std::string::npos)
        << c.gdisk;
  }
  std::string healed = Crlf(Field("PART.COM") + Infected + Healed(FirstThree(Game)));
  struct Way {
    std::string image;
    std::vector<std::string> words;
  } ways[] = {{disk, {"--drive", "A=" + disk + "@" + std::to_string(c.fat), "A:"}},
              {tree / "found/DISK.IMG", {"--drive", "D=" + (tree / "found"), "D:"}}};
  for (const Way& way : ways) {
    // Both ways start from the same unhealed bytes. The path is cut back to its part below the
    // tree, which is what tree.File takes.
    tree.File(way.image.substr(tree.Path().size() + 1), bytes, 0666);
    RunResult run = RunBinary(way.words, tree.Path());
    std::string said = run.out + run.err;
    if (c.damage.empty()) {
      EXPECT_NE(run.out.find(healed), std::string::npos) << way.image << "\n" << said;
      EXPECT_EQ(run.status, 1) << said;
      // mtools reads the file back at its byte offset, so the contents are proved by another
      // reader than the one under test.
      EXPECT_TRUE(Capture("mtype -i " + way.image + at + " ::PART.COM") == Game) << way.image;
    } else {
      std::string line = "the disk image is damaged: " + c.damage;
      // The reason has to be the same both ways. On a drive it comes inside the line for a
      // directory that cannot be entered, as an image is shown there as one.
      if (way.image != disk) line = "Cannot enter directory D:\\DISK.IMG: " + line + ".";
      EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
      EXPECT_EQ(run.status, 2) << said;
      EXPECT_TRUE(ReadBytes(way.image) == bytes) << way.image << " was written";
    }
    ::unlink(way.image.c_str());
  }
}

// Partition 1 covers sectors 2048 to 18431 and partition 2 starts at 18432: they touch without
// overlapping, so moving either one's start inward is enough to make them share sectors.
const char* const MbrFatAndLinux =
    "printf 'start=2048,size=16384,type=6\\nstart=18432,size=16384,type=83\\n' | sfdisk -q $D";
const char* const GptFatAndLinux =
    "sgdisk -n 1:2048:18431 -t 1:0700 -n 2:18432:34815 "
    "-t 2:8300 $D";

// MBR entries begin at byte 446 and take 16 bytes each, with the start at 8 and the length at 12.
// Partition 2 moved to sector 10240 lies inside partition 1, yet directly behind the volume's last
// sector, 2048 + 8192 - 1, so only the table shows the overlap. A length of 131072 takes partition
// 2 from 18432 to 149504, past the disk's 131072 sectors.
INSTANTIATE_TEST_SUITE_P(
    Cases, LyingTables,
    ::testing::Values(
        LyingTable{"MbrAsMade", MbrFatAndLinux, 1, [](std::string&) {}, "", ""},
        LyingTable{"GptAsMade", GptFatAndLinux, 1, [](std::string&) {}, "", ""},
        LyingTable{"MbrLinuxStartsInsideFat", MbrFatAndLinux, 1,
                   [](std::string& disk) { Put32(disk, 446 + 16 + 8, 10240); },
                   "partitions 1 and 2 overlap", ""},
        LyingTable{"MbrFatStartsInsideLinux",
                   "printf 'start=2048,size=16384,type=83\\nstart=18432,size=16384,type=6\\n' | "
                   "sfdisk -q $D",
                   2, [](std::string& disk) { Put32(disk, 446 + 12, 20000); },
                   "partitions 1 and 2 overlap", ""},
        LyingTable{"GptLinuxStartsInsideFat", GptFatAndLinux, 1,
                   [](std::string& disk) {
                     // Both copies are changed alike and summed again, so neither fails its CRC
                     // and the overlap is the only thing left to refuse.
                     for (const GptCopy& copy : {Primary(disk), Backup(disk)}) {
                       Put32(disk, copy.entries + 128 + 32, 10240);
                       SumEntries(disk, copy);
                       SumHeader(disk, copy);
                     }
                   },
                   "partitions 1 and 2 overlap", "partitions 2 and 1 overlap"},
        LyingTable{"GptFatOverItsBackup", "sgdisk -n 1:2048:18431 -t 1:0700 $D", 1,
                   [](std::string& disk) {
                     for (const GptCopy& copy : {Primary(disk), Backup(disk)}) {
                       Put32(disk, copy.entries + 40, 131071);  // the disk's last sector
                       SumEntries(disk, copy);
                       SumHeader(disk, copy);
                     }
                   },
                   "partition 1 and its backup GPT overlap", ""},
        LyingTable{"MbrFatRunsATebibytePastTheEnd", MbrFatAndLinux, 1,
                   [](std::string& disk) { Put32(disk, 446 + 12, 0x80000000u); },
                   "partition 1 runs off the disk", ""},
        LyingTable{"MbrLinuxRunsOffTheDisk", MbrFatAndLinux, 1,
                   [](std::string& disk) { Put32(disk, 446 + 16 + 12, 131072); },
                   "partition 2 runs off the disk", ""},
        LyingTable{"GptFirstEntriesFailTheirCrc", GptFatAndLinux, 1,
                   [](std::string& disk) { MakeLinux(disk, Primary(disk), 1); }, "",
                   "Main partition table: ERROR"},
        LyingTable{"GptFirstHeaderFailsItsCrc", GptFatAndLinux, 1,
                   [](std::string& disk) {
                     // The entries' CRC is made right but the header's is not, so the header is
                     // what fails. A reader that used this copy all the same would see partition 1
                     // as Linux and heal nothing; the heal shows that the backup was read.
                     MakeLinux(disk, Primary(disk), 1);
                     SumEntries(disk, Primary(disk));
                   },
                   "", "Main header: ERROR"},
        LyingTable{"GptFirstCountsAllEntriesThereCanBe", GptFatAndLinux, 1,
                   [](std::string& disk) {
                     MakeLinux(disk, Primary(disk), 1);
                     // The header's CRC is right again, so only the count itself speaks against
                     // it: that many entries of 128 bytes would come to about 512 GiB. The backup
                     // has to be used instead.
                     Put32(disk, 512 + 80, 0xFFFFFFFFu);
                     SumHeader(disk, Primary(disk));
                   },
                   "", ""},
        LyingTable{"GptBothHeadersFailTheirCrcs", GptFatAndLinux, 1,
                   [](std::string& disk) {
                     for (const GptCopy& copy : {Primary(disk), Backup(disk)}) {
                       // The GUID has no part in where anything lies, so the table would still
                       // read sensibly. The disk is refused for the failed CRCs alone.
                       disk[copy.header + 56] ^= 1;  // the disk's GUID
                     }
                   },
                   "its GPT has a header that fails its CRC, and its backup has a header that "
                   "fails its CRC",
                   ""},
        LyingTable{"GptBothEntriesFailTheirCrcs", GptFatAndLinux, 1,
                   [](std::string& disk) {
                     for (const GptCopy& copy : {Primary(disk), Backup(disk)}) {
                       // Only a name changes, in both copies, so again no partition moves and the
                       // CRC alone has to keep the disk from being used.
                       disk[copy.entries + 128 + 56] ^= 1;  // partition 2's name
                     }
                   },
                   "its GPT has entries that fail their CRC, and its backup has entries that "
                   "fail their CRC",
                   "Backup partition table: ERROR"}),
    [](const ::testing::TestParamInfo<LyingTable>& param) {
      return std::string(param.param.title);
    });

// A disk whose partition 1 is shorter than its volume claims, with a
// partition right behind it: nothing of the second is ever written, and the
// volume's clusters past its partition are damaged.
TEST(PartitionExtent, AVolumeLongerThanItsPartitionStopsAtIt) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
  TempTree tree;
  std::string volume = MakeImage(tree, "-F 16", "20000");
  ASSERT_FALSE(volume.empty());
  std::size_t cut = OffsetOfCluster(volume, ClusterOf(volume, "GAME    COM"));
  // Partition 1 is made to end exactly where GAME.COM's first cluster begins. Clusters start on
  // sector borders, so the division leaves nothing over.
  std::size_t sectors = cut / 512;
  std::string disk = tree / "disk.img";
  ASSERT_EQ(Sh("truncate -s 40M " + disk), 0);
  ASSERT_EQ(Sh("printf 'start=2048,size=" + std::to_string(sectors) + ",type=6\\nstart=" +
               std::to_string(2048 + sectors) + ",size=8192,type=83\\n' | sfdisk -q " + disk),
            0);
  std::string bytes = ReadBytes(disk);
  // GAME.COM's real bytes end up in partition 2. A reader that trusted the boot sector's size
  // would find the file whole and infected, and would heal it there.
  bytes.replace(2048 * 512, volume.size(), volume);  // the volume runs on into partition 2
  tree.File("disk.img", bytes, 0666);
  // Once with the partition named, once with the first FAT partition left to be found: the limit
  // has to hold both ways.
  for (const std::string& name : {disk + "@1", disk}) {
    RunResult run = RunBinary({"--drive", "A=" + name, "A:"}, tree.Path());
    EXPECT_NE(run.out.find(Crlf(GameDamaged)), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(ReadBytes(disk) == bytes) << "the disk was written";
  }
}

// Partition starts and lengths in 4096-byte logical sectors: the disk's own
// sectors on a 4Kn loop device, and the ones that find a boot sector in an
// image of such a disk.
TEST(PartitionExtent, FourKibibyteSectorsAreFound) {
  if (!HaveTools() || ::geteuid() != 0) GTEST_SKIP() << "needs the tools, and root for losetup";
  TempTree tree;
  std::string disk = tree / "disk.img";
  ASSERT_EQ(Sh("truncate -s 64M " + disk), 0);
  // sfdisk takes the sector size from the device, so the table is written in units of 4096 bytes.
  // Start 256 then means byte 1048576, where a reader counting 512-byte sectors would look at byte
  // 131072.
  std::string device = Capture("losetup --sector-size 4096 -f --show " + disk);
  device.erase(device.find_last_not_of('\n') + 1);
  if (device.empty()) GTEST_SKIP() << "no loop device here";
  // The result is kept and asserted only after the device is detached, so a failure leaves no loop
  // device behind.
  int table = Sh("printf 'start=256,size=8192,type=6\\n' | sfdisk -q " + device);
  Sh("losetup -d " + device);
  ASSERT_EQ(table, 0);
  std::string volume = tree / "volume.img";
  // 32768 KiB are 8192 sectors of 4096 bytes, exactly the length of the partition it is copied
  // into.
  ASSERT_EQ(Sh("mkfs.fat -F 16 -s 1 -S 4096 -C " + volume + " 32768"), 0);
  tree.File("game", InfectedCopy(Game));
  ASSERT_EQ(Sh("mcopy -i " + volume + " " + (tree / "game") + " ::GAME.COM"), 0);
  std::string bytes = ReadBytes(disk);
  bytes.replace(256 * 4096, ReadBytes(volume).size(), ReadBytes(volume));
  tree.File("disk.img", bytes, 0666);
  std::string healed = Crlf(Field("GAME.COM") + Infected + Healed(FirstThree(Game)));

  // A plain file does not say how long its sectors are, so here the boot sector has to be found by
  // trying.
  RunResult run = RunBinary({"--drive", "A=" + disk, "A:"}, tree.Path());
  EXPECT_NE(run.out.find(healed), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.status, 1);
  std::string part = tree / "part";
  // Copies the partition out by itself, so that fsck.fat and mtype can check the healed volume as
  // an ordinary image.
  ASSERT_EQ(Sh("dd if=" + disk + " of=" + part + " bs=4096 skip=256 count=8192"), 0);
  EXPECT_EQ(Sh("fsck.fat -n " + part), 0);
  EXPECT_TRUE(Capture("mtype -i " + part + " ::GAME.COM") == Game);

  // The first run healed the image, so the infected bytes are put back before the same disk is
  // tried as a device.
  tree.File("disk.img", bytes, 0666);
  device = Capture("losetup --sector-size 4096 -f --show " + disk);
  device.erase(device.find_last_not_of('\n') + 1);
  RunResult onDevice = RunBinary({"--drive", "A=" + device, "A:"}, tree.Path());
  Sh("losetup -d " + device);
  EXPECT_NE(onDevice.out.find(healed), std::string::npos) << onDevice.out << onDevice.err;
}

}  // namespace

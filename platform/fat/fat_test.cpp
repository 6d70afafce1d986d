// FAT disk images as drives, made and read back by the real tools: mkfs.fat,
// mtools, sfdisk and fsck.fat.
#include "platform/fat/fat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/transcript.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

// One row of the volume suite. Both strings are pasted unquoted into the shell command in SetUp,
// so an empty options adds no argument and mkfs.fat picks the FAT width itself.
struct VolumeCase {
  const char* title;
  const char* options;  // for mkfs.fat
  const char* blocks;   // the volume's size in KiB
};

// GoogleTest finds this by argument-dependent lookup and prints the title in messages, not the raw
// bytes of the struct.
void PrintTo(const VolumeCase& c, std::ostream* out) {
  *out << c.title;
}

class Volumes : public ::testing::TestWithParam<VolumeCase> {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the bodies may count on a
  // formatted image_.
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
    image_ = tree_ / "disk.img";
    // With -C, mkfs.fat makes the image file itself, sized by the block count that ends the
    // command. The mode set next lets a process of another user write to it as well.
    ASSERT_EQ(Sh(std::string("mkfs.fat -n KLARITEST ") + GetParam().options + " -C " + image_ +
                 " " + GetParam().blocks),
              0);
    ::chmod(image_.c_str(), 0666);
  }
  // Copies bytes into the volume under its DOS path, with attributes.
  void Put(const std::string& dosPath, const std::string& bytes,
           const std::string& attributes = "") {
    // Each call writes the same local file again; only the copy inside the image lasts. The single
    // quotes let a DOS path hold spaces. A failing ASSERT leaves just this helper: the calling
    // test is marked failed but goes on.
    std::string local = tree_ / "put";
    tree_.File("put", bytes);
    ASSERT_EQ(Sh("mcopy -o -i " + image_ + " " + local + " '::" + dosPath + "'"), 0) << dosPath;
    if (!attributes.empty()) {
      ASSERT_EQ(Sh("mattrib -i " + image_ + " " + attributes + " '::" + dosPath + "'"), 0);
    }
  }
  // Without its text option, mtype gives the file's bytes unchanged, so the result can be compared
  // byte for byte. Callers wrap == in EXPECT_TRUE, which keeps a mismatch from printing a whole
  // binary file.
  std::string Type(const std::string& dosPath) const {
    return Capture("mtype -i " + image_ + " '::" + dosPath + "'");
  }
  // Puts the mapping of A: to the image before the words, so a test passes only what a user would
  // type after it.
  RunResult Klaricom(const std::vector<std::string>& words) {
    std::vector<std::string> all = {"--drive", "A=" + image_};
    all.insert(all.end(), words.begin(), words.end());
    return RunBinary(all, tree_.Path(), CanDropPrivileges());
  }

  TempTree tree_;
  std::string image_;
};

TEST_P(Volumes, HealsInPlaceAndFsckFindsThemClean) {
  std::string healthy = ProgramBytes(25307, 1);
  std::vector<std::string> originals;
  // The first argument runs 3000, 7111, 11222, 15333, 19444, 23555, and the second differs too, so
  // no two originals are made alike and a mixed-up file shows.
  for (std::uint32_t i = 0; i < 6; ++i) originals.push_back(ProgramBytes(3000 + 4111 * i, 10 + i));
  ASSERT_EQ(Sh("mmd -i " + image_ + " ::GAMES ::SYSDIR ::HIDDIR"), 0);
  Put("COMMAND.COM", healthy);
  // mcopy stores this long name beside the short alias LONGGA~1.COM, and the alias is what the
  // report and the later checks use.
  Put("Long Game Name.com", InfectedCopy(originals[0]));
  Put("HIDDEN.COM", InfectedCopy(originals[1]), "+h");
  Put("SYSTEM.COM", InfectedCopy(originals[2]), "+s");
  Put("RDONLY.COM", InfectedCopy(originals[3]), "+r");
  Put("TINY.COM", ProgramBytes(1000, 2));
  Put("GAMES/SOKOBAN.COM", InfectedCopy(originals[4]));
  Put("HIDDIR/IN.COM", InfectedCopy(originals[5]));
  Put("SYSDIR/IN.COM", InfectedCopy(originals[5]));
  // The directories get their attributes only after their files are in. Neither may be entered by
  // the run: the expected report has no line for them.
  ASSERT_EQ(Sh("mattrib -i " + image_ + " +h ::HIDDIR"), 0);
  ASSERT_EQ(Sh("mattrib -i " + image_ + " +s ::SYSDIR"), 0);
  // Taken once the volume is complete, so that any later difference comes from the run.
  std::string before = ReadBytes(image_);

  RunResult run = Klaricom({"A:"});
  // Files stand in the order they were put, not sorted, and the root comes before GAMES. The count
  // of 7 is six files in the root plus SOKOBAN.COM. Five of them are infected, and RDONLY.COM
  // stays so, which leaves 4 healed.
  std::string expected =
      Banner + "A:\\\n" + Field("COMMAND.COM") + Ok + Field("LONGGA~1.COM") + Infected +
      Healed(FirstThree(originals[0])) + Field("HIDDEN.COM") + Infected +
      Healed(FirstThree(originals[1])) + Field("SYSTEM.COM") + Infected +
      Healed(FirstThree(originals[2])) + Field("RDONLY.COM") + Infected +
      "  Not healed: the file is read-only.\n" + Field("TINY.COM") + TooSmall + "\n" +
      "A:\\GAMES\n" + Field("SOKOBAN.COM") + Infected + Healed(FirstThree(originals[4])) + "\n" +
      "7 files found.\n5 were infected with the `1701 virus'.\n4 were healed.\n" + Reboot;
  EXPECT_EQ(run.out, Crlf(expected));
  EXPECT_EQ(run.status, 2);
  // With -n, fsck.fat changes nothing, and it exits with 0 only if it finds no errors. Capture
  // runs it again just to show its output when the check fails.
  EXPECT_EQ(Sh("fsck.fat -n " + image_), 0) << Capture("fsck.fat -n " + image_);

  EXPECT_TRUE(Type("LONGGA~1.COM") == originals[0]);
  EXPECT_TRUE(Type("HIDDEN.COM") == originals[1]);
  EXPECT_TRUE(Type("SYSTEM.COM") == originals[2]);
  // The read-only file and the one in the hidden directory must still hold their infected bytes.
  // The copy in SYSDIR is not read back here; the comparison of whole images below covers it.
  EXPECT_TRUE(Type("RDONLY.COM") == InfectedCopy(originals[3]));
  EXPECT_TRUE(Type("GAMES/SOKOBAN.COM") == originals[4]);
  EXPECT_TRUE(Type("HIDDIR/IN.COM") == InfectedCopy(originals[5]));
  EXPECT_TRUE(Type("COMMAND.COM") == healthy);

  // Only the FATs, the free-cluster note, the healed files' entries, their
  // first three bytes and the clusters they hold now may have changed.
  std::string after = ReadBytes(image_);
  ASSERT_EQ(after.size(), before.size());
  // The names are in the form a directory entry stores: eight characters and three, padded with
  // spaces, no dot. RDONLY.COM is left out on purpose, so a change to it counts as stray. npos
  // means that none was found.
  std::size_t stray = StrayChange(
      before, after,
      HealMayChange(before, after, {"LONGGA~1COM", "HIDDEN  COM", "SYSTEM  COM", "SOKOBAN COM"}));
  EXPECT_EQ(stray, std::string::npos) << "byte " << stray << " changed";
}

TEST_P(Volumes, QuarantineRenamesInPlaceAndDropsTheLongName) {
  std::string infected = InfectedCopy(ProgramBytes(5000, 3));
  Put("Long Game Name.com", infected);
  Put("GAME.COM", infected);
  // Occupies the name that GAME.COM would be renamed to, which forces the refusal.
  Put("GAME.VIR", "taken");
  RunResult run = Klaricom({"/Q", "A:"});
  // With /Q the infected files are renamed, not healed, and GAME.VIR is not among the 2 files
  // counted.
  std::string expected =
      Banner + "A:\\\n" + Field("LONGGA~1.COM") + Infected + "  Quarantined as LONGGA~1.VIR\n" +
      Field("GAME.COM") + Infected + "  Not quarantined: GAME.VIR exists already.\n\n" +
      "2 files found.\n2 were infected with the `1701 virus'.\n1 were quarantined.\n" + Reboot;
  EXPECT_EQ(run.out, Crlf(expected));
  EXPECT_EQ(run.status, 2);
  // Long-name entries carry a checksum of the short name. Had the rename changed the short entry
  // alone, they would no longer match it and fsck.fat would complain.
  EXPECT_EQ(Sh("fsck.fat -n " + image_), 0) << Capture("fsck.fat -n " + image_);
  // mdir prints name and extension in columns, hence the space where the dot would be.
  std::string listing = Capture("mdir -i " + image_ + " ::");
  EXPECT_NE(listing.find("LONGGA~1 VIR"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Long Game Name"), std::string::npos) << listing;
  EXPECT_TRUE(Type("LONGGA~1.VIR") == infected);
  EXPECT_TRUE(Type("GAME.COM") == infected);
  EXPECT_EQ(Type("GAME.VIR"), "taken");
}

// 70000 KiB are 140000 sectors; at one sector per cluster that is well above the 65525 clusters a
// FAT32 volume needs.
INSTANTIATE_TEST_SUITE_P(Kinds, Volumes,
                         ::testing::Values(VolumeCase{"Fat12Floppy", "", "1440"},
                                           VolumeCase{"Fat16", "-F 16", "32768"},
                                           VolumeCase{"Fat32", "-F 32 -s 1", "70000"}),
                         [](const ::testing::TestParamInfo<VolumeCase>& param) {
                           // The title becomes the end of the test's name, as in
                           // Kinds/Volumes.…/Fat16, so it must be unique and hold only letters,
                           // digits and underscores.
                           return std::string(param.param.title);
                         });

TEST(PartitionedDisk, FirstFatPartitionOrTheOneNamed) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
  TempTree tree;
  std::string disk = tree / "disk.img";
  ASSERT_EQ(Sh("truncate -s 48M " + disk), 0);
  // Both partitions are 40960 sectors, which is 20 MiB. The second starts at 2048 + 40960 = 43008,
  // right behind the first, so a write running over the end of one would land in the other.
  ASSERT_EQ(
      Sh("printf 'start=2048,size=40960,type=6\\nstart=43008,size=40960,type=e\\n' | sfdisk -q " +
         disk),
      0);
  // The tools count differently: mkfs.fat takes the offset in sectors and the size in KiB (40960
  // sectors are 20480 KiB), while mtools takes bytes after @@ (2048 * 512 = 1048576 and 43008 *
  // 512 = 22020096).
  ASSERT_EQ(Sh("mkfs.fat -F 16 --offset 2048 " + disk + " 20480"), 0);
  ASSERT_EQ(Sh("mkfs.fat -F 16 --offset 43008 " + disk + " 20480"), 0);
  std::string first = ProgramBytes(3000, 4);
  std::string second = ProgramBytes(4000, 5);
  tree.File("one", InfectedCopy(first));
  tree.File("two", InfectedCopy(second));
  ASSERT_EQ(Sh("mcopy -i " + disk + "@@1048576 " + (tree / "one") + " ::ONE.COM"), 0);
  ASSERT_EQ(Sh("mcopy -i " + disk + "@@22020096 " + (tree / "two") + " ::TWO.COM"), 0);
  std::string before = ReadBytes(disk);

  // No partition is named, so the first FAT one is used; the next run picks the second with @2,
  // under another letter.
  RunResult one = RunBinary({"--drive", "A=" + disk, "A:"}, tree.Path());
  EXPECT_EQ(
      one.out,
      Crlf(Banner + "A:\\\n" + Field("ONE.COM") + Infected + Healed(FirstThree(first)) + "\n" +
           "1 files found.\n1 were infected with the `1701 virus'.\n1 were healed.\n" + Reboot));
  RunResult two = RunBinary({"--drive", "B=" + disk + "@2", "B:"}, tree.Path());
  EXPECT_NE(two.out.find(Crlf(Field("TWO.COM") + Infected + Healed(FirstThree(second)))),
            std::string::npos);
  EXPECT_TRUE(Capture("mtype -i " + disk + "@@1048576 ::ONE.COM") == first);
  EXPECT_TRUE(Capture("mtype -i " + disk + "@@22020096 ::TWO.COM") == second);
  for (const char* skip : {"2048", "43008"}) {
    std::string part = tree / "part";
    // Cuts the partition out into a file of its own, where fsck.fat finds the boot sector at the
    // start.
    ASSERT_EQ(Sh("dd if=" + disk + " of=" + part + " bs=512 skip=" + skip + " count=40960"), 0);
    EXPECT_EQ(Sh("fsck.fat -n " + part), 0) << "partition at sector " << skip;
  }
  // Every byte of the disk, the table and the other partition included, is as
  // it was but in the healed files and what holds them.
  std::string after = ReadBytes(disk);
  // before predates both runs, so the ranges allowed for both heals have to be joined before
  // looking for stray changes. The last two arguments are the partition's start and length in
  // bytes.
  std::vector<std::pair<std::size_t, std::size_t>> allowed =
      HealMayChange(before, after, {"ONE     COM"}, 2048 * 512, 40960 * 512);
  for (const auto& range : HealMayChange(before, after, {"TWO     COM"}, 43008 * 512, 40960 * 512))
    allowed.push_back(range);
  std::size_t stray = StrayChange(before, after, allowed);
  EXPECT_EQ(stray, std::string::npos) << "byte " << stray << " changed";

  RunResult none = RunBinary({"--drive", "B=" + disk + "@3", "B:"}, tree.Path());
  // A drive that cannot be opened stops the run before the banner: the message goes to standard
  // error alone.
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("it has no FAT partition 3"), std::string::npos) << none.err;
  // The same image may not serve as two drives in one run, even when the partitions differ.
  RunResult twice =
      RunBinary({"--drive", "A=" + disk, "--drive", "B=" + disk + "@2", "A:"}, tree.Path());
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("already"), std::string::npos) << twice.err;
}

// The extent guard: whatever offset a caller computes, a write that would
// fall outside the volume's own bytes is refused, and no byte of the disk
// changes: not the table, not the partitions on either side, not the file's
// size.
TEST(Extent, AWriteOutsideTheVolumeIsRefusedAndChangesNoByte) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
  TempTree tree;
  std::string disk = tree / "disk.img";
  // 12 MiB are 24576 sectors. The FAT volume fills 6144 to 14336, with a partition of another kind
  // directly before it and one directly after it.
  ASSERT_EQ(Sh("truncate -s 12M " + disk), 0);
  ASSERT_EQ(Sh("printf 'start=2048,size=4096,type=83\\nstart=6144,size=8192,type=6\\n"
               "start=14336,size=8192,type=83\\n' | sfdisk -q " +
               disk),
            0);
  ASSERT_EQ(Sh("mkfs.fat --offset 6144 " + disk + " 4096"), 0);
  tree.File("put", InfectedCopy(ProgramBytes(3000, 70)));
  ASSERT_EQ(Sh("mcopy -i " + disk + "@@3145728 " + (tree / "put") + " ::GAME.COM"), 0);
  // The partitions beside the volume hold bytes that any stray write shows.
  std::string bytes = ReadBytes(disk);
  // The cast keeps the low byte. Since 7 and 5 are odd, every 256 bytes in a row take all 256
  // values, so even a stray write of zeros shows, as it would not in the empty image.
  for (std::size_t at = 2048 * 512; at < 6144 * 512; ++at) bytes[at] = static_cast<char>(at * 7);
  for (std::size_t at = 14336 * 512; at < bytes.size(); ++at) bytes[at] = static_cast<char>(at * 5);
  tree.File("disk.img", bytes, 0666);

  host::FatVolume volume;
  // Partition 2 is the FAT one. The assertions after this fix its extent at bytes 3145728 to
  // 7340032, and the offsets tried below are reckoned from those two ends.
  ASSERT_TRUE(host::OpenVolume(disk, 2, false, volume)) << DosErrorText();
  ASSERT_TRUE(volume.writable) << volume.readOnly;
  const std::uint64_t start = 6144 * 512;
  const std::uint64_t end = start + 8192 * 512;
  ASSERT_EQ(volume.extentStart, start);
  ASSERT_EQ(volume.extentEnd, end);
  // Its eleven bytes explain the offsets below: from start - 11 a write would end exactly at the
  // volume's start, while start - 5 and end - 5 would straddle an edge. From the last offset,
  // adding 11 wraps round to 6, which a plain comparison of the sum with the end would let
  // through.
  const unsigned char name[11] = {'S', 'T', 'R', 'A', 'Y', ' ', ' ', ' ', 'C', 'O', 'M'};
  // A directory entry that a damaged directory would put anywhere.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{446}, start - 11, start - 5, end - 5,
                               end, end + 512, std::uint64_t{1} << 40, ~std::uint64_t{0} - 4}) {
    host::FatEntry entry;
    entry.offset = offset;
    EXPECT_FALSE(host::RenameEntry(volume, entry, name)) << "at " << offset;
    // The text is checked too, so that a refusal for some other reason does not pass for the
    // guard's.
    EXPECT_STREQ(DosErrorText(), "the volume is damaged: a write would fall outside the volume")
        << "at " << offset;
  }
  // A chain whose cluster numbers a damaged FAT would give, past the last
  // cluster or below the first.
  for (std::uint32_t cluster : {volume.clusters + 2, volume.clusters + 100, 0u, 1u, 0xFFFFFFFFu}) {
    // Data clusters are numbered from 2, so the last is clusters + 1 and clusters + 2 is the first
    // one past it. The largest 32-bit number tests arithmetic that could wrap.
    EXPECT_FALSE(host::WriteData(volume, {cluster}, 0, name, sizeof name)) << cluster;
  }
  struct stat st {};
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  // Writing past the end makes a regular file longer, so the size is checked before the bytes.
  ASSERT_EQ(static_cast<std::size_t>(st.st_size), bytes.size()) << "the disk grew";
  EXPECT_TRUE(ReadBytes(disk) == bytes);
}

// Disks whose FAT partitions are logical drives of an extended partition, or
// partitions of a GPT: numbered as Linux numbers them (logical drives from
// 5, GPT entries from 1), each healed in place and checked by fsck.fat.
struct TableCase {
  const char* title;
  // Passed through the shell's printf in single quotes, which turns each \n into a line end. A
  // single quote or a percent sign in the script would break it.
  const char* script;                                       // for sfdisk
  std::vector<std::pair<unsigned, std::uint64_t>> volumes;  // number, start sector
};

void PrintTo(const TableCase& c, std::ostream* out) {
  *out << c.title;
}

class PartitionTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(PartitionTables, EveryFatPartitionIsADrive) {
  if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
  TempTree tree;
  std::string disk = tree / "disk.img";
  ASSERT_EQ(Sh("truncate -s 64M " + disk), 0);
  ASSERT_EQ(Sh(std::string("printf '") + GetParam().script + "' | sfdisk -q " + disk), 0);
  std::vector<std::string> originals;
  // Each volume is made 4096 KiB long, that is 8192 sectors, the same length that dd and the byte
  // comparison use below. A new case needs FAT partitions of that size.
  for (const auto& [number, start] : GetParam().volumes) {
    std::string offset = std::to_string(start * 512);
    ASSERT_EQ(Sh("mkfs.fat --offset " + std::to_string(start) + " " + disk + " 4096"), 0);
    // Content depends on the partition number: partition 5 gets ProgramBytes(3500, 65), partition
    // 6 ProgramBytes(3600, 66). Opening the wrong partition would thus show in the healed bytes.
    originals.push_back(ProgramBytes(3000 + number * 100, 60 + number));
    tree.File("put", InfectedCopy(originals.back()));
    ASSERT_EQ(Sh("mcopy -i " + disk + "@@" + offset + " " + (tree / "put") + " ::PART.COM"), 0);
  }
  std::string before = ReadBytes(disk);
  // Each run names one partition and heals only that one, so the disk changes step by step while
  // before stays the state ahead of the first run.
  for (std::size_t i = 0; i < originals.size(); ++i) {
    auto [number, start] = GetParam().volumes[i];
    RunResult run =
        RunBinary({"--drive", "A=" + disk + "@" + std::to_string(number), "A:"}, tree.Path());
    EXPECT_NE(run.out.find(Crlf(Field("PART.COM") + Infected + Healed(FirstThree(originals[i])))),
              std::string::npos)
        << number << run.out << run.err;
    std::string offset = std::to_string(start * 512);
    EXPECT_TRUE(Capture("mtype -i " + disk + "@@" + offset + " ::PART.COM") == originals[i]);
    std::string part = tree / "part";
    ASSERT_EQ(Sh("dd if=" + disk + " of=" + part + " bs=512 skip=" + std::to_string(start) +
                 " count=8192"),
              0);
    EXPECT_EQ(Sh("fsck.fat -n " + part), 0) << "partition " << number;
  }
  // Every byte of the disk, its tables and the partitions of other kinds
  // included, is as it was but in the healed files and what holds them.
  std::string after = ReadBytes(disk);
  std::vector<std::pair<std::size_t, std::size_t>> allowed;
  for (const auto& [number, start] : GetParam().volumes) {
    for (const auto& range : HealMayChange(before, after, {"PART    COM"}, start * 512, 8192 * 512))
      allowed.push_back(range);
  }
  std::size_t stray = StrayChange(before, after, allowed);
  EXPECT_EQ(stray, std::string::npos) << "byte " << stray << " changed";
  // Neither case lists a partition 9.
  RunResult none = RunBinary({"--drive", "A=" + disk + "@9", "A:"}, tree.Path());
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("it has no FAT partition 9"), std::string::npos) << none.err;
}

// In the first case the extended partition begins at sector 12288. The gaps before 14336 and 24576
// leave room for the tables that describe the logical drives, which is why these do not touch. The
// partition of type 83 is not listed, as it is no FAT volume.
INSTANTIATE_TEST_SUITE_P(
    Tables, PartitionTables,
    ::testing::Values(TableCase{"Extended",
                                "start=2048,size=8192,type=83\\nstart=12288,size=40960,type=5\\n"
                                "start=14336,size=8192,type=6\\nstart=24576,size=8192,type=e\\n",
                                {{5, 14336}, {6, 24576}}},
                      TableCase{"Gpt", GptScript, {{1, 2048}, {3, 22528}}}),
    [](const ::testing::TestParamInfo<TableCase>& param) {
      return std::string(param.param.title);
    });

// A floppy image holding one infected A.COM.
class Floppy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
    image = tree / "floppy.img";
    ASSERT_EQ(Sh("mkfs.fat -C " + image + " 1440"), 0);
    tree.File("a", InfectedCopy(ProgramBytes(3000, 9)));
    ASSERT_EQ(Sh("mcopy -i " + image + " " + (tree / "a") + " ::A.COM"), 0);
    before = ReadBytes(image);
  }
  TempTree tree;
  std::string image;
  // The whole image as SetUp left it, for tests to compare with or to build altered images from.
  std::string before;
};

TEST_F(Floppy, AnImageSomethingElseHoldsIsNotTouched) {
  // A flock belongs to the open file, not to the user or the program, so this lock stands in the
  // way of the child's own open of the same image.
  int holder = ::open(image.c_str(), O_RDWR);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  RunResult run = RunBinary({"--drive", "A=" + image, "A:"}, tree.Path());
  ::close(holder);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("another program holds it"), std::string::npos) << run.err;
  EXPECT_TRUE(ReadBytes(image) == before);
}

TEST_F(Floppy, ClosedStandardDescriptorsNeverLeadIntoTheImage) {
  // Without standard output, the report has nowhere to go: nothing is healed.
  RunResult noOutput = RunBinaryWithClosed({"--drive", "A=" + image, "A:"}, tree.Path(), {1});
  EXPECT_EQ(noOutput.status, 2);
  EXPECT_NE(noOutput.err.find("standard output failed"), std::string::npos) << noOutput.err;
  EXPECT_TRUE(ReadBytes(image) == before);

  // Without standard error, a host option error goes nowhere, not into the image.
  RunResult noErrors = RunBinaryWithClosed(
      {"--drive", "A=" + image, "--drive", "B=" + (tree / "missing"), "A:"}, tree.Path(), {0, 2});
  // The missing file for B: provokes the error message. With both 0 and 2 closed, files the run
  // opens could land on either number, standard error's included.
  EXPECT_EQ(noErrors.status, 2);
  EXPECT_EQ(noErrors.out, "");
  EXPECT_TRUE(ReadBytes(image) == before);
  EXPECT_EQ(Sh("fsck.fat -n " + image), 0);
}

// A.COM loses clusters in its heal, so it is written anew in free clusters:
// on a full floppy that is known before anything is written, and nothing
// changes.
TEST_F(Floppy, AFullVolumeKeepsTheFileAsItWasAndLosesNothing) {
  std::string listing = Capture("mdir -i " + image + " ::");
  // mdir may group the digits with spaces, as in 1 454 080, so the last line before the words is
  // taken whole and only its digits are kept.
  std::string free = listing.substr(0, listing.find(" bytes free"));
  free = free.substr(free.rfind('\n') + 1);
  std::string digits;
  for (char c : free) {
    if (c >= '0' && c <= '9') digits += c;
  }
  ASSERT_FALSE(digits.empty()) << listing;
  // The filler is exactly as long as the free space. Its directory entry costs no cluster, since
  // the root directory of a floppy has a fixed area of its own.
  tree.File("filler", std::string(std::stoul(digits), 'f'));
  ASSERT_EQ(Sh("mcopy -i " + image + " " + (tree / "filler") + " ::FILLER.DAT"), 0);
  // The space before the 0 matters: without it, 10 bytes free would match as well.
  ASSERT_NE(Capture("mdir -i " + image + " ::").find(" 0 bytes free"), std::string::npos);
  // The state to compare with is taken anew, because before has no filler in it.
  std::string full = ReadBytes(image);
  RunResult run = RunBinary({"--drive", "A=" + image, "A:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(Banner + "A:\\\n" + Field("A.COM") + Infected +
                          "  Not healed: the virus body cannot be cut off "
                          "(the volume has no room for the new file beside the old one).\n\n" +
                          "1 files found.\n1 were infected with the `1701 virus'.\n" + Reboot));
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(ReadBytes(image) == full);
}

// FAT copies that differ where a crash between two copies leaves them: in
// clusters that nothing reaches. The run makes them agree (what only one copy
// links is freed) and heals; where a chain that the copies agree on leads
// into such a cluster, which one is right cannot be known, and nothing is
// written.
TEST_F(Floppy, FatCopiesThatDifferOnlyWhereNothingReachesAreMadeToAgree) {
  Layout layout = LayoutOf(before);
  // The FAT area holds two copies back to back, so half of it is the distance from a byte in one
  // to its twin in the other.
  std::size_t copy = (layout.fatEnd - layout.fatStart) / 2;
  // FAT12 packs two 12-bit entries into three bytes. Entry 2001 starts at byte 2001 + 1000 = 3001
  // and uses the upper twelve bits of the pair there; the lowest four belong to entry 2000 and
  // must be kept. An even entry uses the lower twelve bits.
  auto link = [&](std::string& disk, std::size_t fat, std::size_t cluster, std::uint32_t value) {
    std::size_t at = fat + cluster + cluster / 2;
    std::uint32_t pair = U16(disk, at);
    pair = (cluster & 1) ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | value;
    disk[at] = static_cast<char>(pair);
    disk[at + 1] = static_cast<char>(pair >> 8);
  };
  for (bool ledInto : {false, true}) {
    std::string bytes = before;
    // Clusters 2000 to 2002: a chain in the second copy alone.
    for (std::size_t cluster : {2000u, 2001u})
      link(bytes, layout.fatStart + copy, cluster, static_cast<std::uint32_t>(cluster + 1));
    // 0xFFF ends the chain, making it 2000, 2001, 2002. The first copy still has all three as
    // free.
    link(bytes, layout.fatStart + copy, 2002, 0xFFF);
    // A lost cluster in both copies that leads into it.
    if (ledInto) {
      // Both copies now agree that 1990 leads to 2000 but not on whether 2000 is in use. No file
      // reaches 1990, yet even the heal of A.COM, whose own chain is sound, is refused.
      link(bytes, layout.fatStart, 1990, 2000);
      link(bytes, layout.fatStart + copy, 1990, 2000);
    }
    tree.File("floppy.img", bytes, 0666);
    RunResult run = RunBinary({"--drive", "A=" + image, "A:"}, tree.Path());
    std::string after = ReadBytes(image);
    if (ledInto) {
      EXPECT_NE(run.out.find("Not healed: the volume is damaged: its FAT copies differ"),
                std::string::npos)
          << run.out;
      EXPECT_TRUE(after == bytes);
      continue;
    }
    // ProgramBytes gives the same bytes for the same arguments, so the original of A.COM can be
    // made again here instead of being kept.
    EXPECT_NE(
        run.out.find(Crlf(Field("A.COM") + Infected + Healed(FirstThree(ProgramBytes(3000, 9))))),
        std::string::npos)
        << run.out;
    EXPECT_EQ(Sh("fsck.fat -n " + image), 0) << Capture("fsck.fat -n " + image);
    EXPECT_TRUE(after.substr(layout.fatStart, copy) == after.substr(layout.fatStart + copy, copy));
  }
}

TEST(Locking, ADeviceInUseIsNotTouched) {
  if (!HaveTools() || ::geteuid() != 0) GTEST_SKIP() << "needs the tools and root";
  TempTree tree;
  std::string image = tree / "floppy.img";
  ASSERT_EQ(Sh("mkfs.fat -C " + image + " 1440"), 0);
  std::string device = Capture("losetup -f --show " + image);
  // Drops the line end that losetup prints. If there is no other character, the search gives npos,
  // adding 1 wraps to 0, and the whole string is erased, which the next line takes as no device.
  device.erase(device.find_last_not_of('\n') + 1);
  if (device.empty()) GTEST_SKIP() << "no loop device here";
  // Held exclusively, as the kernel holds a mounted device.
  int holder = ::open(device.c_str(), O_RDONLY | O_EXCL);
  RunResult busy = RunBinary({"--drive", "A=" + device, "A:"}, tree.Path());
  ::close(holder);
  RunResult free = RunBinary({"--drive", "A=" + device, "A:"}, tree.Path());
  // Detached before the first assertion: a failing ASSERT returns at once and would leave the loop
  // device behind. For the same reason holder is checked only afterwards.
  Sh("losetup -d " + device);
  ASSERT_GE(holder, 0);
  EXPECT_EQ(busy.status, 2);
  EXPECT_NE(busy.err.find("it is in use (mounted?)"), std::string::npos) << busy.err;
  EXPECT_EQ(free.status, 0) << free.err;
  EXPECT_EQ(free.out, Crlf(Banner + "A:\\\n0 files found.\n"));
}

// A FAT16 volume with two infected files and a subdirectory with a healthy
// one, for damaging.
class DamagedVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs dosfstools, mtools and fdisk";
    image_ = tree_ / "disk.img";
    ASSERT_EQ(Sh("mkfs.fat -F 16 -s 1 -C " + image_ + " 20000"), 0);
    ASSERT_EQ(Sh("mmd -i " + image_ + " ::GAMES"), 0);
    tree_.File("a", InfectedCopy(ProgramBytes(3000, 6)));
    tree_.File("b", InfectedCopy(ProgramBytes(4000, 7)));
    ASSERT_EQ(Sh("mcopy -i " + image_ + " " + (tree_ / "a") + " ::A.COM"), 0);
    ASSERT_EQ(Sh("mcopy -i " + image_ + " " + (tree_ / "b") + " ::B.COM"), 0);
    tree_.File("c", ProgramBytes(2000, 8));
    ASSERT_EQ(Sh("mcopy -i " + image_ + " " + (tree_ / "c") + " ::GAMES/C.COM"), 0);
    bytes_ = ReadBytes(image_);
    layout_ = LayoutOf(bytes_);
  }
  // Looks the entry up in bytes_, not in the file, so it sees damage already done there. The name
  // must be in the padded form of eleven characters.
  std::size_t ClusterOf(const std::string& name11) const {
    return FirstClusterOf(bytes_, EntryOf(bytes_, name11), false);
  }
  // A FAT16 entry is two bytes, low byte first, so the entry of cluster 3 is 6 bytes into a copy.
  // Both copies get the same value; otherwise the run would meet copies that differ rather than
  // the damage meant. The step assumes exactly two copies.
  void SetFat16(std::size_t cluster, std::uint32_t value) {
    for (std::size_t copy = layout_.fatStart; copy < layout_.fatEnd;
         copy += (layout_.fatEnd - layout_.fatStart) / 2) {
      bytes_[copy + cluster * 2] = static_cast<char>(value & 0xFF);
      bytes_[copy + cluster * 2 + 1] = static_cast<char>(value >> 8);
    }
  }
  // Damage is done to bytes_ in memory and reaches the image only here, so a test must make its
  // changes before calling this.
  RunResult Run() {
    tree_.File("disk.img", bytes_, 0666);
    return RunBinary({"--drive", "A=" + image_, "A:"}, tree_.Path());
  }

  TempTree tree_;
  std::string image_;
  std::string bytes_;
  Layout layout_{};
};

TEST_F(DamagedVolume, FileChainOffTheVolumeIsReported) {
  // The value has to stay below 0xFFF7, which marks a bad cluster, and 0xFFF8, from which on
  // values end a chain. As 65520 it is far above the cluster numbers of a volume of 40000 sectors.
  SetFat16(ClusterOf("A       COM"), 0xFFF0);  // a cluster number past the volume's end
  RunResult run = Run();
  EXPECT_NE(
      run.out.find(Crlf(
          Field("A.COM") +
          "could not be checked: the volume is damaged: a cluster chain runs off the volume.\n")),
      std::string::npos)
      << run.out;
  // B.COM's chain is sound, and it alone uses its clusters: it is healed.
  EXPECT_NE(run.out.find(Crlf(Field("B.COM") + Infected + "  Healing bytes:")), std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 2);
}

TEST_F(DamagedVolume, DirectoryThatContainsItselfIsNotEnteredAgain) {
  std::size_t games = ClusterOf("GAMES      ");
  std::size_t entry = EntryOf(bytes_, "C       COM");
  // Byte 11 of an entry holds the attributes, and 0x10 marks a directory. Bytes 26 and 27 hold the
  // first cluster, low byte first. C.COM thus becomes a directory inside GAMES whose content is
  // GAMES itself; a walk that did not notice would go down through C.COM again and again.
  bytes_[entry + 11] = 0x10;
  bytes_[entry + 26] = static_cast<char>(games & 0xFF);
  bytes_[entry + 27] = static_cast<char>(games >> 8);
  RunResult run = Run();
  EXPECT_NE(
      run.out.find(Crlf(
          "Cannot enter directory A:\\GAMES\\C.COM: it is already on the path being walked.\n")),
      std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 2);
}

}  // namespace

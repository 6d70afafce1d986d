// The VMDK layout against images that qemu-img makes and checks: every
// byte of the disk as qemu-img converts it to raw, in each subformat; a
// child over its parent; writes only into grains the image holds; hostile
// tables refused.
#include "platform/disks/vmdk.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/host_image.h"

namespace {

using host::disks::Disk;
using host::disks::VmdkLayout;
using testing_support::AsRaw;
using testing_support::BesideIn;
using testing_support::HaveQemuImg;
using testing_support::InTree;
using testing_support::MakeRawVolume;
using testing_support::OpenHostImage;
using testing_support::ReadAll;
using testing_support::ReadBytes;
using testing_support::Sh;
using testing_support::Store;
using testing_support::TempTree;

std::unique_ptr<Disk> OpenImage(const TempTree& tree, const std::string& name,
                                bool writable = false) {
  return testing_support::OpenInTree(VmdkLayout(), tree, name, writable);
}

std::uint64_t Le(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void PutLe(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Where a sparse extent's tables lie, read from its header: the grain
// directory, the first grain table, its first allocated entry.
struct Tables {
  std::size_t directory, table, entry;
};

Tables TablesOf(const std::string& image) {
  Tables tables{static_cast<std::size_t>(Le(image, 56, 8) * 512), 0, 0};
  tables.table = static_cast<std::size_t>(Le(image, tables.directory, 4) * 512);
  tables.entry = tables.table;
  while (Le(image, tables.entry, 4) == 0) tables.entry += 4;
  return tables;
}

// The descriptor held in a sparse extent, changed by edit, in its place.
void EditDescriptor(std::string& image, std::string (*edit)(std::string)) {
  std::size_t at = static_cast<std::size_t>(Le(image, 28, 8) * 512);
  std::size_t size = static_cast<std::size_t>(Le(image, 36, 8) * 512);
  std::string text = edit(image.substr(at, size).c_str());
  ASSERT_LT(text.size(), size);
  text.resize(size, '\0');
  image.replace(at, size, text);
}

class VmdkTest : public testing_support::RawVolumeTest {
 public:
  std::string Convert(const std::string& subformat, const std::string& to = "disk.vmdk") {
    EXPECT_EQ(InTree(tree, "rm -f disk*.vmdk && qemu-img convert -f raw -O vmdk -o subformat=" +
                               subformat + " raw.img " + to),
              0);
    return tree / to;
  }
};

TEST_F(VmdkTest, EveryByteOfTheDiskIsTheOneQemuImgReadsAndOnlyItsOwnGrainsAreWritable) {
  struct Case {
    const char* subformat;
    const char* why;  // of Owns where the program lies; empty if owned
  };
  const Case cases[] = {
      {"monolithicSparse", ""},
      {"streamOptimized", "its grains are compressed (a streamOptimized image is only read)"},
      {"monolithicFlat", "its sectors lie in the extent disk-flat.vmdk, which is only read"},
      {"twoGbMaxExtentSparse", "its sectors lie in the extent disk-s001.vmdk, which is only read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subformat);
    Convert(c.subformat);
    auto disk = OpenImage(tree, "disk.vmdk");
    ASSERT_NE(disk, nullptr) << DosErrorText();
    EXPECT_EQ(disk->Size(), raw.size());
    EXPECT_TRUE(ReadAll(*disk) == raw);
    std::string why;
    EXPECT_EQ(disk->Owns(game, 3, why), *c.why == '\0');
    EXPECT_EQ(why, c.why);
  }
}

TEST_F(VmdkTest, AWriteIntoAGrainOfTheImageIsWhatQemuImgReadsBackAndPassesItsCheck) {
  Convert("monolithicSparse");
  auto file = OpenHostImage(tree / "disk.vmdk", true);
  auto disk = VmdkLayout().Open(file, BesideIn(tree.Path()));
  ASSERT_NE(disk, nullptr) << DosErrorText();
  // Across a grain boundary (64 KiB): two grains, each held.
  std::size_t at = (game / 65536 + 1) * 65536 - 2;
  ASSERT_TRUE(disk->Write(at, kWritten, 4)) << DosErrorText();
  ASSERT_TRUE(disk->Flush());
  std::string why;
  EXPECT_FALSE(disk->Owns(15u << 20, 3, why));
  EXPECT_EQ(why, "its grains are not allocated in the image");
  disk.reset();
  ExpectQemuImgReadsTheWrite("disk.vmdk", at);
}

// The header's flag of a shutdown that was not clean: the grain tables
// may not match the grains, so the image is read but never written.
TEST_F(VmdkTest, AnImageNotClosedCleanlyIsOnlyRead) {
  std::string image = ReadBytes(Convert("monolithicSparse"));
  image[72] = 1;
  Store(tree / "disk.vmdk", image);
  auto file = OpenHostImage(tree / "disk.vmdk", true);
  auto disk = VmdkLayout().Open(file, BesideIn(tree.Path()));
  ASSERT_NE(disk, nullptr) << DosErrorText();
  EXPECT_TRUE(ReadAll(*disk) == raw);
  std::string why;
  EXPECT_FALSE(disk->Owns(game, 3, why));
  EXPECT_EQ(why, "the image was not closed cleanly, so it is only read");
  EXPECT_FALSE(disk->Write(game, kWritten, 3));
  EXPECT_EQ(file->writes, 0);
  disk.reset();
  EXPECT_TRUE(ReadBytes(tree / "disk.vmdk") == image);
}

TEST_F(VmdkTest, AChildReadsThroughItsParentWhichAWriteLeavesAlone) {
  Convert("monolithicSparse", "base.vmdk");
  ASSERT_EQ(InTree(tree, "qemu-img create -f vmdk -b base.vmdk -F vmdk child.vmdk"), 0);
  std::size_t grain = game / 65536 * 65536;
  ASSERT_EQ(Sh("qemu-io -c 'write -P 0x41 " + std::to_string(grain + 65536) + " 64k' " +
               tree / "child.vmdk"),
            0);
  std::string base = ReadBytes(tree / "base.vmdk");
  auto file = OpenHostImage(tree / "child.vmdk", true);
  auto disk = VmdkLayout().Open(file, BesideIn(tree.Path()));
  ASSERT_NE(disk, nullptr) << DosErrorText();
  EXPECT_TRUE(ReadAll(*disk) == AsRaw(tree, "child.vmdk"));
  std::string why;
  EXPECT_FALSE(disk->Owns(grain, 3, why));
  EXPECT_EQ(why, "its grains lie in the parent image base.vmdk");
  EXPECT_FALSE(disk->Write(grain, "abc", 3));
  EXPECT_EQ(file->writes, 0);
  ASSERT_TRUE(disk->Write(grain + 65536, "\xE9\x01\x02", 3)) << DosErrorText();
  ASSERT_TRUE(disk->Flush());
  disk.reset();
  EXPECT_EQ(AsRaw(tree, "child.vmdk").substr(grain + 65536, 4), std::string("\xE9\x01\x02\x41"));
  EXPECT_TRUE(ReadBytes(tree / "base.vmdk") == base);

  // A parent changed since: its CID is no longer the one the child names.
  ASSERT_EQ(Sh("qemu-io -c 'write -P 0x43 0 512' " + tree / "base.vmdk"), 0);
  EXPECT_EQ(OpenImage(tree, "child.vmdk"), nullptr);
  EXPECT_EQ(DosError(), ErrorNotAllowed);
  EXPECT_EQ(
      DosErrorText(),
      std::string("its parent image base.vmdk has changed since it was made (their CIDs differ)"));
}

TEST_F(VmdkTest, HostileTablesAreDamageWithWhy) {
  struct Case {
    const char* name;
    const char* subformat;
    void (*spoil)(std::string& image);
    const char* why;
  };
  const Case cases[] = {
      {"a grain off the file", "monolithicSparse",
       [](std::string& image) { PutLe(image, TablesOf(image).entry, 0x7FFFFFFF, 4); },
       "its grain table points past the end of the file"},
      {"a grain over the grain directory", "monolithicSparse",
       [](std::string& image) {
         PutLe(image, TablesOf(image).entry, TablesOf(image).directory / 512, 4);
       },
       "its grain table puts a grain over its own tables"},
      {"two grains over the same bytes", "monolithicSparse",
       [](std::string& image) {
         Tables t = TablesOf(image);
         PutLe(image, t.entry + 4, Le(image, t.entry, 4), 4);
       },
       "its grain table puts two grains over the same bytes"},
      {"a grain table over the header", "monolithicSparse",
       [](std::string& image) { PutLe(image, TablesOf(image).directory, 1, 4); },
       "its grain tables lie over its header or over one another"},
      {"a grain directory off the file", "monolithicSparse",
       [](std::string& image) { PutLe(image, 56, 1ull << 40, 8); },
       "its grain directory lies past the end of the file"},
      {"a grain table that its redundant copy contradicts", "monolithicSparse",
       [](std::string& image) {
         // The same entry in the copy that the redundant directory points at.
         Tables t = TablesOf(image);
         std::size_t copy = static_cast<std::size_t>(
             Le(image, static_cast<std::size_t>(Le(image, 48, 8) * 512), 4) * 512);
         PutLe(image, copy + (t.entry - t.table), 0, 4);
       },
       "its grain tables and their redundant copies differ"},
      {"a grain size that is no power of two", "monolithicSparse",
       [](std::string& image) { PutLe(image, 20, 100, 8); },
       "its grain size is not one a VMDK has"},
      {"a marker that names another grain", "streamOptimized",
       [](std::string& image) {
         std::size_t grain = static_cast<std::size_t>(Le(image, TablesOf(image).entry, 4) * 512);
         PutLe(image, grain, Le(image, grain, 8) + 128, 8);
       },
       "a compressed grain's marker names another grain"},
      {"a descriptor whose length in bytes wraps round 2^64", "monolithicSparse",
       [](std::string& image) { PutLe(image, 36, 1ull << 55, 8); },
       "its descriptor lies past the end of the file"},
      {"a parent that is the image itself", "monolithicSparse",
       [](std::string& image) {
         EditDescriptor(image, [](std::string text) {
           std::size_t cid = text.find("CID=") + 4;
           std::string own = text.substr(cid, 8);
           text.replace(text.find("parentCID=ffffffff"), 18, "parentCID=" + own);
           return text + "parentFileNameHint=\"disk.vmdk\"\n";
         });
       },
       "its parent image disk.vmdk leads into a loop of parent images"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = ReadBytes(Convert(c.subformat));
    c.spoil(image);
    Store(tree / "disk.vmdk", image);
    EXPECT_EQ(OpenImage(tree, "disk.vmdk", true), nullptr);
    EXPECT_EQ(DosError(), ErrorDamaged);
    EXPECT_EQ(DosErrorText(), "the image is damaged: " + std::string(c.why));
    EXPECT_TRUE(ReadBytes(tree / "disk.vmdk") == image);
  }
}

TEST_F(VmdkTest, ADescriptorWhoseExtentIsNotOnTheDriveIsRefusedWithALine) {
  Convert("monolithicFlat");
  std::string descriptor = ReadBytes(tree / "disk.vmdk");
  descriptor.replace(descriptor.find("\"disk-flat.vmdk\""), 16, "\"/etc/hostname\"");
  Store(tree / "disk.vmdk", descriptor);
  EXPECT_EQ(OpenImage(tree, "disk.vmdk"), nullptr);
  EXPECT_EQ(DosError(), ErrorNotAllowed);
  EXPECT_EQ(DosErrorText(),
            std::string("its extent /etc/hostname cannot be opened: it lies outside the drive"));
}

}  // namespace

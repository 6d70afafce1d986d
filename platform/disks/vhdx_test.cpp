// VHDX images made by qemu-img from a FAT16 volume: read byte for byte as
// qemu-img reads them, written only into the blocks they hold (qemu-img
// check passing after), read-only while their log is pending, and refused
// where a header, a table or the block table is damaged. The tests find
// the image's parts from the file's own layout.
#include "platform/disks/vhdx.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/base/little_endian.h"
#include "platform/dos.h"
#include "testing/image_file.h"

namespace {

using namespace testing_support;

// Checks the VHDX layout against images that qemu-img makes afresh for each test from one volume.
// The helpers walk the raw bytes of an image (region table, then metadata table, then item) to
// find the places a test wants to inspect or alter, so no offset of a block table or item is fixed
// here. The tests either compare what the opened disk reads and writes with qemu-img's view, or
// change a copy of the image's bytes, save it in the temporary tree and open that. Each test is
// skipped where qemu-img or mtools is absent.
const QemuFormat kVhdx{host::disks::VhdxLayout(), "vhdx"};
// The tests pick kinds by index as well as looping over them: kKinds[0] is the plain dynamic image
// and kKinds[1] the one with 1 MiB blocks, so a new kind belongs at the end.
const QemuKind kKinds[] = {{"dynamic", ""},
                           {"dynamic in blocks of 1 MiB", "-o block_size=1M"},
                           {"fixed", "-o subformat=fixed"}};

std::string MakeVhdx(const TempTree& tree, const Fat16Volume& volume, const QemuKind& kind) {
  return QemuImage(tree, volume, kVhdx, kind);
}

unsigned char* At(std::string& bytes, std::size_t offset) {
  return reinterpret_cast<unsigned char*>(bytes.data()) + offset;
}

// Each structure is held twice, at fixed places in the file; a test that wants a change to be seen
// whichever copy is read must make it in both.
constexpr std::size_t kHeaders[2] = {64 * 1024, 128 * 1024}, kHeaderSize = 4096;
constexpr std::size_t kRegionTables[2] = {192 * 1024, 256 * 1024}, kRegionTableSize = 65536;
// The length is given because this GUID has a zero byte in it, where a string built from the bare
// literal would end.
const std::string kBatGuid("\x66\x77\xC2\x2D\x23\xF6\x00\x42\x9D\x64\x11\x5E\x9B\xFD\x4A\x08", 16);
const std::string kMetadataGuid("\x06\xA2\x7C\x8B\x90\x47\x9A\x4B\xB8\xFE\x57\x5F\x05\x0F\x88\x6E",
                                16);
const std::string kFileParametersGuid(
    "\x37\x67\xA1\xCA\x36\xFA\x43\x4D\xB3\xB6\x33\xF0\xAA\x44\xE7\x6B", 16);

// Where the first region table places a region.
std::size_t RegionAt(std::string& image, const std::string& guid) {
  // The count stands at byte 8 of the table and the entries follow from byte 16, 32 bytes each:
  // the GUID first, the region's file offset at byte 16 of the entry. Entry 1 thus starts at byte
  // 48 of the table. The result is 0 when no entry matches, which callers can test for since the
  // file's start is no region.
  for (std::uint32_t i = 0; i < host::Get32(At(image, kRegionTables[0] + 8)); ++i) {
    std::size_t entry = kRegionTables[0] + 16 + 32 * i;
    if (image.compare(entry, 16, guid) == 0) return host::Get64(At(image, entry + 16));
  }
  return 0;
}

// Where an item of the metadata lies in the file.
std::size_t MetadataItemAt(std::string& image, const std::string& guid) {
  // Unlike a region's entry, an item's entry gives a 32-bit offset counted from the start of the
  // metadata region, so the region's own place is added. The count has 16 bits here and the
  // entries begin at byte 32.
  std::size_t region = RegionAt(image, kMetadataGuid);
  for (std::uint32_t i = 0; i < host::Get16(At(image, region + 10)); ++i) {
    std::size_t entry = region + 32 + 32 * i;
    if (image.compare(entry, 16, guid) == 0) return region + host::Get32(At(image, entry + 16));
  }
  return 0;
}

// The current header: of the two that pass their checksums, the later.
std::size_t CurrentHeader(std::string& image) {
  // 0 stands for no valid header yet; neither header lies at offset 0, so the two cannot be
  // confused.
  std::size_t current = 0;
  for (std::size_t at : kHeaders) {
    // The checksum covers the whole 4096 bytes with its own field taken as zero, so it is computed
    // over a copy in which that field is cleared and the image stays as it was. The signature is
    // compared first, which spares the sum for a block that is no header.
    bool valid = image.compare(at, 4, "head") == 0 && host::Get32(At(image, at + 4)) == [&] {
      std::string copy = image.substr(at, kHeaderSize);
      host::Set32(At(copy, 4), 0);
      return Crc32c(copy);
    }();
    // The 64-bit sequence number at byte 8 decides between two valid headers; on a tie the first
    // one stays.
    if (valid &&
        (current == 0 || host::Get64(At(image, at + 8)) > host::Get64(At(image, current + 8))))
      current = at;
  }
  return current;
}

// The empty second argument gives the layout no means to open files beside the image; the images
// of these tests need none.
std::unique_ptr<host::disks::Disk> OpenVhdx(std::shared_ptr<CountingImageFile> file) {
  return host::disks::VhdxLayout().Open(std::move(file), {});
}

TEST(VhdxImages, ReadByteForByteAsQemuImgReadsThem) {
  if (!HaveQemuImgAndMtools()) GTEST_SKIP() << "no qemu-img or mtools";
  TempTree tree;
  Fat16Volume volume(tree);
  for (const QemuKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    ExpectReadAsQemuImgReadsIt(tree, volume, kVhdx, MakeVhdx(tree, volume, kind));
  }
}

TEST(VhdxImages, AWriteIntoAHeldBlockLandsWhereQemuImgReadsItAndMarksTheDataChanged) {
  if (!HaveQemuImgAndMtools()) GTEST_SKIP() << "no qemu-img or mtools";
  TempTree tree;
  Fat16Volume volume(tree);
  for (const QemuKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    std::string image = MakeVhdx(tree, volume, kind);
    std::string before = ReadBytes(image);
    // Taken before the write, so that the header current afterwards can be compared with the one
    // it replaced.
    std::size_t header = CurrentHeader(before);
    ASSERT_NE(header, 0u);
    // A fatal failure inside the helper returns from the helper alone; the wrapper ends this test
    // too, before it compares headers of a write that did not happen.
    ASSERT_NO_FATAL_FAILURE(ExpectAHealLandsWhereQemuImgReadsIt(tree, volume, kVhdx, image));
    // The header that is now current says the data changed.
    std::string after = ReadBytes(image);
    std::size_t now = CurrentHeader(after);
    ASSERT_NE(now, 0u);
    // The update goes into the other header slot with a sequence number one higher, so the former
    // header is not the one overwritten to make it current. The 16 bytes at 32, the GUID of the
    // data's last change, must differ; the 32 bytes from 48, which begin with the log GUID, must
    // be carried over.
    EXPECT_NE(now, header);
    EXPECT_EQ(host::Get64(At(after, now + 8)), host::Get64(At(before, header + 8)) + 1);
    EXPECT_NE(after.substr(now + 32, 16), before.substr(header + 32, 16));
    EXPECT_EQ(after.substr(now + 48, 32), before.substr(header + 48, 32));
  }
}

TEST(VhdxImages, ABlockNotHeldReadsAsZerosAndIsNotWritten) {
  if (!HaveQemuImgAndMtools()) GTEST_SKIP() << "no qemu-img or mtools";
  TempTree tree;
  Fat16Volume volume(tree);
  ExpectBytesNotHeldAreNotWritten(kVhdx, MakeVhdx(tree, volume, kKinds[1]),
                                  "its sectors lie in a block that the VHDX image does not hold");
}

TEST(VhdxImages, AnImageWithAPendingLogIsReadButNotWritten) {
  if (!HaveQemuImgAndMtools()) GTEST_SKIP() << "no qemu-img or mtools";
  TempTree tree;
  Fat16Volume volume(tree);
  std::string bytes = ReadBytes(MakeVhdx(tree, volume, kKinds[0]));
  // Both headers get the log GUID, so the log is pending whichever of them is current. Each is
  // resealed, as a failed checksum would have the image refused before its log mattered.
  for (std::size_t at : kHeaders) {
    bytes[at + 48] = 0x5A;  // a log GUID: the log holds entries to replay
    ResealVhdx(bytes, at, kHeaderSize);
  }
  tree.File("logged.vhdx", bytes);
  auto file = OpenImageFile(tree / "logged.vhdx");
  std::unique_ptr<host::disks::Disk> disk = OpenVhdx(file);
  ASSERT_NE(disk, nullptr) << DosErrorText();
  EXPECT_TRUE(DiskBytes(*disk) == ReadBytes(volume.path));
  std::string why;
  // Owns must refuse with the reason before Write is tried. The count of writes and the comparison
  // of the whole file then show that the refused write touched neither the data nor a header.
  EXPECT_FALSE(disk->Owns(volume.playAt, 3, why));
  EXPECT_EQ(why,
            "the VHDX image holds a log not yet replayed, which the program that wrote it "
            "replays when it opens it again");
  EXPECT_FALSE(disk->Write(volume.playAt, "ABC", 3));
  EXPECT_EQ(file->writes, 0);
  EXPECT_TRUE(ReadBytes(tree / "logged.vhdx") == bytes);
}

TEST(VhdxImages, OneDamagedHeaderOrRegionTableIsPassedOverForTheOther) {
  if (!HaveQemuImgAndMtools()) GTEST_SKIP() << "no qemu-img or mtools";
  TempTree tree;
  Fat16Volume volume(tree);
  std::string good = ReadBytes(MakeVhdx(tree, volume, kKinds[0]));
  // One copy is damaged at a time, so the current header and the older one each get their turn,
  // and so do both region tables. The disk must read the same through whichever copy is left.
  for (std::size_t at : {kHeaders[0], kHeaders[1], kRegionTables[0], kRegionTables[1]}) {
    SCOPED_TRACE(at);
    std::string bytes = good;
    // One flipped bit with no resealing: the structure fails its checksum although its signature
    // still stands.
    bytes[at + 20] ^= 1;
    tree.File("one.vhdx", bytes);
    std::unique_ptr<host::disks::Disk> disk = OpenVhdx(OpenImageFile(tree / "one.vhdx"));
    ASSERT_NE(disk, nullptr) << DosErrorText();
    EXPECT_TRUE(DiskBytes(*disk) == ReadBytes(volume.path));
  }
}

TEST(VhdxImages, AHostileHeaderOrTableIsRefusedWithWhy) {
  if (!HaveQemuImgAndMtools()) GTEST_SKIP() << "no qemu-img or mtools";
  TempTree tree;
  Fat16Volume volume(tree);
  std::string good = ReadBytes(MakeVhdx(tree, volume, kKinds[1]));
  std::size_t bat = RegionAt(good, kBatGuid);
  std::size_t metadata = RegionAt(good, kMetadataGuid);
  std::size_t parameters = MetadataItemAt(good, kFileParametersGuid);
  ASSERT_NE(bat, 0u);
  ASSERT_NE(metadata, 0u);
  ASSERT_NE(parameters, 0u);
  // The low three bits of a block table entry are its state. The cases below alter this entry and
  // rely on its describing a block in the file: setting the lowest bit turns state 6 into 7 and
  // keeps the place.
  ASSERT_EQ(host::Get64(At(good, bat)) & 7, 6u);  // the first block is held
  // Packs an entry as the table holds it, the place in MiB above bit 20 and the state in the low
  // bits: batEntry(3, 6) is 0x300006, a held block at 3 MiB. A place of 1 << 20 MiB is 1 TiB, past
  // the end of the file.
  auto batEntry = [](std::uint64_t mib, unsigned state) { return mib << 20 | state; };
  // Each case changes one thing in an otherwise good image. Block table entries and metadata items
  // are altered without resealing, the region tables with it. Entries are 8 bytes, so bat + 8 is
  // the second block's.
  struct Hostile {
    const char* name;
    std::function<void(std::string&)> change;
    int error;
    const char* why;
  } cases[] = {
      {"both headers fail their sums",
       [](std::string& b) { b[kHeaders[0] + 20] ^= 1, b[kHeaders[1] + 20] ^= 1; }, ErrorDamaged,
       "neither header"},
      {"both region tables fail their sums",
       [](std::string& b) { b[kRegionTables[0] + 20] ^= 1, b[kRegionTables[1] + 20] ^= 1; },
       ErrorDamaged, "neither region table"},
      {"a block off the file",
       [&](std::string& b) { host::Set64(At(b, bat), batEntry(1 << 20, 6)); }, ErrorDamaged,
       "points off the file"},
      {"a block over the block table",
       [&](std::string& b) { host::Set64(At(b, bat), batEntry(bat >> 20, 6)); }, ErrorDamaged,
       "over the image's own tables"},
      {"a block over the metadata",
       [&](std::string& b) { host::Set64(At(b, bat), batEntry(metadata >> 20, 6)); }, ErrorDamaged,
       "over the image's own tables"},
      {"a block over the headers", [&](std::string& b) { host::Set64(At(b, bat), batEntry(0, 6)); },
       ErrorDamaged, "over the image's own tables"},
      {"two blocks at one place",
       [&](std::string& b) { host::Set64(At(b, bat + 8), host::Get64(At(b, bat))); }, ErrorDamaged,
       "one place to two blocks"},
      {"a block partly in a parent",
       [&](std::string& b) { host::Set64(At(b, bat), host::Get64(At(b, bat)) | 7); }, ErrorDamaged,
       "partly in a parent"},
      {"a region off the file",
       [&](std::string& b) {
         // Both region tables are altered, or the reader would go on with the good one. The two
         // entries at bytes 16 and 48 are searched for the block table's, since their order is not
         // taken for granted.
         for (std::size_t at : kRegionTables) {
           for (std::size_t e = at + 16; e < at + 16 + 64; e += 32) {
             if (b.compare(e, 16, kBatGuid) == 0)
               host::Set64(At(b, e + 16), std::uint64_t{1} << 40);
           }
           // With the sum made right again the table passes its checksum, so the refusal must come
           // from the offset itself.
           ResealVhdx(b, at, kRegionTableSize);
         }
       },
       ErrorDamaged, "region of the VHDX image lies off the file"},
      {"a differencing image", [&](std::string& b) { b[parameters + 4] |= 2; }, ErrorNotAllowed,
       "differencing VHDX"},
      {"a block size of no power of two",
       [&](std::string& b) { host::Set32(At(b, parameters), 3 << 20); }, ErrorDamaged,
       "impossible size"},
  };
  for (const Hostile& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    // A fresh copy for each case keeps one change from being the cause of the next refusal.
    std::string bytes = good;
    hostile.change(bytes);
    tree.File("hostile.vhdx", bytes);
    ExpectRefused(kVhdx.layout, tree / "hostile.vhdx", hostile.error, hostile.why);
  }
}

}  // namespace

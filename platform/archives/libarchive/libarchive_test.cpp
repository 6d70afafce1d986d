// The formats read through libarchive, through their interface: archives
// made by Debian's 7z, gcab, tar and bsdtar (and RAR archives written here
// from the format's description, proved by bsdtar and 7z) listed and
// unpacked as the tools extract them; remedies refused with the reason;
// encrypted members, the unpack limit and damaged archives each refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/archives/libarchive/libarchive_format.h"
#include "platform/archives/libarchive/seven_zip_coders.h"
#include "platform/archives/tar/tar_format.h"
#include "platform/base/seam.h"
#include "platform/dos.h"
#include "platform/drive/temporary_file.h"
#include "testing/archive_bytes.h"
#include "testing/rar_maker.h"
#include "testing/sample.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;
using host::archives::Format;
using host::archives::Member;

bool HaveTools() {
  return std::system("command -v 7z gcab tar bsdtar gzip bzip2 xz >/dev/null 2>&1") == 0;
}

void Tool(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

const Format* const All[] = {&host::archives::SevenZipFormat(), &host::archives::RarFormat(),
                             &host::archives::CabFormat(),      &host::archives::CpioFormat(),
                             &host::archives::GzipTarFormat(),  &host::archives::Bzip2TarFormat(),
                             &host::archives::XzTarFormat(),    &host::archives::TarFormat()};

// A program that packs well, so that every method really works on it.
std::string Original() {
  std::string program;
  for (int i = 0; program.size() < 9000; ++i)
    program += "MOV AX," + std::to_string(i % 37) + "\r\n";
  return program;
}

struct Files {
  std::string readme = std::string(3000, 'r') + "\n";
  std::string infected = InfectedCopy(Original());
  std::string tail = ProgramBytes(1300, 5);
};

void Write(const TempTree& tree, const Files& files) {
  tree.File("in/README.TXT", files.readme);
  tree.File("in/PLAY.COM", files.infected);
  tree.File("in/TAIL.DAT", files.tail);
}

// Every member by name, unpacked in the order given.
std::map<std::string, std::string> UnpackIn(host::archives::Archive& archive, StringBytes& bytes,
                                            const std::vector<std::size_t>& order) {
  std::map<std::string, std::string> out;
  for (std::size_t index : order) {
    std::string data;
    std::uint64_t budget = 1u << 30;
    bool unpacked = archive.Unpack(bytes, index, budget, [&data](const char* p, std::size_t n) {
      data.append(p, n);
      return true;
    });
    out[archive.Members()[index].name] =
        unpacked ? data : "(failed: " + std::string(DosErrorText()) + ")";
  }
  return out;
}

TEST(Libarchive, ArchivesOfEachToolAreListedAndUnpackedAsTheToolMadeThem) {
  if (!HaveTools()) GTEST_SKIP() << "no archivers";
  struct Case {
    const char* made;  // in the folder of the files, into ../A
    const Format& format;
    const char* cannot;
  } cases[] = {
      {"7z a -bd ../A.X README.TXT PLAY.COM TAIL.DAT", host::archives::SevenZipFormat(), "7z"},
      {"7z a -bd -m0=PPMd ../A.X README.TXT PLAY.COM TAIL.DAT", host::archives::SevenZipFormat(),
       "7z"},
      {"7z a -bd -m0=BZip2 ../A.X README.TXT PLAY.COM TAIL.DAT", host::archives::SevenZipFormat(),
       "7z"},
      {"gcab -c ../A.X README.TXT PLAY.COM TAIL.DAT", host::archives::CabFormat(), "CAB"},
      {"gcab -cz ../A.X README.TXT PLAY.COM TAIL.DAT", host::archives::CabFormat(), "CAB"},
      {"bsdtar --format=cpio -cf ../A.X README.TXT PLAY.COM TAIL.DAT", host::archives::CpioFormat(),
       "cpio"},
      {"bsdtar --format=newc -cf ../A.X README.TXT PLAY.COM TAIL.DAT", host::archives::CpioFormat(),
       "cpio"},
      {"tar -czf ../A.X README.TXT PLAY.COM TAIL.DAT", host::archives::GzipTarFormat(), "gzip"},
      {"tar -cjf ../A.X README.TXT PLAY.COM TAIL.DAT", host::archives::Bzip2TarFormat(), "bzip2"},
      {"tar -cJf ../A.X README.TXT PLAY.COM TAIL.DAT", host::archives::XzTarFormat(), "xz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made);
    TempTree tree;
    Files files;
    Write(tree, files);
    Tool("cd " + tree / "in" + " && " + c.made);
    StringBytes bytes(ReadBytes(tree / "A.X"));
    for (const Format* format : All)
      EXPECT_EQ(format->Recognise(bytes, "A.X"), format == &c.format) << format->name;
    auto archive = c.format.Make();
    ASSERT_TRUE(archive->Read(bytes)) << DosErrorText();
    ASSERT_EQ(archive->Members().size(), 3u);
    std::map<std::string, std::string> expected = {
        {"README.TXT", files.readme}, {"PLAY.COM", files.infected}, {"TAIL.DAT", files.tail}};
    for (const Member& m : archive->Members()) {
      ASSERT_TRUE(expected.count(m.name)) << m.name;
      EXPECT_EQ(m.size, expected[m.name].size()) << m.name;
      EXPECT_EQ(m.cannotUnpack, "") << m.name;
    }
    // In their order, then backwards, which starts each pass anew.
    EXPECT_TRUE(UnpackIn(*archive, bytes, {0, 1, 2}) == expected);
    EXPECT_TRUE(UnpackIn(*archive, bytes, {2, 1, 0}) == expected);

    // No remedy is written; the reason names the format.
    std::string why = archive->CannotRewrite();
    EXPECT_NE(why.find(std::string("klaricom cannot write ")), std::string::npos) << why;
    EXPECT_NE(why.find(c.cannot), std::string::npos) << why;
    auto out = host::TemporaryFile::Make();
    EXPECT_FALSE(archive->Rewrite(bytes, host::archives::Change{1, "PLAY.VIR", {}}, *out));
    EXPECT_EQ(out->Length(), 0);
  }
}

// Hard links show the data of their group as the tool extracts them (a
// TAR keeps it with the first, a newc cpio with the last, an old cpio with
// each); a symbolic link, and the copies of a name a later one replaces,
// are no files.
TEST(Libarchive, LinksShowTheDataTheirToolExtractsForThemAndSymbolicLinksAreNoFiles) {
  if (!HaveTools() || std::system("command -v cpio >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no archivers or cpio";
  struct Case {
    const char* made;  // in the folder of the files, into ../A
    const Format& format;
  } cases[] = {
      {"ls GAME.COM LINK.COM SYM.COM OTHER.COM | cpio -o -H newc -F ../A",
       host::archives::CpioFormat()},
      {"ls GAME.COM LINK.COM SYM.COM OTHER.COM | cpio -o -H odc -F ../A",
       host::archives::CpioFormat()},
      {"bsdtar --format=newc -cf ../A GAME.COM LINK.COM SYM.COM OTHER.COM",
       host::archives::CpioFormat()},
      {"tar -czf ../A GAME.COM LINK.COM SYM.COM OTHER.COM", host::archives::GzipTarFormat()},
      {"tar -cJf ../A GAME.COM LINK.COM SYM.COM OTHER.COM", host::archives::XzTarFormat()},
      {"bsdtar -cjf ../A GAME.COM LINK.COM SYM.COM OTHER.COM", host::archives::Bzip2TarFormat()},
      // OTHER.COM again, newer, appended: tar extracts the last copy.
      {"tar -cf ../A.TAR GAME.COM LINK.COM SYM.COM OTHER.COM && cp GAME.COM OTHER.COM && "
       "tar -rf ../A.TAR OTHER.COM && gzip -S .X ../A.TAR && mv ../A.TAR.X ../A",
       host::archives::GzipTarFormat()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made);
    TempTree tree;
    const std::string infected = InfectedCopy(Original()), other = ProgramBytes(4000, 6);
    tree.File("in/GAME.COM", infected);
    tree.File("in/OTHER.COM", other);
    ASSERT_EQ(::link((tree / "in/GAME.COM").c_str(), (tree / "in/LINK.COM").c_str()), 0);
    ASSERT_EQ(::symlink("GAME.COM", (tree / "in/SYM.COM").c_str()), 0);
    Tool("cd " + tree / "in" + " && " + c.made);
    std::string x = tree / "x";
    Tool("mkdir " + x + " && bsdtar -xf " + tree / "A" + " -C " + x);
    StringBytes bytes(ReadBytes(tree / "A"));
    auto archive = c.format.Make();
    ASSERT_TRUE(archive->Read(bytes)) << DosErrorText();
    // Each file as the tool extracted it, and only those.
    std::map<std::string, std::string> shown;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < archive->Members().size(); ++i) {
      const Member& m = archive->Members()[i];
      if (!m.listed) continue;
      EXPECT_EQ(shown.count(m.name), 0u) << m.name;
      shown[m.name] = ReadBytes(x + "/" + m.name);
      EXPECT_EQ(m.size, shown[m.name].size()) << m.name;
      order.push_back(i);
    }
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown.count("SYM.COM"), 0u);
    EXPECT_TRUE(shown["GAME.COM"] == infected && shown["LINK.COM"] == infected);
    EXPECT_TRUE(UnpackIn(*archive, bytes, order) == shown);
    std::reverse(order.begin(), order.end());
    EXPECT_TRUE(UnpackIn(*archive, bytes, order) == shown);
  }
}

TEST(Libarchive, RarArchivesOfBothGenerationsAreRead) {
  if (!HaveTools()) GTEST_SKIP() << "no archivers";
  std::string infected = InfectedCopy(Original());
  for (bool five : {false, true}) {
    SCOPED_TRACE(five ? "RAR 5" : "RAR 4");
    std::string rar = five ? Rar5("GAMES\\PLAY.COM", infected) : Rar4("GAMES\\PLAY.COM", infected);
    // The readers of the format take it for what it is.
    TempTree tree;
    tree.File("A.RAR", rar);
    Tool("bsdtar -tf " + tree / "A.RAR");
    Tool("cd " + tree.Path() + " && bsdtar -xf A.RAR && 7z t A.RAR");
    StringBytes bytes(rar);
    for (const Format* format : All)
      EXPECT_EQ(format->Recognise(bytes, "A.RAR"), format == &host::archives::RarFormat())
          << format->name;
    auto archive = host::archives::RarFormat().Make();
    ASSERT_TRUE(archive->Read(bytes)) << DosErrorText();
    ASSERT_EQ(archive->Members().size(), 1u);
    std::string name = archive->Members()[0].name;
    EXPECT_TRUE(name == "GAMES\\PLAY.COM" || name == "GAMES/PLAY.COM") << name;
    EXPECT_TRUE(UnpackIn(*archive, bytes, {0})[name] == infected);
    EXPECT_EQ(archive->CannotRewrite(), "klaricom cannot write RAR archives");
  }
}

TEST(Libarchive, EncryptedMembersAndTheUnpackLimitAreRefusedWithWhy) {
  if (!HaveTools()) GTEST_SKIP() << "no archivers";
  TempTree tree;
  Files files;
  Write(tree, files);
  tree.File("in/BIG.DAT", ProgramBytes(3 << 20, 9));
  Tool("cd " + tree / "in" + " && 7z a -bd -pSECRET ../E.7Z PLAY.COM");
  Tool("cd " + tree / "in" + " && 7z a -bd ../S.7Z BIG.DAT PLAY.COM");

  StringBytes encrypted(ReadBytes(tree / "E.7Z"));
  auto archive = host::archives::SevenZipFormat().Make();
  ASSERT_TRUE(archive->Read(encrypted)) << DosErrorText();
  ASSERT_EQ(archive->Members().size(), 1u);
  EXPECT_EQ(archive->Members()[0].cannotUnpack, "is encrypted");
  std::uint64_t budget = 1u << 30;
  EXPECT_FALSE(
      archive->Unpack(encrypted, 0, budget, [](const char*, std::size_t) { return true; }));
  EXPECT_EQ(DosError(), ErrorCannotRead);
  EXPECT_STREQ(DosErrorVerdict(), "encrypted");

  // The program lies behind 3 MiB of the same solid block: within a limit of
  // 2 MiB it cannot be reached, and the budget says so.
  StringBytes solid(ReadBytes(tree / "S.7Z"));
  archive = host::archives::SevenZipFormat().Make();
  ASSERT_TRUE(archive->Read(solid)) << DosErrorText();
  ASSERT_EQ(archive->Members().size(), 2u);
  ASSERT_EQ(archive->Members()[1].name, "PLAY.COM");
  budget = 2u << 20;
  EXPECT_FALSE(archive->Unpack(solid, 1, budget, [](const char*, std::size_t) { return true; }));
  EXPECT_EQ(DosError(), ErrorDamaged);
  EXPECT_NE(std::string(DosErrorText()).find("--unpack-limit"), std::string::npos)
      << DosErrorText();
  EXPECT_TRUE(UnpackIn(*archive, solid, {1})["PLAY.COM"] == files.infected);
}

// Bytes whose reads fail past a point, as a file on a failing disk.
class FailingBytes : public StringBytes {
 public:
  FailingBytes(std::string bytes, std::uint64_t from)
      : StringBytes(std::move(bytes)), from_(from) {}
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override {
    if (position + count > from_) {
      host::SetError(ErrorSystem, "the disk failed");
      return false;
    }
    return StringBytes::ReadAt(position, into, count);
  }

 private:
  std::uint64_t from_;
};

TEST(Libarchive, DamagedArchivesAreRefusedAndNeverReadPastTheirEnd) {
  if (!HaveTools()) GTEST_SKIP() << "no archivers";
  TempTree tree;
  Files files;
  Write(tree, files);
  Tool("cd " + tree / "in" + " && 7z a -bd ../A.7Z README.TXT PLAY.COM TAIL.DAT");
  Tool("cd " + tree / "in" + " && bsdtar --format=cpio -cf ../A.CPIO PLAY.COM TAIL.DAT");
  std::string seven = ReadBytes(tree / "A.7Z");
  std::string cpio = ReadBytes(tree / "A.CPIO");
  // The cpio member's size field (octal, at 65) made 4 GiB.
  std::string huge = cpio;
  huge.replace(65, 11, "40000000000");
  struct Case {
    const char* what;
    const Format& format;
    std::string bytes;
    std::uint64_t failFrom;
  } cases[] = {
      {"a 7z cut short", host::archives::SevenZipFormat(), seven.substr(0, seven.size() / 2),
       UINT64_MAX},
      {"a 7z whose headers are damaged", host::archives::SevenZipFormat(),
       seven.substr(0, seven.size() - 40) + std::string(40, 'x'), UINT64_MAX},
      {"a cpio member that claims 4 GiB", host::archives::CpioFormat(), huge, UINT64_MAX},
      {"a 7z on a disk that fails", host::archives::SevenZipFormat(), seven, seven.size() / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingBytes bytes(c.bytes, c.failFrom);
    auto archive = c.format.Make();
    bool listed = archive->Read(bytes);
    bool unpacked = listed;
    for (std::size_t i = 0; listed && i < archive->Members().size(); ++i) {
      std::uint64_t budget = 1u << 30;
      unpacked = unpacked &&
                 archive->Unpack(bytes, i, budget, [](const char*, std::size_t) { return true; });
    }
    EXPECT_FALSE(unpacked);
    EXPECT_TRUE(DosError() == ErrorDamaged || DosError() == ErrorSystem) << DosErrorText();
    EXPECT_NE(std::string(DosErrorText()), "");
  }
}

// A cpio header's name length, or a link's target length, beyond what the
// archive holds is refused before libarchive sets aside room for it; the
// archives cpio and bsdtar made, untouched, read as they list.
TEST(Libarchive, ACpioHeaderThatGivesMoreThanTheArchiveHoldsIsRefusedBeforeLibarchiveReadsIt) {
  if (!HaveTools() || std::system("command -v cpio >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no archivers";
  TempTree tree;
  Files files;
  Write(tree, files);
  Tool("cd " + tree / "in" +
       " && ln -s PLAY.COM LINK && printf 'LINK\\nPLAY.COM\\n' | cpio -o -H newc "
       "-F ../NEWC.CPIO && printf 'LINK\\nPLAY.COM\\n' | cpio -o -H odc -F ../ODC.CPIO");
  std::string newc = ReadBytes(tree / "NEWC.CPIO"), odc = ReadBytes(tree / "ODC.CPIO");
  // The first header is the link's: new ASCII's fields are 8 hex digits
  // (its data length at 54, its name length at 94), portable ASCII's octal
  // (11 digits of data length at 65, 6 of name length at 59).
  auto with = [](std::string bytes, std::size_t at, const char* field) {
    return bytes.replace(at, std::strlen(field), field);
  };
  const std::string junk = "\x1a no header here";
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;  // null where it reads
  } cases[] = {
      {"new ASCII as cpio wrote it", newc, nullptr},
      {"portable ASCII as cpio wrote it", odc, nullptr},
      {"a new ASCII name of 2 GiB", with(newc, 94, "7fffffff"), "a name longer"},
      {"a new ASCII name whose digits stop early", with(newc, 94, "9fffffzz"), "a name longer"},
      {"a new ASCII link target of 2 GiB", with(newc, 54, "7fffffff"), "a link's target longer"},
      {"a portable ASCII name of 256 KiB", with(odc, 59, "777777"), "a name longer"},
      {"a portable ASCII link target of 8 GiB", with(odc, 65, "77777777777"),
       "a link's target longer"},
      // libarchive passes over bytes that are no header to the next mark:
      // the link's header and its 8 bytes of data take 124 bytes.
      {"a new ASCII name of 2 GiB after bytes that are no header",
       with(newc.substr(0, 124) + junk + newc.substr(124), 124 + junk.size() + 94, "7fffffff"),
       "a name longer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingBytes bytes(c.bytes, UINT64_MAX);
    auto archive = host::archives::CpioFormat().Make();
    bool listed = archive->Read(bytes);
    if (c.why == nullptr) {
      EXPECT_TRUE(listed) << DosErrorText();
      bool play = false;
      for (const Member& member : archive->Members()) play = play || member.name == "PLAY.COM";
      EXPECT_TRUE(play);
      continue;
    }
    EXPECT_FALSE(listed);
    EXPECT_EQ(DosError(), ErrorDamaged);
    EXPECT_NE(std::string(DosErrorText()).find(c.why), std::string::npos) << DosErrorText();
  }
}

// A 7z whose coder at marker (its flags, method and properties' length)
// declares value in the four bytes after the properties' first: the header
// found by the start header, the bytes patched, both CRCs made right again.
std::string WithCoderMemory(std::string seven, const std::string& marker, std::uint32_t value) {
  auto le = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(seven[at + i]);
    return v;
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) seven[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::size_t header = 32 + le(12, 8), size = le(20, 8);
  std::size_t at = seven.find(marker, header);
  if (at == std::string::npos || at >= header + size) return std::string();
  put32(at + marker.size() + 1, value);
  put32(28, Crc32(seven.substr(header, size)));
  put32(8, Crc32(seven.substr(12, 20)));
  return seven;
}

TEST(Libarchive, A7zWhoseCodersAskForMoreMemoryThanTheBoundIsRefused) {
  if (!HaveTools()) GTEST_SKIP() << "no archivers";
  TempTree tree;
  Files files;
  Write(tree, files);
  const std::string lzma("\x23\x03\x01\x01\x05", 5), ppmd("\x23\x03\x04\x01\x05", 5);
  struct Case {
    const char* made;    // in the folder of the files, into ../A.7Z
    std::string marker;  // the coder patched: of the files, or (packed) of the header
  } cases[] = {
      {"7z a -bd -m0=LZMA -mhc=off ../A.7Z PLAY.COM TAIL.DAT", lzma},
      {"7z a -bd -m0=PPMd -mhc=off ../A.7Z PLAY.COM TAIL.DAT", ppmd},
      {"7z a -bd -m0=PPMd ../A.7Z PLAY.COM TAIL.DAT", lzma},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made);
    Tool("rm -f " + tree / "A.7Z" + " && cd " + tree / "in" + " && " + c.made);
    std::string made = ReadBytes(tree / "A.7Z");
    for (std::uint32_t memory : {64u << 20, (64u << 20) + 1, 1u << 30}) {
      SCOPED_TRACE(memory);
      std::string patched = WithCoderMemory(made, c.marker, memory);
      ASSERT_NE(patched, "");
      // The tool still reads it: only the memory asked for changed.
      tree.File("P.7Z", patched);
      Tool("7z t " + tree / "P.7Z");
      StringBytes bytes(patched);
      ASSERT_TRUE(host::archives::SevenZipFormat().Recognise(bytes, "P.7Z"));
      auto archive = host::archives::SevenZipFormat().Make();
      bool read = archive->Read(bytes);
      if (memory <= (64u << 20)) {
        ASSERT_TRUE(read) << DosErrorText();
        EXPECT_TRUE(UnpackIn(*archive, bytes, {0})["PLAY.COM"] == files.infected);
        continue;
      }
      EXPECT_FALSE(read);
      EXPECT_EQ(DosError(), ErrorCannotRead);
      EXPECT_NE(std::string(DosErrorText()).find("more memory"), std::string::npos)
          << DosErrorText();
    }
  }
}

// Bytes that count their reads.
class CountedBytes : public StringBytes {
 public:
  using StringBytes::StringBytes;
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override {
    ++reads;
    return StringBytes::ReadAt(position, into, count);
  }
  int reads = 0;
};

// A solid 7z and a compressed TAR are each one stream. The members a pass
// unpacks on its way to a later one are kept for the walk, which asks for
// them in its own order, and served without reading the archive again; and
// whatever is unpacked again in the same visit (a member asked for twice)
// is counted once: the visit's budget is its members' sizes, no more.
TEST(Libarchive, ASolidStreamIsUnpackedOnceAndCountedOnceInAVisit) {
  if (!HaveTools()) GTEST_SKIP() << "no archivers";
  TempTree tree;
  tree.File("in/A/ONE.DAT", ProgramBytes(1u << 20, 91));
  tree.File("in/B/TWO.COM", ProgramBytes(700000, 92));
  tree.File("in/LAST.COM", ProgramBytes(5000, 93));
  Tool("cd " + tree / "in" + " && 7z a -bd -ms=on ../S.7Z A/ONE.DAT B/TWO.COM LAST.COM");
  Tool("cd " + tree / "in" + " && tar czf ../S.TGZ A/ONE.DAT B/TWO.COM LAST.COM");
  struct Case {
    const char* name;
    const Format& format;
  } cases[] = {{"S.7Z", host::archives::SevenZipFormat()},
               {"S.TGZ", host::archives::GzipTarFormat()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountedBytes bytes(ReadBytes(tree / c.name));
    auto archive = c.format.Make();
    const std::uint64_t all = 1u << 30;
    std::uint64_t budget = all;
    ASSERT_TRUE(archive->ReadWithin(bytes, budget)) << DosErrorText();
    std::map<std::string, std::size_t> index;
    std::uint64_t sizes = 0;
    for (std::size_t k = 0; k < archive->Members().size(); ++k) {
      index[archive->Members()[k].name] = k;
      sizes += archive->Members()[k].size;
    }
    ASSERT_EQ(index.count("LAST.COM"), 1u);
    auto unpack = [&](const std::string& name) {
      std::string data;
      EXPECT_TRUE(archive->Unpack(bytes, index.at(name), budget,
                                  [&data](const char* p, std::size_t n) {
                                    data.append(p, n);
                                    return true;
                                  }))
          << DosErrorText();
      return data;
    };
    EXPECT_TRUE(unpack("LAST.COM") == ReadBytes(tree / "in/LAST.COM"));
    EXPECT_EQ(archive->UnpackCost(index.at("A/ONE.DAT")), 0u);
    int readsBefore = bytes.reads;
    EXPECT_TRUE(unpack("B/TWO.COM") == ReadBytes(tree / "in/B/TWO.COM"));
    EXPECT_TRUE(unpack("A/ONE.DAT") == ReadBytes(tree / "in/A/ONE.DAT"));
    EXPECT_EQ(bytes.reads, readsBefore) << "the kept members were read again";
    // Asked for again, it is unpacked again, and counts nothing more.
    EXPECT_TRUE(unpack("A/ONE.DAT") == ReadBytes(tree / "in/A/ONE.DAT"));
    EXPECT_GT(bytes.reads, readsBefore);
    EXPECT_EQ(budget, all - sizes);
  }
}

// A pass of libarchive is bounded in time, as the clock says (the tests'
// seam puts it forward): a few seconds for a small archive; and a gzip's
// first TAR header is looked for in the first MiB of its file alone, as
// that is asked of every file that might be one.
TEST(Libarchive, APassIsBoundedInTimeAndARecogniserInWhatItReads) {
  if (!HaveTools()) GTEST_SKIP() << "no archivers";
  TempTree tree;
  Files files;
  Write(tree, files);
  Tool("cd " + tree / "in" + " && 7z a -bd ../A.7Z README.TXT PLAY.COM");
  StringBytes seven(ReadBytes(tree / "A.7Z"));
  for (int ahead : {9, 11}) {
    SCOPED_TRACE(ahead);
    SetFaultHook(
        [ahead](const char* call) { return std::strcmp(call, "archive clock") == 0 ? ahead : 0; });
    auto archive = host::archives::SevenZipFormat().Make();
    bool read = archive->Read(seven);
    SetFaultHook(nullptr);
    if (ahead < 10) {
      EXPECT_TRUE(read) << DosErrorText();
    } else {
      EXPECT_FALSE(read);
      EXPECT_NE(std::string(DosErrorText()).find("it takes too long to read"), std::string::npos)
          << DosErrorText();
    }
  }
  // A gzip stream (RFC 1952) of a TAR that tar made, with a comment of
  // commentLength bytes in its header.
  Tool("cd " + tree / "in" + " && tar cf ../A.TAR PLAY.COM");
  const std::string tar = ReadBytes(tree / "A.TAR");
  auto gzipped = [&tar](std::size_t commentLength) {
    std::string out("\x1F\x8B\x08\x10\x00\x00\x00\x00\x00\x03", 10);
    out += std::string(commentLength, 'c') + std::string(1, '\0');
    out += Deflated(tar);
    std::uint32_t crc = Crc32(tar), size = static_cast<std::uint32_t>(tar.size());
    for (std::uint32_t value : {crc, size})
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(value >> (8 * k)));
    return out;
  };
  for (std::size_t comment : {std::size_t{100}, std::size_t{2} << 20}) {
    SCOPED_TRACE(comment);
    std::string bytes = gzipped(comment);
    tree.File("A.TGZ", bytes);
    Tool("tar -tzf " + tree / "A.TGZ");
    StringBytes gzip(bytes);
    EXPECT_EQ(host::archives::GzipTarFormat().Recognise(gzip, "A.TGZ"), comment < (1u << 20));
  }
}

// A pass may read its archive eight times over and 64 MiB more (libarchive
// reads a 7z's headers from its end, then its start), and no more: the
// seam adds to what the pass counts as read, once, where no real archive
// makes libarchive read that much.
TEST(Libarchive, APassReadsItsArchiveEightTimesOverAnd64MiBMoreAtMost) {
  if (!HaveTools()) GTEST_SKIP() << "no archivers";
  TempTree tree;
  Files files;
  Write(tree, files);
  // Stored, and most of it one member, so that the pass reads the file
  // about once.
  tree.File("in/FILL.BIN", ProgramBytes(1u << 20, 17));
  Tool("cd " + tree / "in" + " && 7z a -bd -mx0 ../A.7Z README.TXT PLAY.COM FILL.BIN");
  StringBytes seven(ReadBytes(tree / "A.7Z"));
  const std::uint64_t size = seven.Size(), mib = 1u << 20;
  const struct {
    std::uint64_t added;
    bool read;
  } cases[] = {
      {0, true}, {64 * mib, true}, {size * 6 + 64 * mib, true}, {size * 8 + 64 * mib + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.added);
    bool added = false;
    SetFaultHook([&](const char* call) {
      if (std::strcmp(call, "archive read") != 0 || added) return 0;
      added = true;
      return static_cast<int>(c.added);
    });
    auto archive = host::archives::SevenZipFormat().Make();
    bool read = archive->Read(seven);
    std::uint64_t budget = 1u << 30;
    bool unpacked =
        read && archive->Unpack(seven, 1, budget, [](const char*, std::size_t) { return true; });
    SetFaultHook(nullptr);
    EXPECT_EQ(read && unpacked, c.read) << DosErrorText();
    if (!c.read) {
      EXPECT_NE(std::string(DosErrorText()).find("it is read over and over"), std::string::npos)
          << DosErrorText();
    }
  }
}

// A 7z archive around next, the header its start header points to, with
// packed placed before it; each CRC right.
std::string SevenZipAround(const std::string& packed, const std::string& next,
                           std::uint64_t declaredSize = 0) {
  auto le = [](std::uint64_t value, int width) {
    std::string out;
    for (int k = 0; k < width; ++k) out.push_back(static_cast<char>(value >> (8 * k)));
    return out;
  };
  std::string start = le(packed.size(), 8) + le(declaredSize != 0 ? declaredSize : next.size(), 8) +
                      le(Crc32(next), 4);
  return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + le(Crc32(start), 4) + start + packed + next;
}

// A header stored (copied) at packAt of the packed streams, as an encoded
// header describes it: its one packed stream, its folder of one coder
// (Copy) and the size it unpacks to. Sizes below 128, one byte each.
std::string EncodedHeaderAt(std::size_t packAt, std::size_t size, std::size_t unpacks) {
  std::string h = "\x17\x06";
  h += static_cast<char>(packAt);
  h += std::string("\x01\x09", 2) + static_cast<char>(size) +
       std::string("\x00\x07\x0B\x01\x00\x01\x01\x00\x0C", 9);
  if (unpacks < 0x80) {
    h += static_cast<char>(unpacks);
  } else {
    // Four bytes follow a first byte of four leading ones.
    h += std::string("\xF0", 1);
    for (int k = 0; k < 4; ++k) h += static_cast<char>(unpacks >> (8 * k));
  }
  return h + std::string("\x00\x00", 2);
}

// What a 7z's headers declare is held to what klaricom gives one archive
// before libarchive reads them and sets aside room for it: the header's
// size, its nesting, the files it declares. Made by 7z where 7z makes it,
// else written here from the format's description (7z reads a header
// packed once, as it writes it, and refuses deeper ones itself).
TEST(SevenZipHeaders, WhatTheyDeclareIsBoundedBeforeLibarchiveReadsThem) {
  if (!HaveTools()) GTEST_SKIP() << "needs 7z";
  TempTree tree;
  tree.File("in/PLAY.COM", ProgramBytes(3000, 5));
  tree.File("in/EMPTY.DAT", "");
  Tool("cd " + tree / "in" + " && 7z a -bd -mhc=off ../A.7Z PLAY.COM EMPTY.DAT");
  std::string made = ReadBytes(tree / "A.7Z");
  // Its header, stored: its files' record follows the end of the streams'
  // record, and counts 2.
  std::size_t headerAt = 32;
  for (int k = 0; k < 8; ++k)
    headerAt += static_cast<std::size_t>(static_cast<unsigned char>(made[12 + k])) << (8 * k);
  std::string header = made.substr(headerAt);
  std::size_t files = header.rfind(std::string("\x00\x05\x02", 3));
  ASSERT_NE(files, std::string::npos);
  std::string manyFiles = header;
  manyFiles.replace(files + 2, 1, std::string("\xD0\x00\x00", 3));  // 2^20 files
  std::string packed = made.substr(32, headerAt - 32);
  // Empty files alone, with no names: 8,000 of them in 1,000 bytes of bits.
  std::string noNames = std::string("\x01\x05\xDF\x40\x0E\xC3\xE8", 7) + std::string(1000, '\xFF') +
                        std::string("\x00\x00", 2);
  // An empty archive's header, and the same packed (stored) in a chain of
  // encoded headers, each the packed stream of the one before.
  const std::string empty("\x01\x00", 2);
  auto nested = [&](int levels) {
    std::string area = empty, next = empty;
    std::size_t at = 0;
    for (int k = 0; k < levels; ++k) {
      std::string outer = EncodedHeaderAt(at, next.size(), next.size());
      at = area.size();
      if (k + 1 < levels) area += outer;
      next = outer;
    }
    return SevenZipAround(area, next);
  };
  struct Case {
    const char* title;
    std::string archive;
    const char* said;  // or null where it is read
    bool sevenZipReads;
  } cases[] = {
      {"as 7z made it", made, nullptr, true},
      {"its files' record counting 2^20 files", SevenZipAround(packed, manyFiles),
       "its header declares more members than it can hold", false},
      {"8,000 empty files with no names", SevenZipAround("", noNames),
       "its header declares more members than it can hold", false},
      {"a header of 64 MiB and 1 byte", SevenZipAround("", empty, (64u << 20) + 1),
       "its header is larger than any 7-Zip writes", false},
      {"a header packed once", nested(1), nullptr, true},
      {"a header packed four times over", nested(4), nullptr, false},
      {"a header packed five times over", nested(5), "its header does not read", false},
      {"a packed header that unpacks to 64 MiB and 1 byte",
       SevenZipAround(empty, EncodedHeaderAt(0, 2, (64u << 20) + 1)),
       "its packed header does not read", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    tree.File("P.7Z", c.archive);
    if (c.sevenZipReads) Tool("7z l " + tree / "P.7Z");
    StringBytes bytes(c.archive);
    bool within = host::archives::SevenZipCodersWithinBound(bytes);
    if (c.said == nullptr) {
      EXPECT_TRUE(within) << DosErrorText();
      continue;
    }
    EXPECT_FALSE(within);
    EXPECT_NE(std::string(DosErrorText()).find(c.said), std::string::npos) << DosErrorText();
  }
}

}  // namespace

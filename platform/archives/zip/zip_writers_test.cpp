// ZIP archives as the writers Debian has make them (Info-ZIP zip, 7-Zip,
// bsdtar, python's zipfile), and as real files hold them (bytes around the
// archive, long comments, odd names): walked, healed and quarantined by the
// built klaricom, and checked before and after by the format's own readers
// (Info-ZIP's unzip, 7-Zip).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "testing/fat_image.h"
#include "testing/info_zip_forms.h"
#include "testing/sample.h"
#include "testing/transcript.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

bool Have(const std::string& tools) {
  return std::system(("command -v " + tools + " >/dev/null 2>&1").c_str()) == 0;
}

struct Programs {
  std::string original = ProgramBytes(4000, 21);
  std::string infected = InfectedCopy(original);
  std::string clean = ProgramBytes(3000, 22);
};

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

bool UnzipPasses(const std::string& path) {
  return Capture("unzip -t " + path).find("No errors detected in compressed data") !=
         std::string::npos;
}

bool SevenZipPasses(const std::string& path) {
  std::string said = Capture("7z t " + path);
  return said.find("Everything is Ok") != std::string::npos &&
         said.find("Warnings") == std::string::npos && said.find("Error") == std::string::npos;
}

// The stored path of the member whose name ends so, as zipinfo lists it.
std::string StoredPath(const std::string& path, const std::string& ending) {
  std::string names = Capture("zipinfo -1 " + path);
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find('\n', at);
    std::string name = names.substr(at, end - at);
    if (name.size() >= ending.size() &&
        name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
      return name;
    at = end + 1;
  }
  return std::string();
}

// What the table expects of one archive, GAME/PLAY.COM (infected) and
// CLEAN.COM in it.
struct Expected {
  const char* refused = nullptr;  // the infected member's line where it is not read
  bool sameBytesRenamed = true;   // quarantine changes the member's name bytes alone
};

// Heals one copy of the archive and quarantines another, each checked by
// the readers afterwards; or, where klaricom does not read the infected
// member, sees its line and the archive unchanged.
void Remedies(const std::string& title, const std::string& bytes, const std::string& file,
              const Expected& expected) {
  Programs p;
  for (bool heal : {true, false}) {
    SCOPED_TRACE(title + (heal ? ", healed" : ", quarantined"));
    TempTree tree;
    tree.File("drive/" + file, bytes);
    std::string archive = tree / ("drive/" + file);
    // Each reader reads it afterwards wherever it read it before (Info-ZIP
    // reads no LZMA or XZ member); the members are taken out by one of them.
    bool sevenZip = SevenZipPasses(archive);
    bool unzip =
        Capture("unzip -t " + archive).find("unsupported compression") == std::string::npos;
    auto member = [&](const std::string& ending) {
      std::string stored = StoredPath(archive, ending);
      return unzip ? Capture("unzip -p " + archive + " '" + stored + "'")
                   : Capture("7z e -so " + archive + " '" + stored + "' 2>/dev/null");
    };
    std::vector<std::string> words = {"--drive", "D=" + (tree / "drive")};
    if (!heal) words.push_back("/Q");
    words.push_back("D:");
    RunResult run = RunBinary(words, tree.Path());
    if (expected.refused != nullptr) {
      EXPECT_EQ(run.status, 2) << run.out;
      EXPECT_NE(run.out.find(Field("PLAY.COM") + expected.refused), std::string::npos) << run.out;
      EXPECT_TRUE(ReadBytes(archive) == bytes);
      return;
    }
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(
        run.out.find("D:\\" + file + "\\GAME\r\n" + Field("PLAY.COM") + "<--- A `1701 VIRUS'."),
        std::string::npos)
        << run.out << run.err;
    EXPECT_NE(run.out.find(Field("CLEAN.COM") + "is ok.\r\n"), std::string::npos) << run.out;
    ASSERT_TRUE(unzip || sevenZip);
    if (unzip) {
      EXPECT_TRUE(UnzipPasses(archive)) << Capture("unzip -t " + archive);
    }
    if (sevenZip) {
      EXPECT_TRUE(SevenZipPasses(archive)) << Capture("7z t " + archive);
    }
    EXPECT_EQ(member("CLEAN.COM"), p.clean);
    if (heal) {
      EXPECT_NE(run.out.find("<--- A `1701 VIRUS'.  Healing bytes: "), std::string::npos)
          << run.out;
      EXPECT_TRUE(member("PLAY.COM") == p.original);
    } else {
      EXPECT_NE(run.out.find("<--- A `1701 VIRUS'.  Quarantined as PLAY.VIR\r\n"),
                std::string::npos)
          << run.out;
      EXPECT_TRUE(member("PLAY.VIR") == p.infected);
      if (expected.sameBytesRenamed) {
        EXPECT_TRUE(ReadBytes(archive) == ReplaceAll(bytes, "PLAY.COM", "PLAY.VIR"));
      }
    }
  }
}

// The archive Info-ZIP's zip makes of GAME/PLAY.COM (infected) and CLEAN.COM.
std::string InfoZipArchive(const TempTree& tree, const Programs& p) {
  tree.File("src/GAME/PLAY.COM", p.infected);
  tree.File("src/CLEAN.COM", p.clean);
  EXPECT_EQ(Sh("cd " + (tree / "src") + " && zip -q -r ../A.ZIP ."), 0);
  return ReadBytes(tree / "A.ZIP");
}

// Info-ZIP tests GAME/PLAY.COM whole, whatever it says of the archive.
bool UnzipReadsPlay(const std::string& path) {
  std::string said = Capture("unzip -t " + path);
  std::size_t at = said.find("testing: GAME/PLAY.COM ");
  return at != std::string::npos &&
         said.substr(at, said.find('\n', at) - at).find(" OK") != std::string::npos;
}

// The archive with comment as its comment (it had none).
std::string WithComment(std::string archive, const std::string& comment) {
  archive[archive.size() - 2] = static_cast<char>(comment.size() & 0xFF);
  archive[archive.size() - 1] = static_cast<char>(comment.size() >> 8);
  return archive + comment;
}

// Bytes before an archive, after it and inside it, as transfers and
// self-extractors leave them: read where Info-ZIP reads them (its warnings
// aside), healed and quarantined so that it then reads them with none.
TEST(ZipAround, BytesAroundAnArchiveAreReadAsInfoZipReadsThem) {
  if (!Have("zip unzip zipinfo unzipsfx 7z")) GTEST_SKIP() << "no zip tools";
  Programs p;
  TempTree tree;
  const std::string zip = InfoZipArchive(tree, p);
  const std::string sfx = ReadBytes("/usr/bin/unzipsfx");
  // The central directory's offset, from the end record that ends the file.
  std::size_t central = static_cast<unsigned char>(zip[zip.size() - 6]) |
                        (static_cast<unsigned char>(zip[zip.size() - 5]) << 8);
  struct Case {
    const char* title;
    std::string file;
    std::string bytes;
    Expected expected;
  } cases[] = {
      {"bytes before", "A.ZIP", ProgramBytes(300, 1) + zip, {nullptr, true}},
      {"zeros after", "A.ZIP", zip + std::string(300, '\0'), {nullptr, true}},
      {"a transfer's filler after", "A.ZIP", zip + std::string(100, '\x1a'), {nullptr, true}},
      {"text after", "A.ZIP", zip + "garbage PK\x05\x06 here", {nullptr, true}},
      {"bytes before and after",
       "A.ZIP",
       ProgramBytes(500, 2) + zip + std::string(77, 'x'),
       {nullptr, true}},
      {"bytes before the central directory",
       "A.ZIP",
       zip.substr(0, central) + std::string(100, 'J') + zip.substr(central),
       {nullptr, false}},
      {"a self-extractor with a comment of 2 KiB",
       "A.EXE",
       sfx + WithComment(zip, std::string(2048, 'c')),
       {nullptr, true}},
      {"a self-extractor with the longest comment and padding",
       "A.EXE",
       sfx + WithComment(zip, std::string(65535, 'c')) + std::string(1000, '\0'),
       {nullptr, true}},
      {"a self-extractor with padding",
       "A.EXE",
       sfx + zip + std::string(200, '\0'),
       {nullptr, true}},
  };
  for (const Case& c : cases) {
    TempTree scratch;
    scratch.File(c.file, c.bytes);
    ASSERT_TRUE(UnzipReadsPlay(scratch / c.file)) << c.title;
    Remedies(c.title, c.bytes, c.file, c.expected);
  }
}

// What Info-ZIP reads with a warning but klaricom cannot read exactly gets a
// line that says why, and stays as it was.
TEST(ZipAround, ACommentCutShortIsNamed) {
  if (!Have("zip unzip")) GTEST_SKIP() << "no zip tools";
  Programs p;
  TempTree tree;
  std::string cut = WithComment(InfoZipArchive(tree, p), std::string(500, 'c'));
  cut.resize(cut.size() - 100);
  tree.File("drive/A.ZIP", cut);
  ASSERT_TRUE(UnzipReadsPlay(tree / "drive/A.ZIP"));
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("Cannot enter directory D:\\A.ZIP: the archive is damaged: its comment "
                         "runs past the end of the file."),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(ReadBytes(tree / "drive/A.ZIP") == cut);
}

// An MS-DOS archive whose directories are told by their attribute alone, as
// PKZIP stored them, with no slash at the end of the name: a directory, as
// 7-Zip reads it; a member with the attribute that holds data is a file.
TEST(ZipNames, DirectoriesToldByTheirDosAttributeAreDirectories) {
  if (!Have("unzip 7z")) GTEST_SKIP() << "no zip tools";
  Programs p;
  ZipMember def, foo, odd;
  def.name = "DEF";
  def.external = 0x10;
  foo.name = "DEF/FOO.COM";
  foo.data = p.infected;
  foo.method = 8;
  odd.name = "ODD.COM";
  odd.data = p.infected;
  odd.external = 0x10;
  const std::string archive = MakeZip({def, foo, odd});
  TempTree tree;
  tree.File("drive/A.ZIP", archive);
  std::string path = tree / "drive/A.ZIP";
  ASSERT_TRUE(UnzipPasses(path));
  ASSERT_NE(Capture("7z l " + path).find("D....            0            0  DEF\n"),
            std::string::npos);
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(
      run.out.find("D:\\A.ZIP\r\n" + Field("ODD.COM") + "<--- A `1701 VIRUS'.  Healing bytes: "),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("D:\\A.ZIP\\DEF\r\n" + Field("FOO.COM") +
                         "<--- A `1701 VIRUS'.  Healing bytes: "),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(UnzipPasses(path));
  EXPECT_TRUE(Capture("unzip -p " + path + " DEF/FOO.COM") == p.original);
  EXPECT_TRUE(Capture("unzip -p " + path + " ODD.COM") == p.original);
}

// A NUL byte in a member's name is shown as "?"; the member is checked and
// remedied, and quarantine changes its extension alone.
TEST(ZipNames, AMemberWithANulInItsNameIsCheckedAndRemedied) {
  if (!Have("unzip")) GTEST_SKIP() << "no zip tools";
  Programs p;
  ZipMember infected, clean;
  infected.name = std::string("GAME/A\0B.COM", 12);
  infected.data = p.infected;
  infected.method = 8;
  clean.name = "CLEAN.COM";
  clean.data = p.clean;
  const std::string archive = MakeZip({infected, clean});
  for (bool heal : {true, false}) {
    TempTree tree;
    tree.File("drive/A.ZIP", archive);
    std::string path = tree / "drive/A.ZIP";
    RunResult run = heal ? RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path())
                         : RunBinary({"--drive", "D=" + (tree / "drive"), "/Q", "D:"}, tree.Path());
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(Field("A?B.COM") + "<--- A `1701 VIRUS'.  " +
                           (heal ? "Healing bytes: " : "Quarantined as A?B.VIR\r\n")),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(UnzipPasses(path));
    if (heal) {
      // Info-ZIP ends the name at the NUL.
      EXPECT_TRUE(Capture("unzip -p " + path + " GAME/A") == p.original);
    } else {
      EXPECT_TRUE(ReadBytes(path) ==
                  ReplaceAll(archive, std::string("A\0B.COM", 7), std::string("A\0B.VIR", 7)));
    }
  }
}

// Zstandard members (method 93), which no writer Debian has puts in a ZIP
// archive: packed by zstd itself into an archive of this test, read as
// bsdtar reads them, healed (stored) and quarantined inside; damaged
// streams of the newer methods each get their member's line.
TEST(ZipMethods, ZstandardMembersAreReadAsBsdtarReadsThem) {
  if (!Have("zstd bsdtar")) GTEST_SKIP() << "needs zstd and bsdtar";
  Programs p;
  TempTree tree;
  auto packed = [&](const std::string& bytes, const char* options) {
    tree.File("in", bytes);
    EXPECT_EQ(
        Sh("zstd -q -f " + std::string(options) + " " + (tree / "in") + " -o " + (tree / "in.zst")),
        0);
    return ReadBytes(tree / "in.zst");
  };
  ZipMember play, clean;
  play.name = "GAME/PLAY.COM";
  play.data = p.infected;
  play.method = 93;
  play.packed = packed(p.infected, "-19");
  clean.name = "CLEAN.COM";
  clean.data = p.clean;
  clean.method = 93;
  clean.packed = packed(p.clean, "--long=24");
  const std::string archive = MakeZip({play, clean});
  for (bool heal : {true, false}) {
    tree.File("drive/A.ZIP", archive);
    std::string path = tree / "drive/A.ZIP";
    ASSERT_TRUE(Capture("bsdtar -xOf " + path + " GAME/PLAY.COM") == p.infected);
    RunResult run = heal ? RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path())
                         : RunBinary({"--drive", "D=" + (tree / "drive"), "/Q", "D:"}, tree.Path());
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(Field("CLEAN.COM") + "is ok."), std::string::npos) << run.out;
    EXPECT_TRUE(Capture("bsdtar -xOf " + path + " CLEAN.COM") == p.clean);
    if (heal) {
      EXPECT_TRUE(Capture("bsdtar -xOf " + path + " GAME/PLAY.COM") == p.original) << run.out;
    } else {
      EXPECT_TRUE(Capture("bsdtar -xOf " + path + " GAME/PLAY.VIR") == p.infected) << run.out;
    }
  }
}

// A Zstandard member may be packed as several frames, or behind a skippable
// frame; an XZ member may declare the 64 MiB dictionary of `xz -9`. Each is
// read as bsdtar reads it and healed; an XZ dictionary past 64 MiB is
// refused with its member's line.
TEST(ZipMethods, ZstandardFramesAndTheLargestXzDictionaryAreReadAsBsdtarReadsThem) {
  if (!Have("zstd xz bsdtar")) GTEST_SKIP() << "needs zstd, xz and bsdtar";
  Programs p;
  TempTree tree;
  auto packed = [&](const std::string& bytes, const std::string& command) {
    tree.File("in", bytes);
    return Capture(command + " <" + (tree / "in"));
  };
  const std::string& data = p.infected;
  const std::size_t half = data.size() / 2;
  // A skippable frame: its magic (0x184D2A50 to 0x184D2A5F), the length of
  // what it holds, and that.
  std::string skippable(
      "\x53\x2A\x4D\x18\x05\x00\x00\x00"
      "12345",
      13);
  struct Case {
    const char* title;
    int method;
    std::string packed;
    bool read;  // else refused for its dictionary
  } cases[] = {
      {"Zstandard in two frames", 93,
       packed(data.substr(0, half), "zstd -q -c") + packed(data.substr(half), "zstd -q -c"), true},
      {"Zstandard behind a skippable frame", 93, skippable + packed(data, "zstd -q -c -19"), true},
      {"Zstandard in frames of one byte and the rest", 93,
       packed(data.substr(0, 1), "zstd -q -c") + skippable + packed(data.substr(1), "zstd -q -c"),
       true},
      {"XZ as xz -9 packs it", 95, packed(data, "xz -9 -c"), true},
      {"XZ with a dictionary of 96 MiB", 95, packed(data, "xz -c --lzma2=preset=6,dict=96MiB"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ZipMember play;
    play.name = "PLAY.COM";
    play.data = data;
    play.method = c.method;
    play.packed = c.packed;
    const std::string archive = MakeZip({play});
    tree.File("drive/A.ZIP", archive);
    std::string path = tree / "drive/A.ZIP";
    ASSERT_TRUE(Capture("bsdtar -xOf " + path + " PLAY.COM") == data);
    RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    if (c.read) {
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_TRUE(Capture("bsdtar -xOf " + path + " PLAY.COM") == p.original) << run.out;
    } else {
      EXPECT_EQ(run.status, 2) << run.out;
      EXPECT_NE(run.out.find(Field("PLAY.COM") +
                             "needs more memory to unpack than klaricom gives one member (64 "
                             "MiB), so it was not checked."),
                std::string::npos)
          << run.out;
      EXPECT_TRUE(ReadBytes(path) == archive);
    }
  }
}

TEST(ZipMethods, ADamagedStreamOfANewerMethodGivesItsMembersLine) {
  if (!Have("7z zstd")) GTEST_SKIP() << "needs 7z and zstd";
  Programs p;
  struct Case {
    const char* title;
    const char* options;  // 7z's, or "zstd"
    int cut;              // bytes cut off the end of the packed data, or
    int flip;             // a byte of it changed, from its start
  } cases[] = {
      {"Deflate64 cut short", "-mm=Deflate64", 40, -1},
      {"Deflate64 changed", "-mm=Deflate64", 0, 10},
      {"LZMA cut short", "-mm=LZMA", 40, -1},
      {"XZ changed", "-mm=XZ", 0, 30},
      {"Zstandard cut short", "zstd", 40, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempTree tree;
    ZipMember play;
    play.name = "PLAY.COM";
    play.data = p.infected;
    if (std::string(c.options) == "zstd") {
      tree.File("PLAY.COM", p.infected);
      ASSERT_EQ(Sh("zstd -q " + (tree / "PLAY.COM") + " -o " + (tree / "p.zst")), 0);
      play.method = 93;
      play.packed = ReadBytes(tree / "p.zst");
    } else {
      // The packed data as 7-Zip made it, taken out of its archive.
      tree.File("src/PLAY.COM", p.infected);
      ASSERT_EQ(Sh("cd " + (tree / "src") + " && 7z a -tzip -bd " + c.options +
                   " ../x.zip PLAY.COM >/dev/null"),
                0);
      std::string x = ReadBytes(tree / "x.zip");
      std::size_t nameLength = static_cast<unsigned char>(x[26]);
      std::size_t extraLength = static_cast<unsigned char>(x[28]);
      std::size_t packedLength = static_cast<unsigned char>(x[18]) |
                                 static_cast<unsigned char>(x[19]) << 8 |
                                 static_cast<unsigned char>(x[20]) << 16;
      play.method = static_cast<unsigned char>(x[8]);
      play.flags = static_cast<std::uint16_t>(static_cast<unsigned char>(x[6]));
      play.packed = x.substr(30 + nameLength + extraLength, packedLength);
    }
    if (c.cut > 0) play.packed.resize(play.packed.size() - c.cut);
    if (c.flip >= 0) play.packed[c.flip] = static_cast<char>(play.packed[c.flip] ^ 0x5A);
    const std::string archive = MakeZip({play});
    tree.File("drive/A.ZIP", archive);
    RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(
        run.out.find(Field("PLAY.COM") + "could not be checked: the archive is damaged: a member"),
        std::string::npos)
        << run.out;
    EXPECT_TRUE(ReadBytes(tree / "drive/A.ZIP") == archive);
  }
}

struct Writer {
  const char* title;
  const char* tools;
  std::string command;  // in src, writing ../A.ZIP
  Expected expected;
};

// Writes src's files with python's zipfile: w.py METHOD [zip64] [stream]
// [dos] [comment]; "dos" makes it an MS-DOS archive whose directories are
// told by their attribute alone, with no slash at the end of the name.
const char* const PythonWriter = R"(import io, os, sys, zipfile
method = getattr(zipfile, 'ZIP_' + sys.argv[1])
flags = sys.argv[2:]
out = open('../A.ZIP', 'wb')
class Stream(io.RawIOBase):
    def writable(self): return True
    def write(self, b): return out.write(b)
target = Stream() if 'stream' in flags else out
with zipfile.ZipFile(target, 'w', method) as z:
    for root, dirs, files in sorted(os.walk('.')):
        dirs.sort()
        for d in dirs:
            path = os.path.join(root, d)[2:]
            info = zipfile.ZipInfo(path + ('' if 'dos' in flags else '/'), (1994, 5, 6, 7, 8, 10))
            if 'dos' in flags:
                info.create_system = 0
                info.create_version = 20
            info.external_attr = 0x10
            z.writestr(info, b'')
        for f in sorted(files):
            path = os.path.join(root, f)[2:]
            info = zipfile.ZipInfo(path, (1994, 5, 6, 7, 8, 10))
            info.compress_type = method
            if 'dos' in flags:
                info.create_system = 0
                info.create_version = 20
                info.external_attr = 0x20
            with z.open(info, 'w', force_zip64='zip64' in flags) as member:
                member.write(open(path, 'rb').read())
    if 'comment' in flags:
        z.comment = b'from python' * 20
)";

class Writers : public ::testing::TestWithParam<Writer> {};

TEST_P(Writers, WhatTheirReadersReadIsCheckedAndRemediedInside) {
  const Writer& writer = GetParam();
  if (!Have(std::string(writer.tools) + " unzip zipinfo 7z")) GTEST_SKIP() << "no " << writer.tools;
  Programs p;
  TempTree tree;
  tree.File("src/GAME/PLAY.COM", p.infected);
  tree.File("src/CLEAN.COM", p.clean);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of the notes\n";
  tree.File("src/GAME/NOTES.TXT", text);
  tree.File("src/w.py", PythonWriter);
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && mv w.py .. && (" + writer.command + ")"), 0)
      << writer.command;
  tree.Directory("list");
  ASSERT_EQ(::rename((tree / "A.ZIP").c_str(), (tree / "list/A.ZIP").c_str()), 0);
  std::string archive = tree / "list/A.ZIP";
  // A reader reads it whole, and klaricom sees each COM member it lists.
  bool unzipReads = UnzipPasses(archive);
  ASSERT_TRUE(unzipReads || SevenZipPasses(archive)) << Capture("7z t " + archive);
  RunResult listed =
      RunBinary({"--report-only", "--drive", "D=" + (tree / "list"), "D:"}, tree.Path());
  std::string names = Capture("zipinfo -1 " + archive);
  if (!unzipReads) {
    names.clear();
    std::string slt = Capture("7z l -slt " + archive);
    for (std::size_t at = 0; (at = slt.find("\nPath = ", at)) != std::string::npos; ++at)
      names += slt.substr(at + 8, slt.find('\n', at + 1) - at - 8) + "\n";
  }
  int coms = 0;
  for (std::size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string path = names.substr(at, end - at);
    if (path.size() < 4 || path.substr(path.size() - 4) != ".COM") continue;
    ++coms;
    EXPECT_NE(listed.out.find(Field(path.substr(path.find_last_of('/') + 1))), std::string::npos)
        << path << "\n"
        << listed.out;
  }
  EXPECT_EQ(coms, 2) << names;
  Remedies(writer.title, ReadBytes(archive), "A.ZIP", writer.expected);
}

// Every form of Info-ZIP's zip that is an archive alone, then others.
std::vector<Writer> WithInfoZip(std::vector<Writer> others) {
  std::vector<Writer> all;
  for (const InfoZipForm& form : InfoZipForms()) {
    if (!form.selfExtracting)
      all.push_back(Writer{form.title, "zip", InfoZipCommand(form, "A.ZIP"), {}});
  }
  all.insert(all.end(), others.begin(), others.end());
  return all;
}

#define PY "python3 ../w.py "
INSTANTIATE_TEST_SUITE_P(
    ZipWriters, Writers,
    ::testing::ValuesIn(WithInfoZip(
        {Writer{"7z", "7z", "7z a -tzip -bd ../A.ZIP . >/dev/null", {}},
         Writer{"7z stored", "7z", "7z a -tzip -bd -mx0 ../A.ZIP . >/dev/null", {}},
         Writer{"7z best", "7z", "7z a -tzip -bd -mx9 ../A.ZIP . >/dev/null", {}},
         Writer{"7z bzip2", "7z", "7z a -tzip -bd -mm=BZip2 ../A.ZIP . >/dev/null", {}},
         Writer{"7z NTFS times and UTF-8",
                "7z",
                "7z a -tzip -bd -mtc=on -mcu=on ../A.ZIP . >/dev/null",
                {}},
         Writer{"7z Deflate64", "7z", "7z a -tzip -bd -mm=Deflate64 ../A.ZIP . >/dev/null", {}},
         Writer{"7z Deflate64 best",
                "7z",
                "7z a -tzip -bd -mm=Deflate64 -mx9 ../A.ZIP . >/dev/null",
                {}},
         Writer{"7z LZMA", "7z", "7z a -tzip -bd -mm=LZMA ../A.ZIP . >/dev/null", {}},
         Writer{"7z LZMA with an end mark",
                "7z",
                "7z a -tzip -bd -mm=LZMA -m0eos=on ../A.ZIP . >/dev/null",
                {}},
         Writer{"7z XZ", "7z", "7z a -tzip -bd -mm=XZ ../A.ZIP . >/dev/null", {}},
         Writer{"7z PPMd",
                "7z",
                "7z a -tzip -bd -mm=PPMd ../A.ZIP . >/dev/null",
                {"uses compression method 98, which klaricom cannot read, so it was not checked."}},
         Writer{"bsdtar", "bsdtar", "bsdtar --format zip -cf ../A.ZIP GAME CLEAN.COM", {}},
         Writer{"bsdtar stored",
                "bsdtar",
                "bsdtar --format zip --options zip:compression=store -cf ../A.ZIP GAME CLEAN.COM",
                {}},
         Writer{"bsdtar Zip64",
                "bsdtar",
                "bsdtar --format zip --options zip:zip64 -cf ../A.ZIP GAME CLEAN.COM",
                {}},
         // 7-Zip does not read it whole, Info-ZIP does: bsdtar pads what it
         // writes to a pipe to a block of 10,240 bytes.
         Writer{"bsdtar to a pipe",
                "bsdtar",
                "bsdtar --format zip -cf - GAME CLEAN.COM | cat > ../A.ZIP",
                {nullptr, true}},
         Writer{"python stored", "python3", PY "STORED", {}},
         Writer{"python deflated", "python3", PY "DEFLATED comment", {}},
         Writer{"python bzip2", "python3", PY "BZIP2", {}},
         Writer{"python Zip64", "python3", PY "DEFLATED zip64", {}},
         Writer{"python to a stream", "python3", PY "DEFLATED stream", {}},
         Writer{"python MS-DOS directories", "python3", PY "STORED dos", {}},
         Writer{"python LZMA", "python3", PY "LZMA", {}}})),
    [](const ::testing::TestParamInfo<Writer>& param) {
      std::string name = param.param.title;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });
#undef PY

}  // namespace

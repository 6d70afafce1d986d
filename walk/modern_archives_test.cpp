// Archives that later tools write (7z, CAB, TAR, compressed TAR), made by
// those tools: a TAR is healed and quarantined inside, checked by tar; the
// ones klaricom cannot write exactly say so for each infected member and
// stay byte for byte as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "testing/fat_image.h"
#include "testing/rar_maker.h"
#include "testing/sample.h"
#include "testing/transcript.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

struct Case {
  const char* name;
  const char* command;  // in src, making ../drive/NAME
  const char* refused;  // the infected member's reason, or null where it is healed
};

TEST(ModernArchives, ATarIsHealedInsideAndTheOthersSayWhyNot) {
  if (std::system("command -v 7z gcab tar >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs 7z, gcab and tar";
  const std::string original = ProgramBytes(5000, 71);
  const std::string clean = ProgramBytes(3000, 72);
  const Case cases[] = {
      {"G.TAR", "tar cf ../drive/G.TAR GAME.COM CLEAN.COM", nullptr},
      {"G.7Z", "7z a -bd ../drive/G.7Z GAME.COM CLEAN.COM >/dev/null",
       "Not healed: klaricom cannot write 7z archives."},
      {"G.CAB", "gcab -c ../drive/G.CAB GAME.COM CLEAN.COM",
       "Not healed: klaricom cannot write CAB archives."},
      {"G.TGZ", "tar czf ../drive/G.TGZ GAME.COM CLEAN.COM",
       "Not healed: klaricom cannot write a gzip-compressed TAR archive anew as it was."},
  };
  for (const Case& c : cases) {
    for (bool heal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (heal ? " healed" : " quarantined"));
      TempTree tree;
      tree.File("src/GAME.COM", InfectedCopy(original));
      tree.File("src/CLEAN.COM", clean);
      tree.Directory("drive");
      ASSERT_EQ(Sh("cd " + (tree / "src") + " && " + c.command), 0) << c.command;
      std::string path = tree / ("drive/" + std::string(c.name));
      const std::string made = ReadBytes(path);
      std::vector<std::string> words = {"--drive", "D=" + (tree / "drive")};
      if (!heal) words.push_back("/Q");
      words.push_back("D:");
      RunResult run = RunBinary(words, tree.Path());
      EXPECT_NE(run.out.find(Field("CLEAN.COM") + "is ok."), std::string::npos) << run.out;
      if (c.refused != nullptr) {
        EXPECT_NE(run.out.find(Field("GAME.COM") + "<--- A `1701 VIRUS'.  "), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find(heal ? c.refused : "Not quarantined: klaricom cannot write"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_TRUE(ReadBytes(path) == made);
        continue;
      }
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_EQ(Sh("tar -tf " + path), 0);
      EXPECT_TRUE(Capture("tar -xOf " + path + " CLEAN.COM") == clean);
      EXPECT_TRUE(Capture("tar -xOf " + path + (heal ? " GAME.COM" : " GAME.VIR")) ==
                  (heal ? original : InfectedCopy(original)))
          << run.out;
    }
  }
}

// Listing a compressed TAR unpacks its whole stream: that counts against
// the limit, so a small one that unpacks to more is not walked, and within
// the limit it is.
TEST(ModernArchives, ACompressedTarThatUnpacksPastTheLimitGetsTheLimitsLine) {
  if (std::system("command -v tar gzip bzip2 xz >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs tar, gzip, bzip2 and xz";
  TempTree tree;
  tree.File("src/GAME.COM", InfectedCopy(ProgramBytes(5000, 73)));
  tree.File("src/ZEROS.DAT", std::string(3u << 20, '\0'));
  tree.Directory("drive");
  for (const char* made : {"czf ../drive/G.TGZ", "cjf ../drive/G.TBZ", "cJf ../drive/G.TXZ"})
    ASSERT_EQ(Sh("cd " + (tree / "src") + " && tar " + made + " GAME.COM ZEROS.DAT"), 0) << made;
  for (const char* name : {"G.TGZ", "G.TBZ", "G.TXZ"})
    ASSERT_LT(ReadBytes(tree / ("drive/" + std::string(name))).size(), 64u << 10) << name;
  RunResult over = RunBinary(
      {"--unpack-limit", "2", "--drive", "D=" + (tree / "drive"), "/Q", "D:"}, tree.Path());
  for (const char* name : {"G.TGZ", "G.TBZ", "G.TXZ"})
    EXPECT_NE(over.out.find("Cannot enter directory D:\\" + std::string(name) +
                            ": the archive unpacks to more than the limit for one archive "
                            "(--unpack-limit)."),
              std::string::npos)
        << over.out;
  EXPECT_EQ(over.out.find(Infected), std::string::npos) << over.out;
  EXPECT_EQ(over.status, 2) << over.out;
  RunResult within = RunBinary(
      {"--unpack-limit", "4", "--drive", "D=" + (tree / "drive"), "/Q", "D:"}, tree.Path());
  EXPECT_NE(within.out.find("3 were infected"), std::string::npos) << within.out;
  EXPECT_EQ(within.out.find("--unpack-limit"), std::string::npos) << within.out;
}

// The lines of one directory of a run: from its heading to the blank line.
std::string Section(const std::string& out, const std::string& directory) {
  std::size_t at = out.find(directory + "\r\n");
  if (at == std::string::npos) return "(no " + directory + ")";
  return out.substr(at, out.find("\r\n\r\n", at) - at);
}

// What tar makes of a TAR's members is what the walk checks: a hard link
// shows its target's data and is ok once that is healed, a symbolic link is
// no file, a sparse member is its whole size, of an updated archive's two
// copies of a name the last one counts, and a name that leads out of the
// archive is healed and quarantined in its last part. tar still extracts
// each archive afterwards, the quarantined link included; in a newc cpio
// both links are found. The archive of links is walked last, so that the
// workers have checked the link ahead of the walk's heal of its target.
TEST(ModernArchives, TarMembersAreCheckedAndChangedAsTarExtractsThem) {
  if (std::system("command -v tar cpio truncate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs tar and cpio";
  std::string original = ProgramBytes(20000, 74);
  std::fill(original.begin() + 4096, original.begin() + 16384, '\0');
  const std::string infected = InfectedCopy(original), healed = HealedForm(original);
  for (bool heal : {true, false}) {
    SCOPED_TRACE(heal ? "healed" : "quarantined");
    TempTree tree;
    tree.File("src/GAME.COM", infected);
    ASSERT_EQ(::link((tree / "src/GAME.COM").c_str(), (tree / "src/LINK.COM").c_str()), 0);
    ASSERT_EQ(::symlink("GAME.COM", (tree / "src/SYM.COM").c_str()), 0);
    // The sparse copy: its zeros left as a hole.
    tree.File("src/SPARSE.COM", infected.substr(0, 4096));
    ASSERT_EQ(Sh("cd " + tree / "src" + " && truncate -s 16384 SPARSE.COM && (tail -c +16385 " +
                 "GAME.COM >>SPARSE.COM)"),
              0);
    tree.File("src/PLAY.COM", ProgramBytes(3000, 75));
    tree.File("src/a/b/.keep", "");
    tree.Directory("drive");
    ASSERT_EQ(Sh("cd " + tree / "src" + " && tar -cf ../drive/Z.TAR GAME.COM LINK.COM SYM.COM && " +
                 "tar --sparse -cf ../drive/S.TAR SPARSE.COM && touch -d 2001-01-01 PLAY.COM && " +
                 "tar -cf ../drive/U.TAR PLAY.COM && cp GAME.COM PLAY.COM && " +
                 "tar -uf ../drive/U.TAR PLAY.COM && ls GAME.COM LINK.COM | " +
                 "cpio -o -H newc -F ../drive/N.CPIO 2>/dev/null && " +
                 "cd a/b && tar -cPf ../../../drive/W.TAR ../../GAME.COM"),
              0);
    std::vector<std::string> words = {"--jobs", "4", "--drive", "D=" + (tree / "drive")};
    if (!heal) words.push_back("/Q");
    words.push_back("D:");
    RunResult run = RunBinary(words, tree.Path());
    const std::string done = heal ? "  Healing bytes: " : "  Quarantined as ";
    const std::string found = "<--- A `1701 VIRUS'." + done;
    std::string l = Section(run.out, "D:\\Z.TAR");
    EXPECT_NE(l.find(Field("GAME.COM") + found), std::string::npos) << run.out;
    EXPECT_NE(l.find(Field("LINK.COM") + (heal ? "is ok." : found)), std::string::npos) << run.out;
    EXPECT_EQ(l.find("SYM.COM"), std::string::npos) << run.out;
    EXPECT_NE(Section(run.out, "D:\\S.TAR").find(Field("SPARSE.COM") + found), std::string::npos)
        << run.out;
    std::string u = Section(run.out, "D:\\U.TAR");
    EXPECT_NE(u.find(Field("PLAY.COM") + found), std::string::npos) << run.out;
    EXPECT_EQ(u.find("PLAY.COM"), u.rfind("PLAY.COM" + std::string(heal ? "" : "  "))) << run.out;
    EXPECT_NE(Section(run.out, "D:\\W.TAR")
                  .find(Field("../../GAME.COM") + found + (heal ? "" : "../../GAME.VIR")),
              std::string::npos)
        << run.out;
    std::string n = Section(run.out, "D:\\N.CPIO");
    for (const char* name : {"GAME.COM", "LINK.COM"})
      EXPECT_NE(
          n.find(Field(name) + "<--- A `1701 VIRUS'.  Not " + (heal ? "healed" : "quarantined") +
                 ": klaricom cannot write cpio archives."),
          std::string::npos)
          << run.out;
    EXPECT_EQ(run.status, 2) << run.out;  // the cpio's
    EXPECT_EQ(run.out.find("Not healed: the"), std::string::npos) << run.out;

    // tar extracts every archive, each member as the run left it.
    std::string x = tree / "x";
    ASSERT_EQ(Sh("mkdir -p " + x + "/a/b && cd " + x + " && tar -xf ../drive/Z.TAR && " +
                 "tar -xf ../drive/S.TAR && tar -xf ../drive/U.TAR && cd a/b && " +
                 "tar -xPf ../../../drive/W.TAR"),
              0);
    const std::string& now = heal ? healed : infected;
    const std::string ext = heal ? ".COM" : ".VIR";
    EXPECT_TRUE(ReadBytes(x + "/GAME" + ext) == now);
    EXPECT_TRUE(ReadBytes(x + "/LINK" + ext) == now);
    EXPECT_TRUE(ReadBytes(x + "/SPARSE" + ext) == now);
    EXPECT_TRUE(ReadBytes(x + "/PLAY" + ext) == now);
    if (!heal) {
      EXPECT_TRUE(ReadBytes(x + "/PLAY.COM") == ProgramBytes(3000, 75));  // the first copy
    }
    EXPECT_EQ(Capture("tar -tPf " + tree / "drive/W.TAR"), "../../GAME" + ext + "\n");
  }
}

// libarchive allocates the dictionary a 7z's coders declare: one above the
// bound is refused before it is read, one at the bound is walked. 7z gives
// the dictionary asked for only to data that large: 65 MiB of zeros.
TEST(ModernArchives, A7zWhoseDictionaryIsPastTheBoundIsNotEntered) {
  if (std::system("command -v 7z truncate >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs 7z";
  TempTree tree;
  tree.File("src/GAME.COM", InfectedCopy(ProgramBytes(5000, 74)));
  tree.Directory("drive");
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && truncate -s 65M ZEROS.DAT && " +
               "7z a -bd -md=128m ../drive/BIG.7Z GAME.COM ZEROS.DAT >/dev/null && " +
               "7z a -bd -md=64m ../drive/EDGE.7Z GAME.COM ZEROS.DAT >/dev/null"),
            0);
  EXPECT_NE(Capture("7z l -slt " + (tree / "drive/BIG.7Z")).find("LZMA2:96m"), std::string::npos);
  EXPECT_NE(Capture("7z l -slt " + (tree / "drive/EDGE.7Z")).find("LZMA2:26"), std::string::npos);
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_NE(run.out.find("Cannot enter directory D:\\BIG.7Z: the archive needs more memory to "
                         "unpack than klaricom gives one (64 MiB)."),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("D:\\EDGE.7Z\r\n" + Field("GAME.COM") + Infected), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("1 were infected"), std::string::npos) << run.out;
  EXPECT_EQ(run.status, 2) << run.out;
}

std::string Le16(unsigned value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

// A DOS program of 130 whole pages as its header gives them, as a
// self-extractor's stub lies before its archive (libarchive looks for a RAR
// only past the first 64 KiB of a program).
std::string DosStub() {
  std::string program = "MZ" + Le16(0) + Le16(130) + Le16(0) + Le16(2) + Le16(0) + Le16(0xFFFF) +
                        Le16(0) + Le16(0x100) + Le16(0) + Le16(0) + Le16(0) + Le16(0x1C) + Le16(0);
  program.resize(130 * 512, '\x90');
  return program;
}

// Self-extractors: 7-Zip's own (its Linux stub), and a DOS stub before a
// RAR of either generation and a cabinet, as those are laid out; each is
// read by the format's own reader, and walked as the plain archive is.
TEST(ModernArchives, SelfExtracting7zRarAndCabAreWalkedAndSayWhyNotHealed) {
  if (std::system("command -v 7z gcab bsdtar >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs 7z, gcab and bsdtar";
  const std::string original = ProgramBytes(5000, 75);
  TempTree tree;
  tree.File("src/GAME.COM", InfectedCopy(original));
  tree.File("src/CLEAN.COM", ProgramBytes(3000, 76));
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && gcab -c ../G.CAB GAME.COM CLEAN.COM"), 0);
  struct Sfx {
    const char* name;
    std::string bytes;    // or empty where command makes it
    const char* command;  // in src, making ../drive/NAME
    const char* proof;    // the format's reader, over the file
    const char* refused;
  };
  std::vector<Sfx> cases = {
      {"G7.EXE", "",
       "7z a -bd -sfx/usr/lib/p7zip/7zCon.sfx ../drive/G7.EXE GAME.COM CLEAN.COM >/dev/null",
       "7z t", "Not healed: klaricom cannot write 7z archives."},
      {"GR.EXE", DosStub() + Rar4("GAME.COM", InfectedCopy(original)), nullptr, "bsdtar -tf",
       "Not healed: klaricom cannot write RAR archives."},
      {"GR5.EXE", DosStub() + Rar5("GAME.COM", InfectedCopy(original)), nullptr, "bsdtar -tf",
       "Not healed: klaricom cannot write RAR archives."},
      {"GC.EXE", DosStub() + ReadBytes(tree / "G.CAB"), nullptr, "bsdtar -tf",
       "Not healed: klaricom cannot write CAB archives."},
  };
  for (const Sfx& c : cases) {
    for (bool heal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (heal ? " healed" : " quarantined"));
      Sh("rm -rf " + (tree / "drive") + " && mkdir " + (tree / "drive"));
      std::string path = tree / ("drive/" + std::string(c.name));
      if (c.command != nullptr) {
        if (!Exists("/usr/lib/p7zip/7zCon.sfx")) continue;
        ASSERT_EQ(Sh("cd " + (tree / "src") + " && " + c.command), 0) << c.command;
      } else {
        tree.File("drive/" + std::string(c.name), c.bytes);
      }
      ASSERT_EQ(Sh(std::string(c.proof) + " " + path + " >/dev/null 2>&1"), 0) << c.proof;
      const std::string made = ReadBytes(path);
      std::vector<std::string> words = {"--drive", "D=" + (tree / "drive")};
      if (!heal) words.push_back("/Q");
      words.push_back("D:");
      RunResult run = RunBinary(words, tree.Path());
      EXPECT_NE(run.out.find("D:\\" + std::string(c.name) + "\r\n"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(Field("GAME.COM") + Infected + "  " +
                             (heal ? c.refused : "Not quarantined: klaricom cannot write")),
                std::string::npos)
          << run.out;
      EXPECT_NE(run.out.find("1 were infected"), std::string::npos) << run.out;
      EXPECT_EQ(run.status, 2) << run.out;
      EXPECT_TRUE(ReadBytes(path) == made);
    }
  }
}

// A method that libarchive does not unpack is named as the ZIP reader names
// one, not taken for damage: Deflate64 in a 7z (which 7-Zip itself reads),
// and Quantum in a cabinet that gcab made and the test set to Quantum (the
// type of compression of the first folder, 6 bytes into it, past the
// 36-byte header).
TEST(ModernArchives, MethodsThatLibarchiveDoesNotUnpackAreNamed) {
  if (std::system("command -v 7z gcab bsdtar >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs 7z, gcab and bsdtar";
  TempTree tree;
  tree.File("src/GAME.COM", ProgramBytes(5000, 77));
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && 7z a -bd -m0=Deflate64 ../G.7Z GAME.COM"), 0);
  ASSERT_EQ(Sh("7z t " + (tree / "G.7Z")), 0);
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && gcab -c ../G.CAB GAME.COM"), 0);
  std::string cab = ReadBytes(tree / "G.CAB");
  ASSERT_EQ(cab[42], 0) << "not stored";
  cab[42] = 2;
  struct Unread {
    const char* name;
    std::string bytes;
    const char* method;
  } cases[] = {
      {"G.7Z", ReadBytes(tree / "G.7Z"), "40109"},
      {"G.CAB", cab, "Quantum"},
  };
  for (const Unread& c : cases) {
    SCOPED_TRACE(c.name);
    Sh("rm -rf " + (tree / "drive"));
    tree.File("drive/" + std::string(c.name), c.bytes);
    ASSERT_EQ(Sh("bsdtar -tf " + (tree / ("drive/" + std::string(c.name)))), 0);
    RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_NE(run.out.find(Field("GAME.COM") + "uses compression method " + c.method +
                           ", which klaricom cannot read, so it was not checked."),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.status, 2) << run.out;
  }
}

// A ZIP inside an archive that klaricom cannot write cannot be written anew
// either: its infected member's line says so plainly, before anything is
// written, and both archives stay as they were.
TEST(ModernArchives, AMemberOfAZipInsideA7zOrATgzSaysThatTheOuterCannotBeWritten) {
  if (std::system("command -v 7z tar zip >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs 7z, tar and zip";
  const std::string original = ProgramBytes(5000, 78);
  const Case cases[] = {
      {"G.7Z", "7z a -bd ../drive/G.7Z INNER.ZIP >/dev/null", "klaricom cannot write 7z archives."},
      {"G.TGZ", "tar czf ../drive/G.TGZ INNER.ZIP",
       "klaricom cannot write a gzip-compressed TAR archive anew as it was."},
  };
  for (const Case& c : cases) {
    for (bool heal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (heal ? " healed" : " quarantined"));
      TempTree tree;
      tree.File("src/GAME.COM", InfectedCopy(original));
      tree.Directory("drive");
      ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q INNER.ZIP GAME.COM && " + c.command), 0);
      std::string path = tree / ("drive/" + std::string(c.name));
      const std::string made = ReadBytes(path);
      std::vector<std::string> words = {"--drive", "D=" + (tree / "drive")};
      if (!heal) words.push_back("/Q");
      words.push_back("D:");
      RunResult run = RunBinary(words, tree.Path());
      EXPECT_NE(run.out.find(Field("GAME.COM") + Infected + "  " +
                             (heal ? "Not healed: " : "Not quarantined: ") +
                             "the archive cannot be written anew where it lies: " + c.refused),
                std::string::npos)
          << run.out;
      EXPECT_EQ(run.out.find("flushed"), std::string::npos) << run.out;
      EXPECT_EQ(run.status, 2) << run.out;
      EXPECT_TRUE(ReadBytes(path) == made);
    }
  }
}

// A solid 7z and a compressed TAR are each one stream, which the walk asks
// for in its own order: a directory's files, then its subdirectories, so
// ROOT.COM, last in the archive, before A's and B's members. Each member is
// unpacked once in the visit, and counted once against the limit: 12 MB
// of members under a limit of 16 MiB are all checked, and the infected one
// is found.
TEST(ModernArchives, ASolidStreamIsUnpackedAndCountedOncePerVisit) {
  if (std::system("command -v 7z tar >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs 7z and tar";
  const Case cases[] = {
      {"G.7Z", "7z a -bd -ms=on ../drive/G.7Z A B ROOT.COM >/dev/null", nullptr},
      {"G.TGZ", "tar czf ../drive/G.TGZ A B ROOT.COM", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.File("src/A/ONE.COM", ProgramBytes(4u << 20, 81));
    tree.File("src/A/TWO.COM", ProgramBytes(4u << 20, 82));
    tree.File("src/B/THREE.COM", ProgramBytes(4u << 20, 83));
    tree.File("src/ROOT.COM", InfectedCopy(ProgramBytes(5000, 84)));
    tree.Directory("drive");
    ASSERT_EQ(Sh("cd " + (tree / "src") + " && " + c.command), 0) << c.command;
    RunResult run = RunBinary(
        {"--report-only", "--unpack-limit", "16", "--drive", "D=" + (tree / "drive"), "D:"},
        tree.Path());
    EXPECT_NE(run.out.find(Field("ROOT.COM") + Infected), std::string::npos) << run.out;
    for (const char* name : {"ONE.COM", "TWO.COM", "THREE.COM"})
      EXPECT_NE(run.out.find(Field(name) + "is ok."), std::string::npos) << name << "\n" << run.out;
    EXPECT_EQ(run.out.find("--unpack-limit"), std::string::npos) << run.out;
    EXPECT_EQ(run.status, 1) << run.out;
  }
}

}  // namespace

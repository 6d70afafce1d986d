// The ARJ format, on archives Debian's arj makes during the test: members
// listed and unpacked as arj extracts them, heals and renames that arj then
// tests clean and lists as before, and headers that cannot all be true
// refused with their reason. The headers are read here from the format's own
// description, apart from the code under test.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "platform/archives/arj/arj_format.h"
#include "platform/dos.h"
#include "platform/drive/drive.h"
#include "testing/archive_checks.h"
#include "testing/arj_listing.h"
#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;
using host::archives::Change;

bool HaveArj() {
  return std::system("command -v arj >/dev/null 2>&1") == 0;
}

std::unique_ptr<host::archives::Archive> Read(StringBytes& bytes) {
  return ReadWith(host::archives::ArjFormat(), bytes);
}

std::string Rewritten(const std::string& archive, const Change& change) {
  return testing_support::Rewritten(host::archives::ArjFormat(), archive, change);
}

const std::string Touch = "touch -d '1994-05-06 07:08:10' ";
constexpr std::uint16_t TouchDate = (14 << 9) | (5 << 5) | 6;
constexpr std::uint16_t TouchTime = (7 << 11) | (8 << 5) | 5;

struct Tree {
  TempTree tree;
  std::map<std::string, std::string> files;
};

// In: OTHER.TXT, SUB/PLAY.COM (infected), LAST.DAT (noise), RO.TXT (read-only).
void Inputs(Tree& t, const std::string& infected) {
  std::mt19937 random(5);
  std::string noise(7000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  t.files = {{"OTHER.TXT", Text(20000)},
             {"SUB/PLAY.COM", infected},
             {"LAST.DAT", noise},
             {"RO.TXT", Text(300)}};
  t.tree.Directory("in");
  t.tree.Directory("in/SUB");
  for (const auto& [name, bytes] : t.files) t.tree.File("in/" + name, bytes);
  ASSERT_EQ(Sh("chmod 444 " + t.tree / "in/RO.TXT"), 0);
  ASSERT_EQ(Sh(Touch + t.tree / "in/*.* " + t.tree / "in/SUB/*"), 0);
}

struct Made {
  const char* what;
  const char* options;
  const char* name;  // of the archive
};

const Made Archives[] = {
    {"method 1", "-m1", "T.ARJ"},
    {"method 2", "-m2", "T.ARJ"},
    {"method 3", "-m3", "T.ARJ"},
    {"method 4", "-m4", "T.ARJ"},
    {"stored", "-m0", "T.ARJ"},
    {"a comment", "-m1 -z../CMT.TXT", "T.ARJ"},
    {"a self-extractor", "-m1 -je", "T.EXE"},
};

std::string MakeArchive(Tree& t, const Made& made) {
  t.tree.File("CMT.TXT", "A comment of the archive, kept by every rewrite.\n");
  std::string command = "cd " + t.tree / "in" + " && arj a -r -y " + made.options + " ../" +
                        made.name + " OTHER.TXT SUB/PLAY.COM LAST.DAT RO.TXT";
  EXPECT_EQ(Sh(command), 0) << command;
  return t.tree / made.name;
}

TEST(ArjFormat, ArchivesArjMakesListAndUnpackAsArjExtractsThem) {
  if (!HaveArj()) GTEST_SKIP() << "no arj";
  std::string infected = InfectedCopy(ProgramBytes(5000, 1));
  for (const Made& made : Archives) {
    SCOPED_TRACE(made.what);
    Tree t;
    Inputs(t, infected);
    std::string path = MakeArchive(t, made);
    t.tree.Directory("out");
    ASSERT_EQ(Sh("cd " + t.tree / "out" + " && arj x -y " + path), 0);
    StringBytes bytes(ReadBytes(path));
    EXPECT_TRUE(host::archives::ArjFormat().Recognise(bytes, made.name));
    auto archive = Read(bytes);
    ASSERT_EQ(archive->Members().size(), t.files.size());
    for (std::size_t i = 0; i < archive->Members().size(); ++i) {
      const auto& m = archive->Members()[i];
      SCOPED_TRACE(m.name);
      ASSERT_TRUE(t.files.count(m.name));
      EXPECT_EQ(m.size, t.files[m.name].size());
      EXPECT_EQ(m.date, TouchDate);
      EXPECT_EQ(m.time, TouchTime);
      EXPECT_EQ(m.attribute & 0x01, m.name == "RO.TXT" ? 1 : 0);
      EXPECT_EQ(m.cannotUnpack, "");
      std::string contents = Unpacked(*archive, bytes, i);
      EXPECT_TRUE(contents == t.files[m.name]);
      EXPECT_TRUE(contents == ReadBytes(t.tree / ("out/" + m.name)));
    }
  }
}

TEST(ArjFormat, AHealStoresTheMemberAndArjTestsTheArchiveClean) {
  if (!HaveArj()) GTEST_SKIP() << "no arj";
  std::string original = ProgramBytes(5000, 2);
  std::string healed = HealedForm(original);
  for (const Made& made : Archives) {
    SCOPED_TRACE(made.what);
    Tree t;
    Inputs(t, InfectedCopy(original));
    std::string path = MakeArchive(t, made);
    std::string before = ReadBytes(path);
    auto listed = ArjListing(path);
    ASSERT_EQ(listed.size(), 4u);
    StringBytes old(before);
    auto archive = Read(old);
    std::size_t play = IndexOf(*archive, "SUB/PLAY.COM");
    std::uint64_t header = archive->Members()[play].data;  // past the header: kept before it
    std::string after = Rewritten(before, Heal(play, healed));
    std::string healedPath = t.tree / ("H" + std::string(made.name));
    t.tree.File("H" + std::string(made.name), after, 0755);
    EXPECT_EQ(Sh("arj t " + healedPath), 0);
    EXPECT_EQ(ArjListing(healedPath), listed);
    t.tree.Directory("out");
    ASSERT_EQ(Sh("cd " + t.tree / "out" + " && arj x -y " + healedPath), 0);
    for (auto& [name, bytes] : t.files)
      EXPECT_TRUE(ReadBytes(t.tree / ("out/" + name)) == (name == "SUB/PLAY.COM" ? healed : bytes))
          << name;
    // Whatever lay before the member's header (a program, the main header
    // and its comment, the members before it) is as it was.
    std::size_t headerAt = before.rfind("\x60\xEA", header - 10);
    EXPECT_EQ(after.compare(0, headerAt, before, 0, headerAt), 0);
    StringBytes now(after);
    auto reread = Read(now);
    EXPECT_TRUE(reread->Members()[play].stored);
    EXPECT_TRUE(Unpacked(*reread, now, play) == healed);
    if (std::string(made.name) == "T.EXE") {
      EXPECT_EQ(Sh(healedPath + " -t"), 0) << "the self-extractor";
    }
  }
}

TEST(ArjFormat, ARenameChangesTheNameAndTheHeaderCrcAlone) {
  if (!HaveArj()) GTEST_SKIP() << "no arj";
  Tree t;
  Inputs(t, InfectedCopy(ProgramBytes(3000, 3)));
  std::string path = MakeArchive(t, Archives[0]);
  std::string before = ReadBytes(path);
  StringBytes old(before);
  auto archive = Read(old);
  Change change;
  change.index = IndexOf(*archive, "SUB/PLAY.COM");
  change.name = "SUB/PLAY.VIR";
  std::string after = Rewritten(before, change);
  ASSERT_EQ(after.size(), before.size());
  std::size_t name = before.find("SUB/PLAY.COM");
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) changed.push_back(i);
  // "COM" to "VIR", and at most the four bytes of the CRC after the comment.
  ASSERT_GE(changed.size(), 3u);
  EXPECT_EQ(changed[0], name + 9);
  EXPECT_LE(changed.back(), name + 13 + 1 + 4);
  t.tree.File("R.ARJ", after);
  EXPECT_EQ(Sh("arj t " + t.tree / "R.ARJ"), 0);
  auto listed = ArjListing(path), renamed = ArjListing(t.tree / "R.ARJ");
  EXPECT_EQ(renamed["SUB/PLAY.VIR"], listed["SUB/PLAY.COM"]);
  t.tree.Directory("out");
  ASSERT_EQ(Sh("cd " + t.tree / "out" + " && arj x -y ../R.ARJ"), 0);
  EXPECT_TRUE(ReadBytes(t.tree / "out/SUB/PLAY.VIR") == t.files["SUB/PLAY.COM"]);
}

TEST(ArjFormat, EncryptedMembersAndVolumesOfASetAreNamedAndNotRead) {
  if (!HaveArj()) GTEST_SKIP() << "no arj";
  TempTree tree;
  tree.File("S.TXT", Text(3000));
  tree.File("BIG", ProgramBytes(150000, 4));
  ASSERT_EQ(Sh("cd " + tree.Path() + " && arj a -gsecret -y G.ARJ S.TXT"), 0);
  ASSERT_EQ(Sh("cd " + tree.Path() + " && arj a -v50k -y V.ARJ BIG"), 0);
  StringBytes garbled(ReadBytes(tree / "G.ARJ"));
  auto archive = Read(garbled);
  ASSERT_EQ(archive->Members().size(), 1u);
  EXPECT_EQ(archive->Members()[0].cannotUnpack, "is encrypted");
  std::uint64_t budget = 1u << 20;
  EXPECT_FALSE(archive->Unpack(garbled, 0, budget, [](const char*, std::size_t) { return true; }));
  EXPECT_EQ(DosError(), ErrorCannotRead);
  for (const char* volume : {"V.ARJ", "V.A01"}) {
    StringBytes bytes(ReadBytes(tree / volume));
    EXPECT_FALSE(host::archives::ArjFormat().Recognise(bytes, volume)) << volume;
    EXPECT_FALSE(host::archives::ArjFormat().Make()->Read(bytes)) << volume;
    EXPECT_EQ(DosError(), ErrorNotAllowed) << volume;
  }
}

// Recovery records that arj keeps after the archive (-hk) are made over its
// bytes: a rewrite would leave them wrong, so none is made.
TEST(ArjFormat, AnArchiveWithRecoveryRecordsIsReadButNotWrittenAnew) {
  if (!HaveArj()) GTEST_SKIP() << "no arj";
  TempTree tree;
  tree.File("A.TXT", Text(3000));
  ASSERT_EQ(Sh("cd " + tree.Path() + " && arj a -hk -y P.ARJ A.TXT"), 0);
  ASSERT_EQ(Sh("cd " + tree.Path() + " && arj a -y T.ARJ A.TXT"), 0);
  StringBytes protectedBytes(ReadBytes(tree / "P.ARJ"));
  auto archive = Read(protectedBytes);
  ASSERT_EQ(archive->Members().size(), 1u);
  EXPECT_TRUE(Unpacked(*archive, protectedBytes, 0) == Text(3000));
  EXPECT_EQ(archive->CannotRewrite(), "it holds ARJ recovery records");
  StringBytes plain(ReadBytes(tree / "T.ARJ"));
  EXPECT_EQ(Read(plain)->CannotRewrite(), "");
}

std::uint32_t Le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}
void SetLe(std::string& s, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The place of each header of the archive: its id; from the format's description.
std::vector<std::size_t> Headers(const std::string& a) {
  std::vector<std::size_t> at;
  std::size_t p = 0;
  while (true) {
    at.push_back(p);
    std::size_t size = static_cast<unsigned char>(a[p + 2]) | static_cast<unsigned char>(a[p + 3])
                                                                  << 8;
    if (size == 0) break;
    std::size_t next = p + 4 + size + 4 + 2;  // no extended headers in these
    if (at.size() > 1) next += Le32(a, p + 4 + 12);
    p = next;
  }
  return at;
}

// The basic header at h with field at..at+width set to value, its CRC made right.
std::string WithField(std::string a, std::size_t h, std::size_t at, std::uint64_t value,
                      int width) {
  SetLe(a, h + 4 + at, value, width);
  std::size_t size = static_cast<unsigned char>(a[h + 2]) | static_cast<unsigned char>(a[h + 3])
                                                                << 8;
  SetLe(a, h + 4 + size, crc32_z(0, reinterpret_cast<const Bytef*>(a.data() + h + 4), size), 4);
  return a;
}

TEST(ArjFormat, ArchivesAreRecognisedByTheirContents) {
  if (!HaveArj()) GTEST_SKIP() << "no arj";
  Tree t;
  Inputs(t, ProgramBytes(100, 5));
  std::string arj = ReadBytes(MakeArchive(t, Archives[0]));
  std::string sfx = ReadBytes(MakeArchive(t, Archives[6]));
  std::string program = ReadBytes("/bin/true");
  struct Case {
    const char* what;
    std::string bytes;
    const char* name;
    bool recognised;
  };
  std::string crc = arj;
  crc[12] = static_cast<char>(crc[12] ^ 1);  // in the main header's stamp
  // Bytes that lead with ARJ's id and a size that fits, and are no ARJ.
  std::mt19937 random(11);
  std::string noise = std::string("\x60\xEA\x40\x00", 4);
  for (int i = 0; i < 200; ++i) noise += static_cast<char>(random());
  std::string fileFirst =
      arj.substr(Headers(arj)[1]);  // a file's header where the main one belongs
  std::string hostless = WithField(arj, 0, 3, 0x40, 1);  // a host the format does not name
  const Case cases[] = {
      {"an archive", arj, "GAMES.ARJ", true},
      {"an archive of another name", arj, "GAMES.DAT", true},
      {"text named as an archive", Text(4000), "GAMES.ARJ", false},
      {"a main header whose CRC fails", crc, "GAMES.ARJ", true},
      {"the id and a size, then noise", noise, "GAMES.ARJ", false},
      {"a file's header first", fileFirst, "GAMES.ARJ", false},
      {"a main header of no known host", hostless, "GAMES.ARJ", false},
      {"a program with a damaged archive behind it", program + crc, "TRUE.EXE", false},
      {"a self-extractor", sfx, "GAMES.EXE", true},
      {"a program alone", program, "TRUE.EXE", false},
      {"a program with an archive's id in it", program + "\x60\xEA\x20\x00" + Text(100), "TRUE.EXE",
       false},
      {"an archive within a program's other data", program + arj + Text(100), "TRUE.EXE", false},
      {"an archive behind a program", program + arj, "TRUE.EXE", true},
  };
  for (const Case& c : cases) {
    StringBytes bytes(c.bytes);
    EXPECT_EQ(host::archives::ArjFormat().Recognise(bytes, c.name), c.recognised) << c.what;
  }
}

TEST(ArjFormat, HostileArchivesAreRefusedWithTheirReason) {
  if (!HaveArj()) GTEST_SKIP() << "no arj";
  TempTree tree;
  tree.File("A.TXT", Text(30000));
  tree.File("B.COM", ProgramBytes(3000, 6));
  ASSERT_EQ(Sh("cd " + tree.Path() + " && arj a -m1 -y T.ARJ A.TXT B.COM"), 0);
  const std::string a = ReadBytes(tree / "T.ARJ");
  auto h = Headers(a);
  ASSERT_EQ(h.size(), 4u);  // main, A.TXT, B.COM, the end
  std::string flipped = a;
  flipped[h[1] + 20] = static_cast<char>(flipped[h[1] + 20] ^ 0x40);
  std::string badCrc = WithField(a, h[1], 20, Le32(a, h[1] + 4 + 20) ^ 1, 4);
  const Refusal cases[] = {
      {"cut in the main header", a.substr(0, 20), false, 0, "its main header is missing"},
      {"the main header's CRC wrong",
       [&] {
         std::string s = a;
         s[h[1] - 6] = static_cast<char>(s[h[1] - 6] ^ 1);  // in its CRC-32
         return s;
       }(),
       false, 0, "a header fails its CRC check"},
      {"cut in a file's header", a.substr(0, h[1] + 10), false, 0, "it ends early"},
      {"cut in a member's data", a.substr(0, h[2] - 10), false, 0,
       "a member's data runs past the end of the file"},
      {"cut before the end", a.substr(0, h[3]), false, 0, "it ends early"},
      {"a header's CRC wrong", flipped, false, 0, "a header fails its CRC check"},
      {"a member claiming 4 GiB packed", WithField(a, h[1], 12, 0xFFFFFFF0u, 4), false, 0,
       "a member's data runs past the end of the file"},
      {"a header longer than the format allows",
       [&] {
         std::string s = a;
         SetLe(s, h[1] + 2, 2601, 2);
         return s;
       }(),
       false, 0, "a header is longer than the format allows"},
      {"a fixed part longer than its header", WithField(a, h[1], 0, 0xFF, 1), false, 0,
       "a header's fixed part does not fit in it"},
      {"a member claiming 4 GiB unpacked", WithField(a, h[1], 16, 0xFFFFFFF0u, 4), true, 1u << 30,
       "a member's packed data ends early"},
      {"a member's CRC wrong", badCrc, true, 1u << 30, "a member fails its CRC check"},
      {"more than the unpack limit", a, true, 1000,
       "the archive unpacks to more than the limit for one archive (--unpack-limit)"},
  };
  ExpectRefused(host::archives::ArjFormat(), cases);
}

TEST(ArjFormat, ARewriteThatDoesNotReadBackOrIsNotWrittenFails) {
  if (!HaveArj()) GTEST_SKIP() << "no arj";
  TempTree tree;
  tree.File("A.TXT", Text(30000));
  tree.File("B.COM", InfectedCopy(ProgramBytes(3000, 7)));
  tree.File("C.TXT", Text(5000));
  ASSERT_EQ(Sh("cd " + tree.Path() + " && arj a -m2 -y T.ARJ A.TXT B.COM C.TXT"), 0);
  const std::string a = ReadBytes(tree / "T.ARJ");
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "rename" : "heal");
    Change change = Heal(1, ProgramBytes(3000, 7));
    if (rename) {
      change.contents = nullptr;
      change.name = "B.VIR";
    }
    // A byte of each part changed in the new archive: before the member, in
    // its header, in the member after it, past the end.
    ExpectRewriteChecked(host::archives::ArjFormat(), a, change, [&](const std::string& out) {
      return std::vector<std::size_t>{100, a.find("B.") + 1, out.size() - 100, out.size() - 1};
    });
    ExpectTailChecked(host::archives::ArjFormat(), a, change);
  }
}

}  // namespace

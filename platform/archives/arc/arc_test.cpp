// The ARC format, on archives Debian's arc makes during the test (it picks
// each member's method: stored, packed, squeezed, crunched or squashed) and
// on members of the older and the PAK methods written here from the format's
// description: members listed and unpacked as arc extracts them, heals and
// renames that arc then tests clean and lists as before, and headers that
// cannot all be true refused with their reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/archives/arc/arc_format.h"
#include "platform/dos.h"
#include "platform/drive/drive.h"
#include "testing/archive_checks.h"
#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;
using host::archives::Change;

bool HaveArc() {
  return std::system("command -v arc >/dev/null 2>&1") == 0;
}

std::unique_ptr<host::archives::Archive> Read(StringBytes& bytes) {
  return ReadWith(host::archives::ArcFormat(), bytes);
}

std::string Rewritten(const std::string& archive, const Change& change) {
  return testing_support::Rewritten(host::archives::ArcFormat(), archive, change);
}

constexpr unsigned SkewSeed = 3;

// Inputs that lead arc to each of its methods: noise stored, runs packed,
// a steep distribution squeezed, text crunched (or squashed with "q").
std::map<std::string, std::string> Inputs(const std::string& infected) {
  std::mt19937 random(11);
  std::string noise(3000, '\0'), runs, skewed(3000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  for (int i = 0; i < 10; ++i) runs.append(50 + random() % 200, static_cast<char>(random() % 0x90));
  // (Debian's arc drops the last byte of some squeezed members it extracts
  // itself: this one it extracts whole.)
  std::mt19937 seeded(SkewSeed);
  std::exponential_distribution<double> steep(0.15);
  for (char& c : skewed) c = static_cast<char>(std::min(255, static_cast<int>(steep(seeded))));
  return {{"NOISE", noise},
          {"RUNS", runs},
          {"SKEWED", skewed},
          {"TEXT", Text(30000)},
          {"PLAY.COM", infected}};
}

const std::string Touch = "touch -d '1994-05-06 07:08:10' ";
constexpr std::uint16_t TouchDate = (14 << 9) | (5 << 5) | 6;
constexpr std::uint16_t TouchTime = (7 << 11) | (8 << 5) | 5;

std::string MakeArchive(const TempTree& tree, const std::map<std::string, std::string>& inputs,
                        const char* command) {
  tree.Directory("in");
  std::string names;
  for (const auto& [name, bytes] : inputs) {
    tree.File("in/" + name, bytes);
    names += " " + name;
  }
  EXPECT_EQ(Sh(Touch + tree / "in/*"), 0);
  EXPECT_EQ(Sh("cd " + tree / "in" + " && arc " + command + " ../T.ARC" + names), 0);
  EXPECT_EQ(Sh("arc t " + tree / "T.ARC" + " </dev/null"), 0) << "arc tests its own archive clean";
  return ReadBytes(tree / "T.ARC");
}

// What arc lists of each member, keyed by name: all but its sizes and
// stowage, which a heal changes.
std::map<std::string, std::string> Listing(const std::string& archive) {
  std::map<std::string, std::string> fields;
  std::istringstream out(Capture("arc v " + archive + " </dev/null"));
  for (std::string line; std::getline(out, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "NOISE  3000  --  0%  3000  20 Dec 26  5:39p  7681"
    if (w.size() == 10 && w[0] != "Name")
      fields[w[0]] = w[5] + " " + w[6] + " " + w[7] + " " + w[8] + " " + w[9];
  }
  return fields;
}

void Le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// ARC's CRC-16, written here from its definition.
// A member as the format's description lays it out: method 1 with the short header.
std::string Member(int method, const std::string& name, const std::string& data,
                   std::uint64_t size) {
  std::string h = "\x1A";
  h += static_cast<char>(method);
  std::string field = name;
  field.resize(13, '\0');
  h += field;
  Le(h, data.size(), 4);
  Le(h, TouchDate, 2);
  Le(h, TouchTime, 2);
  Le(h, Crc16(data), 2);
  if (method != 1) Le(h, size, 4);
  return h + data;
}
const std::string End("\x1A\x00", 2);

TEST(ArcFormat, ArchivesArcMakesListAndUnpackAsArcExtractsThem) {
  if (!HaveArc()) GTEST_SKIP() << "no arc";
  auto inputs = Inputs(InfectedCopy(ProgramBytes(5000, 1)));
  std::set<int> methods;
  for (const char* command : {"a", "aq"}) {
    SCOPED_TRACE(command);
    TempTree tree;
    std::string a = MakeArchive(tree, inputs, command);
    tree.Directory("out");
    ASSERT_EQ(Sh("cd " + tree / "out" + " && arc x ../T.ARC </dev/null"), 0);
    StringBytes bytes(a);
    EXPECT_TRUE(host::archives::ArcFormat().Recognise(bytes, "T.ARC"));
    auto archive = Read(bytes);
    ASSERT_EQ(archive->Members().size(), inputs.size());
    for (std::size_t i = 0; i < archive->Members().size(); ++i) {
      const auto& m = archive->Members()[i];
      SCOPED_TRACE(m.name);
      methods.insert(a.at(m.data - 29 + 1));  // the headers of arc's methods are 29 bytes
      ASSERT_TRUE(inputs.count(m.name));
      EXPECT_EQ(m.size, inputs[m.name].size());
      EXPECT_EQ(m.date, TouchDate);
      EXPECT_EQ(m.time, TouchTime);
      EXPECT_EQ(m.cannotUnpack, "");
      std::string contents = Unpacked(*archive, bytes, i);
      EXPECT_TRUE(contents == inputs[m.name]);
      EXPECT_TRUE(contents == ReadBytes(tree / ("out/" + m.name)));
    }
  }
  for (int method : {2, 3, 4, 8, 9})
    EXPECT_TRUE(methods.count(method)) << "arc never used method " << method;
}

TEST(ArcFormat, AHealStoresTheMemberAndArcTestsTheArchiveClean) {
  if (!HaveArc()) GTEST_SKIP() << "no arc";
  std::string original = Text(5000);  // a program arc packs: its heal must store it
  std::string healed = HealedForm(original);
  auto inputs = Inputs(InfectedCopy(original));
  struct Case {
    const char* what;
    const char* command;
    std::string after;  // appended after the end mark
  };
  const Case cases[] = {{"crunched", "a", ""},
                        {"squashed", "aq", ""},
                        {"bytes after the end mark", "a", "PAK comments"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    std::string before = MakeArchive(tree, inputs, c.command) + c.after;
    tree.File("T.ARC", before);
    auto listed = Listing(tree / "T.ARC");
    ASSERT_EQ(listed.size(), inputs.size());
    StringBytes old(before);
    auto archive = Read(old);
    std::size_t play = IndexOf(*archive, "PLAY.COM");
    std::size_t headerAt = before.find("PLAY.COM") - 2;
    std::string after = Rewritten(before, Heal(play, healed));
    tree.File("H.ARC", after);
    EXPECT_EQ(Sh("arc t " + tree / "H.ARC" + " </dev/null"), 0);
    // Its time kept, its CRC the healed program's.
    auto relisted = Listing(tree / "H.ARC");
    char crc[16];
    std::snprintf(crc, sizeof crc, "%04x", Crc16(healed));
    std::string& listedPlay = listed["PLAY.COM"];
    listedPlay = listedPlay.substr(0, listedPlay.rfind(' ') + 1) + crc;
    EXPECT_EQ(relisted, listed);
    tree.Directory("out");
    ASSERT_EQ(Sh("cd " + tree / "out" + " && arc x ../H.ARC </dev/null"), 0);
    for (auto& [name, bytes] : inputs)
      EXPECT_TRUE(ReadBytes(tree / ("out/" + name)) == (name == "PLAY.COM" ? healed : bytes))
          << name;
    EXPECT_EQ(after.compare(0, headerAt, before, 0, headerAt), 0);
    EXPECT_EQ(after.substr(after.size() - c.after.size() - 2), End + c.after);
    EXPECT_NE(before[headerAt + 1], 2) << "packed";
    EXPECT_EQ(after[headerAt + 1], 2) << "stored";
  }
}

TEST(ArcFormat, MembersOfOtherMethodsAreNamedAndTheOldestHeaderIsHealedToday) {
  if (!HaveArc()) GTEST_SKIP() << "no arc";
  std::string program = InfectedCopy(ProgramBytes(3000, 3));
  std::string healed = HealedForm(ProgramBytes(3000, 3));
  std::string a = Member(1, "OLD.COM", program, program.size()) +
                  Member(5, "FIVE.TXT", "xxxx", 10) + Member(10, "CRUSH.TXT", "yyyy", 10) +
                  Member(11, "DISTIL.TXT", "zz", 10) + Member(2, "LAST.TXT", "last", 4) + End;
  TempTree tree;
  tree.File("O.ARC", a);
  StringBytes bytes(a);
  auto archive = Read(bytes);
  ASSERT_EQ(archive->Members().size(), 5u);
  const char* why[] = {"", "uses compression method 5, which klaricom cannot read",
                       "uses PAK compression method 10, which klaricom cannot read",
                       "uses PAK compression method 11, which klaricom cannot read", ""};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(archive->Members()[i].cannotUnpack, why[i]) << i;
  EXPECT_TRUE(Unpacked(*archive, bytes, 0) == program);
  std::uint64_t budget = 100;
  EXPECT_FALSE(archive->Unpack(bytes, 1, budget, [](const char*, std::size_t) { return true; }));
  EXPECT_EQ(DosError(), ErrorCannotRead);
  // The member of method 1 becomes one of method 2, with the longer header.
  std::string after = Rewritten(a, Heal(0, healed));
  EXPECT_EQ(after, Member(2, "OLD.COM", healed, healed.size()) + a.substr(25 + program.size()));
}

TEST(ArcFormat, ARenameChangesTheNameAlone) {
  if (!HaveArc()) GTEST_SKIP() << "no arc";
  TempTree tree;
  auto inputs = Inputs(InfectedCopy(ProgramBytes(3000, 4)));
  std::string before = MakeArchive(tree, inputs, "a");
  auto listed = Listing(tree / "T.ARC");
  StringBytes old(before);
  auto archive = Read(old);
  Change change;
  change.index = IndexOf(*archive, "PLAY.COM");
  change.name = "PLAY.VIR";
  std::string after = Rewritten(before, change);
  std::string expected = before;
  expected.replace(before.find("PLAY.COM"), 8, "PLAY.VIR");
  EXPECT_TRUE(after == expected);
  tree.File("R.ARC", after);
  EXPECT_EQ(Sh("arc t " + tree / "R.ARC" + " </dev/null"), 0);
  auto renamed = Listing(tree / "R.ARC");
  EXPECT_EQ(renamed["PLAY.VIR"], listed["PLAY.COM"]);
  change.name = "A-LONG-NAME.VIR";
  MemoryFile out;
  EXPECT_FALSE(archive->Rewrite(old, change, out));
}

TEST(ArcFormat, ArchivesAreRecognisedByTheirContents) {
  std::string a = Member(2, "A.TXT", "hello", 5) + Member(2, "B.COM", "program", 7) + End;
  struct Case {
    const char* what;
    std::string bytes;
    bool recognised;
  };
  const Case cases[] = {
      {"an archive", a, true},
      {"one member cut short", a.substr(0, 31), true},  // reading it says why
      {"text", Text(3000), false},
      {"a mark and a name of control bytes", "\x1A\x02\x01\x02" + Text(100), false},
      {"a method past PAK's", "\x1A\x0C" + a.substr(2), false},
      // Reading it says it is damaged.
      {"a first member whose next header is not one", Member(2, "A.TXT", "hello", 5) + Text(100),
       true},
      {"the end mark alone", End, false},
  };
  for (const Case& c : cases) {
    StringBytes bytes(c.bytes);
    EXPECT_EQ(host::archives::ArcFormat().Recognise(bytes, "GAMES.ARC"), c.recognised) << c.what;
  }
}

TEST(ArcFormat, HostileArchivesAreRefusedWithTheirReason) {
  if (!HaveArc()) GTEST_SKIP() << "no arc";
  TempTree tree;
  std::string text = Text(30000);
  std::string a = MakeArchive(tree, {{"A.TXT", text}, {"B.COM", ProgramBytes(3000, 6)}}, "a");
  ASSERT_EQ(a[1], 8) << "crunched";
  std::size_t second = a.find(
      "\x1A\x02"
      "B.COM");
  auto set = [&](std::size_t at, std::uint64_t value, int width) {
    std::string s = a;
    for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(value >> (8 * i));
    return s;
  };
  const Refusal cases[] = {
      {"cut in a header", a.substr(0, 10), false, 0, "the archive is damaged: it ends early"},
      {"cut in a member's data", a.substr(0, second - 10), false, 0,
       "the archive is damaged: a member's data runs past the end of the file"},
      {"no end mark", a.substr(0, a.size() - 2), false, 0, "the archive is damaged: it ends early"},
      {"no header where one should be", a.substr(0, second) + "garbage", false, 0,
       "the archive is damaged: a header is missing where one should start"},
      {"a name with no end", set(2, 0x4141414141414141u, 8).replace(10, 5, "AAAAA"), false, 0,
       "the archive is damaged: a header's name is not a name"},
      {"a member claiming 4 GiB packed", set(15, 0xFFFFFFF0u, 4), false, 0,
       "the archive is damaged: a member's data runs past the end of the file"},
      {"a member claiming 4 GiB unpacked", set(25, 0xFFFFFFF0u, 4), true, 1u << 30,
       "the archive is damaged: a member's packed data ends early"},
      {"a member's CRC wrong", set(23, 0x1234, 2), true, 1u << 30,
       "the archive is damaged: a member fails its CRC check"},
      {"more than the unpack limit", a, true, 1000,
       "the archive unpacks to more than the limit for one archive (--unpack-limit)"},
  };
  ExpectRefused(host::archives::ArcFormat(), cases);
}

TEST(ArcFormat, ARewriteThatDoesNotReadBackOrIsNotWrittenFails) {
  if (!HaveArc()) GTEST_SKIP() << "no arc";
  TempTree tree;
  std::string a = MakeArchive(tree, Inputs(InfectedCopy(ProgramBytes(3000, 7))), "a");
  StringBytes bytes(a);
  const std::size_t play = IndexOf(*Read(bytes), "PLAY.COM");
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "rename" : "heal");
    Change change = Heal(play, ProgramBytes(3000, 7));
    if (rename) {
      change.contents = nullptr;
      change.name = "PLAY.VIR";
    }
    ExpectRewriteChecked(host::archives::ArcFormat(), a, change, [&](const std::string& out) {
      return std::vector<std::size_t>{100, a.find("PLAY.") + 1, out.size() - 100, out.size() - 1};
    });
    ExpectTailChecked(host::archives::ArcFormat(), a, change);
  }
}

}  // namespace

// The ZOO format. No ZOO archiver is in Debian: the archives are built here,
// by a small writer and LZW packer of the tests' own made from the format's
// description (the lh5 data are jlha's), and proved by unar and lsar, which
// list, test and extract them before and after each heal and rename.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "platform/archives/zoo/zoo_format.h"
#include "platform/dos.h"
#include "platform/drive/drive.h"
#include "testing/archive_checks.h"
#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/snapshot.h"
#include "testing/transcript.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;
using host::archives::Change;

bool HaveUnar() {
  return std::system("command -v unar lsar jlha >/dev/null 2>&1") == 0;
}

std::string Le16(unsigned v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
std::string Le32(std::uint32_t v) {
  return Le16(v & 0xFFFF) + Le16(v >> 16);
}
void SetLe(std::string& s, std::size_t at, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t GetLe(const std::string& s, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// ZOO's LZW, packed as the format describes it: codes of 9 to 13 bits, the
// lowest bit first, 256 to clear the table (first, and whenever it fills),
// 257 to end; a code is as wide as the reader's table then needs.
std::string Lzw(const std::string& in) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  auto put = [&](unsigned code, int width) {
    bits |= code << held;
    held += width;
    while (held >= 8) {
      out += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      held -= 8;
    }
  };
  std::map<std::pair<int, unsigned char>, int> table;
  int emitted = 0;  // codes since the last clear
  auto width = [&] {
    unsigned readerFree = 258 + static_cast<unsigned>(emitted > 0 ? emitted - 1 : 0);
    int w = 9;
    while (w < 13 && readerFree >= (1u << w)) ++w;
    return w;
  };
  put(256, 9);
  int w = -1;
  for (unsigned char c : in) {
    if (w < 0) {
      w = c;
      continue;
    }
    auto found = table.find({w, c});
    if (found != table.end()) {
      w = found->second;
      continue;
    }
    put(static_cast<unsigned>(w), width());
    ++emitted;
    unsigned next = 258 + static_cast<unsigned>(emitted - 1);
    table[{w, c}] = static_cast<int>(next);
    if (next == 8191) {
      put(256, width());
      table.clear();
      emitted = 0;
    }
    w = c;
  }
  if (w >= 0) {
    put(static_cast<unsigned>(w), width());
    ++emitted;
  }
  put(257, width());
  if (held > 0) out += static_cast<char>(bits & 0xFF);
  return out;
}

struct ZooFile {
  std::string name;       // its DOS name, and its long name where long
  std::string directory;  // type 2 only
  std::string data;
  int method = 0;
  bool longEntry = false;
  bool deleted = false;
  std::string comment;
  std::string packed;  // where method 2: the lh5 data, else made here
};

// An archive from the layout: the header (42 bytes, version 2, with the
// archive's comment where given), then each entry followed by its data
// and its comment, and the chain's end, an entry whose next place is 0.
std::string MakeZoo(const std::vector<ZooFile>& files, const std::string& comment = "") {
  std::string text = "ZOO 2.10 Archive.\x1A";
  text.resize(20, '\0');
  std::string out = text + Le32(0xFDC4A7DC) + Le32(42) + Le32(static_cast<std::uint32_t>(-42)) +
                    std::string("\x02\x00\x01", 3) + Le32(0) + Le16(0) + std::string(1, '\0');
  if (!comment.empty()) {
    SetLe(out, 35, static_cast<std::uint32_t>(out.size()), 4);
    SetLe(out, 39, static_cast<unsigned>(comment.size()), 2);
    SetLe(out, 24, static_cast<std::uint32_t>(out.size() + comment.size()), 4);
    SetLe(out, 28, static_cast<std::uint32_t>(-(out.size() + comment.size())), 4);
    out += comment;
  }
  auto entry = [](const ZooFile& f, std::uint32_t at, std::uint32_t next,
                  const std::string& packed) {
    std::string e = Le32(0xFDC4A7DC);
    e += static_cast<char>(f.longEntry ? 2 : 1);
    e += static_cast<char>(f.method);
    std::uint32_t data = at + (f.longEntry ? 56 : 51);
    std::string variable;
    if (f.longEntry) {
      std::string name = f.name + '\0', directory = f.directory.empty() ? "" : f.directory + '\0';
      variable = std::string(1, static_cast<char>(name.size())) +
                 std::string(1, static_cast<char>(directory.size())) + name + directory + Le16(0) +
                 std::string("\x20\x00\x00", 3) + Le16(0) + Le16(0);
      data += static_cast<std::uint32_t>(variable.size());
    }
    e += Le32(next) + Le32(data) + Le16((14 << 9) | (5 << 5) | 6) + Le16((7 << 11) | (8 << 5) | 5) +
         Le16(Crc16(f.data)) + Le32(static_cast<std::uint32_t>(f.data.size())) +
         Le32(static_cast<std::uint32_t>(packed.size())) + std::string("\x02\x01", 2) +
         std::string(1, f.deleted ? '\x01' : '\0') + std::string(1, '\0');
    e += Le32(f.comment.empty() ? 0 : data + static_cast<std::uint32_t>(packed.size())) +
         Le16(static_cast<unsigned>(f.comment.size()));
    std::string dos = f.name.substr(0, 12);
    dos.resize(13, '\0');
    e += dos;
    if (f.longEntry) {
      e += Le16(static_cast<unsigned>(variable.size())) + std::string("\x7F", 1) + Le16(0) +
           variable;
      SetLe(e, 54, Crc16(e), 2);
    }
    return e;
  };
  for (const ZooFile& f : files) {
    std::string packed = f.method == 1 ? Lzw(f.data) : f.method == 2 ? f.packed : f.data;
    auto at = static_cast<std::uint32_t>(out.size());
    std::size_t size = entry(f, at, 0, packed).size() + packed.size() + f.comment.size();
    out += entry(f, at, static_cast<std::uint32_t>(at + size), packed) + packed + f.comment;
  }
  ZooFile end;
  end.longEntry = true;
  std::string last = entry(end, static_cast<std::uint32_t>(out.size()), 0, "");
  return out + last;
}

// The lh5 data jlha packs of data.
std::string Lh5(const std::string& data) {
  TempTree tree;
  tree.File("in/F", data);
  EXPECT_EQ(Sh("cd " + tree / "in" + " && jlha a0o5 ../F.LZH F >/dev/null"), 0);
  std::string lzh = ReadBytes(tree / "F.LZH");
  std::size_t header = 2 + static_cast<unsigned char>(lzh[0]);
  EXPECT_EQ(lzh.substr(2, 5), "-lh5-");
  return lzh.substr(header, GetLe(lzh, 7, 4));
}

std::string Text(std::size_t size, int seed) {
  std::mt19937 random(static_cast<unsigned>(seed));
  const char* words[] = {"the ",  "quick ", "brown ", "fox ", "jumps ",
                         "over ", "lazy ",  "dog ",   "\r\n"};
  std::string s;
  while (s.size() < size) s += words[random() % 9];
  s.resize(size);
  return s;
}

struct Inputs {
  std::string program = ProgramBytes(3000, 41);
  std::string infected = InfectedCopy(program);
  std::string text =
      Text(60000, 1) + ProgramBytes(30000, 43);  // fills the LZW table more than once
  std::string noise = ProgramBytes(5000, 42);
};

// The forms of archive the tests read: each a few members in the chain.
std::vector<ZooFile> Files(const Inputs& in, int form) {
  ZooFile play{"PLAY.COM", "", in.infected, 0, false, false, "", ""};
  ZooFile text{"README.TXT", "", in.text, 1, false, false, "", ""};
  ZooFile noise{"NOISE.DAT", "", in.noise, 0, false, false, "", ""};
  switch (form) {
    case 0:  // old entries, stored and LZW
      return {text, play, noise};
    case 1: {  // long entries with directories, a comment, a deleted one
      ZooFile gone{"GONE.TXT", "", "deleted", 0, true, true, "", ""};
      play.longEntry = text.longEntry = noise.longEntry = true;
      play.directory = "GAMES";
      play.comment = "the member's own comment";
      text.name = "A LONG NAME.TXT";
      return {gone, text, play, noise};
    }
    default: {  // lh5 and LZW
      play.method = 2;
      play.packed = Lh5(in.infected);
      play.longEntry = true;
      return {play, text, noise};
    }
  }
}

std::string PathOf(const ZooFile& f) {
  return f.directory.empty() ? f.name : f.directory + "/" + f.name;
}

// What unar extracts of the archive, every file by its path.
std::map<std::string, std::string> Unarred(const TempTree& tree, const std::string& archive) {
  std::string out = tree / "out";
  Sh("rm -rf " + out);
  EXPECT_EQ(Sh("unar -q -f -o " + out + " -D " + archive + " >/dev/null"), 0);
  return Contents(out);
}

// The stamp lsar lists of each entry, by its name.
std::map<std::string, std::string> Stamps(const std::string& archive) {
  std::map<std::string, std::string> stamps;
  std::string listing = Capture("lsar -L " + archive + " 2>/dev/null"), name;
  for (std::size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = listing.substr(at, end - at);
    if (line.rfind("  Name:", 0) == 0) name = line.substr(line.find_first_not_of(' ', 7));
    if (line.rfind("  Last modified:", 0) == 0)
      stamps[name] = line.substr(line.find_first_not_of(' ', 16), 19);
  }
  return stamps;
}

std::unique_ptr<host::archives::Archive> Read(StringBytes& bytes) {
  return ReadWith(host::archives::ZooFormat(), bytes);
}

TEST(ZooFormat, ArchivesListAndUnpackAsUnarExtractsThem) {
  if (!HaveUnar()) GTEST_SKIP() << "no unar or jlha";
  Inputs in;
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    std::vector<ZooFile> files = Files(in, form);
    std::string bytes = MakeZoo(files, form == 1 ? "the archive's comment" : "");
    TempTree tree;
    tree.File("T.ZOO", bytes);
    ASSERT_EQ(Sh("lsar -t " + tree / "T.ZOO" + " >/dev/null"), 0);
    std::map<std::string, std::string> unarred = Unarred(tree, tree / "T.ZOO");
    StringBytes memory(bytes);
    EXPECT_TRUE(host::archives::ZooFormat().Recognise(memory, "T.ZOO"));
    auto archive = Read(memory);
    std::size_t live = 0;
    for (const ZooFile& f : files) {
      if (f.deleted) continue;
      ++live;
      SCOPED_TRACE(PathOf(f));
      std::size_t i = IndexOf(*archive, PathOf(f));
      const auto& m = archive->Members()[i];
      EXPECT_EQ(m.size, f.data.size());
      EXPECT_EQ(m.date, (14 << 9) | (5 << 5) | 6);
      EXPECT_EQ(m.time, (7 << 11) | (8 << 5) | 5);
      EXPECT_EQ(m.stored, f.method == 0);
      std::string contents = Unpacked(*archive, memory, i);
      EXPECT_TRUE(contents == f.data);
      EXPECT_TRUE(unarred[PathOf(f)] == f.data) << "unar";
    }
    EXPECT_EQ(archive->Members().size(), live);
    // unar extracts a deleted entry too, and names it so.
    EXPECT_EQ(unarred.size(), files.size());
    EXPECT_EQ(Stamps(tree / "T.ZOO").size(), files.size());
    for (const auto& [name, stamp] : Stamps(tree / "T.ZOO"))
      EXPECT_EQ(stamp, "1994-05-06 07:08:10") << name;
    EXPECT_EQ(
        Capture("lsar -L " + tree / "T.ZOO" + " 2>/dev/null").find("ZooIsDeleted:      Yes") !=
            std::string::npos,
        form == 1);
  }
}

// A heal in each form, of the first member, one in the middle and the
// last, and a rename: unar tests the archive clean and extracts the new
// contents and every other member as it went in.
TEST(ZooFormat, AHealStoresTheMemberAndUnarExtractsTheArchiveClean) {
  if (!HaveUnar()) GTEST_SKIP() << "no unar or jlha";
  Inputs in;
  const std::string healed = HealedForm(in.program);
  for (int form = 0; form < 3; ++form) {
    std::vector<ZooFile> files = Files(in, form);
    std::string bytes = MakeZoo(files, form == 1 ? "the archive's comment" : "");
    for (const ZooFile& target : files) {
      if (target.deleted) continue;
      for (bool rename : {false, true}) {
        SCOPED_TRACE(std::to_string(form) + " " + PathOf(target) +
                     (rename ? " renamed" : " healed"));
        StringBytes old(bytes);
        auto archive = Read(old);
        std::size_t index = IndexOf(*archive, PathOf(target));
        Change change = Heal(index, healed);
        std::string path = PathOf(target);
        std::string renamed = path.substr(0, path.size() - 3) + "VIR";
        if (rename) {
          change.contents = nullptr;
          change.name = renamed;
        }
        MemoryFile out;
        ASSERT_TRUE(archive->Rewrite(old, change, out)) << DosErrorText();
        StringBytes now(out.bytes);
        ASSERT_TRUE(archive->CheckRewrite(old, now, change)) << DosErrorText();
        TempTree tree;
        tree.File("H.ZOO", out.bytes);
        EXPECT_EQ(Sh("lsar -t " + tree / "H.ZOO" + " >/dev/null"), 0);
        std::map<std::string, std::string> unarred = Unarred(tree, tree / "H.ZOO");
        EXPECT_EQ(Stamps(tree / "H.ZOO").size(), files.size());
        for (const ZooFile& f : files) {
          if (f.deleted) continue;
          if (PathOf(f) != path) {
            EXPECT_TRUE(unarred[PathOf(f)] == f.data) << PathOf(f);
          } else if (rename) {
            EXPECT_TRUE(unarred[renamed] == f.data);
            EXPECT_EQ(unarred.count(path), 0u);
          } else {
            EXPECT_TRUE(unarred[path] == healed);
          }
        }
        // Read again by the format, the member is stored and unpacks as written.
        StringBytes again(out.bytes);
        auto reread = Read(again);
        EXPECT_EQ(reread->Members()[index].name, rename ? renamed : path);
        if (!rename) {
          EXPECT_TRUE(reread->Members()[index].stored);
          EXPECT_TRUE(Unpacked(*reread, again, index) == healed);
        }
      }
    }
  }
}

TEST(ZooFormat, HostileArchivesAreRefusedWithTheirReason) {
  Inputs in;
  std::vector<ZooFile> files = {{"A.TXT", "", in.text, 1, false, false, "", ""},
                                {"B.COM", "", in.program, 0, false, false, "", ""}};
  const std::string a = MakeZoo(files);
  // The entries' places, from the layout: the first at the header's place,
  // each next one where the one before points.
  std::size_t first = GetLe(a, 24, 4), second = GetLe(a, first + 6, 4);
  auto with = [&](std::size_t at, std::uint32_t value, int width) {
    std::string s = a;
    SetLe(s, at, value, width);
    return s;
  };
  std::string bomb = MakeZoo({{"Z.COM", "", std::string(4 << 20, '\0'), 1, false, false, "", ""}});
  // A member of no data whose place lies between those of two members whose
  // data overlap: the empty one must not hide the overlap.
  std::string hidden = [&] {
    std::string s = MakeZoo({{"A.DAT", "", in.text, 0, false, false, "", ""},
                             {"E.DAT", "", "", 0, false, false, "", ""},
                             {"GAME.COM", "", in.program, 0, false, false, "", ""}});
    std::size_t one = GetLe(s, 24, 4), two = GetLe(s, one + 6, 4), three = GetLe(s, two + 6, 4);
    std::uint32_t data = GetLe(s, one + 10, 4);
    SetLe(s, two + 10, data + 100, 4);
    SetLe(s, three + 10, data + 200, 4);
    return s;
  }();
  const Refusal cases[] = {
      {"cut in the header", a.substr(0, 30), false, 0, "it ends early"},
      {"cut in an entry", a.substr(0, second + 20), false, 0, "it ends early"},
      {"cut in a member's data", a.substr(0, second - 100), false, 0,
       "a member's data runs past the end of the file"},
      {"an entry's tag wrong", with(second, 0x12345678, 4), false, 0,
       "a directory entry is missing where one should start"},
      {"a chain leading back", with(second + 6, static_cast<std::uint32_t>(first), 4), false, 0,
       "a directory entry leads back into the archive"},
      {"a member claiming 4 GiB packed", with(first + 24, 0xFFFFFFF0u, 4), false, 0,
       "a member's data runs past the end of the file"},
      {"two members' data at one place", with(second + 10, GetLe(a, first + 10, 4), 4), false, 0,
       "two parts of the archive overlap"},
      {"two members' data overlapping around an empty member", hidden, false, 0,
       "two parts of the archive overlap"},
      {"a member claiming 4 GiB unpacked", with(first + 20, 0xFFFFFFF0u, 4), true, 1u << 30,
       "a member's packed data unpacks to less than its size"},
      {"a member's CRC wrong", with(first + 18, Crc16(in.text) ^ 1, 2), true, 1u << 30,
       "a member fails its CRC check"},
      {"an LZW code past the table",
       [&] {
         std::string s = a;
         s[GetLe(a, first + 10, 4) + 2] = static_cast<char>(0xFF);
         s[GetLe(a, first + 10, 4) + 3] = static_cast<char>(0xFF);
         return s;
       }(),
       true, 1u << 30, "a member's packed data holds a code past the table"},
      {"a bomb past the budget", bomb, true, 1u << 20,
       "the archive unpacks to more than the limit for one archive (--unpack-limit)"},
  };
  ExpectRefused(host::archives::ZooFormat(), cases);
  // A method not read here is named, not unpacked.
  StringBytes unknown(with(first + 5, 7, 1));
  auto archive = Read(unknown);
  EXPECT_EQ(archive->Members()[0].cannotUnpack,
            "uses compression method 7, which klaricom cannot read");
}

TEST(ZooFormat, ArchivesAreRecognisedByTheirContents) {
  Inputs in;
  std::string zoo = MakeZoo({{"B.COM", "", in.program, 0, false, false, "", ""}});
  std::string minus = zoo;
  minus[28] = static_cast<char>(minus[28] ^ 1);
  std::string untitled = minus;
  untitled.replace(0, 4, "OOZ ");
  struct Case {
    const char* what;
    std::string bytes;
    bool recognised;
  } cases[] = {
      {"an archive", zoo, true},
      {"text named as an archive", Text(4000, 3), false},
      // Its check field wrong, as lsar reads on past it.
      {"the first place not beside its negation", minus, true},
      {"the check wrong and no text of ZOO's", untitled, false},
      {"the header alone", zoo.substr(0, 20), false},
  };
  for (const Case& c : cases) {
    StringBytes bytes(c.bytes);
    EXPECT_EQ(host::archives::ZooFormat().Recognise(bytes, "GAMES.ZOO"), c.recognised) << c.what;
  }
  // The one whose check is wrong is read as lsar reads it, and is not
  // written anew, which would mend that field.
  StringBytes damaged(minus);
  auto archive = Read(damaged);
  ASSERT_EQ(archive->Members().size(), 1u);
  EXPECT_TRUE(Unpacked(*archive, damaged, 0) == in.program);
  EXPECT_NE(archive->CannotRewrite().find("the archive is damaged"), std::string::npos);
  if (HaveUnar()) {
    TempTree tree;
    tree.File("M.ZOO", minus);
    EXPECT_EQ(Sh("lsar -t " + tree / "M.ZOO" + " >/dev/null"), 0);
  }
}

TEST(ZooFormat, ARewriteThatDoesNotReadBackOrIsNotWrittenFails) {
  Inputs in;
  std::vector<ZooFile> files = {{"A.TXT", "", in.text, 1, false, false, "", ""},
                                {"B.COM", "", in.infected, 0, true, false, "", ""},
                                {"C.TXT", "", Text(5000, 4), 0, false, false, "", ""}};
  const std::string a = MakeZoo(files);
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "rename" : "heal");
    Change change = Heal(1, in.program);
    if (rename) {
      change.contents = nullptr;
      change.name = "B.VIR";
    }
    // A byte of each part changed in the new archive: the header, the
    // first member's data, the changed entry, the member after it, the end.
    ExpectRewriteChecked(
        host::archives::ZooFormat(), a, change,
        [&](const std::string& out) {
          return std::vector<std::size_t>{30, 1000, a.find("B.COM") + 1, out.size() - 300,
                                          out.size() - 1};
        },
        true);
    ExpectTailChecked(host::archives::ZooFormat(), a, change);
  }
}

// Through the built klaricom: the infected member of a ZOO archive is
// healed, then in a fresh copy quarantined, and unar extracts the results.
TEST(ZooFormat, TheWalkHealsAndQuarantinesInsideAZooArchive) {
  if (!HaveUnar()) GTEST_SKIP() << "no unar or jlha";
  Inputs in;
  std::vector<ZooFile> files = Files(in, 1);
  const std::string bytes = MakeZoo(files, "the archive's comment");
  TempTree tree;
  tree.File("drive/GAMES.ZOO", bytes);
  std::string archive = tree / "drive/GAMES.ZOO";
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find(Crlf("D:\\GAMES.ZOO\\GAMES\n" + Field("PLAY.COM") + Infected +
                              Healed(in.program.substr(0, 3)))),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Sh("lsar -t " + archive + " >/dev/null"), 0);
  std::map<std::string, std::string> healed = Unarred(tree, archive);
  EXPECT_TRUE(healed["GAMES/PLAY.COM"] == in.program);
  EXPECT_TRUE(healed["A LONG NAME.TXT"] == in.text);
  EXPECT_TRUE(healed["NOISE.DAT"] == in.noise);
  RunResult again = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(again.status, 0) << again.out;

  tree.File("drive/GAMES.ZOO", bytes);
  RunResult q = RunBinary({"--drive", "D=" + (tree / "drive"), "/Q", "D:"}, tree.Path());
  EXPECT_EQ(q.status, 1) << q.out << q.err;
  EXPECT_NE(q.out.find(Crlf(Field("PLAY.COM") + Infected + "  Quarantined as PLAY.VIR\n")),
            std::string::npos)
      << q.out;
  EXPECT_EQ(Sh("lsar -t " + archive + " >/dev/null"), 0);
  std::map<std::string, std::string> renamed = Unarred(tree, archive);
  EXPECT_TRUE(renamed["GAMES/PLAY.VIR"] == in.infected);
  EXPECT_EQ(renamed.count("GAMES/PLAY.COM"), 0u);

  // Damaged, it gives its line and status 2, and stays as it was.
  std::string cut = bytes.substr(0, bytes.size() - 200);
  tree.File("drive/GAMES.ZOO", cut);
  RunResult damaged = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(damaged.status, 2) << damaged.out;
  EXPECT_NE(damaged.out.find("Cannot enter directory D:\\GAMES.ZOO: the archive is damaged: "),
            std::string::npos)
      << damaged.out;
  EXPECT_TRUE(ReadBytes(archive) == cut);

  // Its header's check field wrong, it is walked as lsar reads it, its
  // infected member found, and left as it is with the line that says why.
  std::string unchecked = bytes;
  unchecked[28] = static_cast<char>(unchecked[28] ^ 1);
  tree.File("drive/GAMES.ZOO", unchecked);
  RunResult read = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(read.status, 2) << read.out;
  EXPECT_NE(read.out.find(Crlf(Field("PLAY.COM") + Infected + "  Not healed: ")), std::string::npos)
      << read.out;
  EXPECT_NE(read.out.find("its header's check of where its first entry lies is wrong"),
            std::string::npos)
      << read.out;
  EXPECT_TRUE(ReadBytes(archive) == unchecked);
}

}  // namespace

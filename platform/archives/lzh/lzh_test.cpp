// The LZH format on archives that Debian's jlha makes during the test, at
// header levels 0, 1 and 2 and with each of its methods: listed and unpacked
// as the files that went in, written anew with a member stored or renamed
// and then tested and extracted by lhasa's lha, every other member as it
// was; damaged archives refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "platform/archives/lzh/lzh_format.h"
#include "platform/drive/temporary_file.h"
#include "testing/archive_bytes.h"
#include "testing/archive_checks.h"
#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;
using host::archives::Archive;
using host::archives::Bytes;
using host::archives::Change;
using host::archives::LzhFormat;
using host::archives::Member;

bool HaveTools() {
  return std::system("command -v jlha lhasa >/dev/null 2>&1") == 0;
}

std::string Lower(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// A file that lhasa extracted: it spells the names of DOS archives in
// lower case.
std::string Extracted(const TempTree& tree, std::string name) {
  if (Exists(tree / ("x/" + name))) return ReadBytes(tree / ("x/" + name));
  name = Lower(name);
  return Exists(tree / ("x/" + name)) ? ReadBytes(tree / ("x/" + name)) : "(missing)";
}

bool WasExtracted(const TempTree& tree, std::string name) {
  return Extracted(tree, name) != "(missing)";
}

// The files put in each archive: a program, a text that packs well, and a
// text in a directory.
struct Input {
  std::string program = ProgramBytes(3000, 7);
  std::string text;
  std::string inner;
  Input() {
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i % 17) + " of the text\r\n";
    inner = text.substr(0, 1234) + ProgramBytes(500, 9);
  }
};

// 1995-06-15 10:20:30, local time, as the DOS view shows it.
constexpr std::uint16_t StampDate = ((1995 - 1980) << 9) | (6 << 5) | 15;
constexpr std::uint16_t StampTime = (10 << 11) | (20 << 5) | (30 / 2);

void Stamp(const std::string& path) {
  std::tm tm{};
  tm.tm_year = 95;
  tm.tm_mon = 5;
  tm.tm_mday = 15;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  struct utimbuf times {
    std::mktime(&tm), std::mktime(&tm)
  };
  ::utime(path.c_str(), &times);
}

// An archive made by jlha with its options ("a1o6": level 1, -lh6-).
std::string Made(const TempTree& tree, const Input& input, const std::string& options) {
  tree.Directory("in/SUB");
  tree.File("in/PROG.COM", input.program);
  tree.File("in/TEXT.TXT", input.text);
  tree.File("in/SUB/INNER.TXT", input.inner);
  for (const char* name : {"in/PROG.COM", "in/TEXT.TXT", "in/SUB/INNER.TXT", "in/SUB"})
    Stamp(tree / name);
  std::string archive = tree / "T.LZH";
  std::remove(archive.c_str());
  EXPECT_EQ(
      Sh("cd " + tree / "in" + " && jlha " + options + " " + archive + " PROG.COM TEXT.TXT SUB"),
      0);
  return ReadBytes(archive);
}

struct Listed {
  std::vector<Member> members;
  std::vector<std::string> contents;
  std::string error;
};

Listed List(const std::string& bytes) {
  Listed listed;
  StringBytes in(bytes);
  auto archive = LzhFormat().Make();
  if (!archive->Read(in)) {
    listed.error = std::string(DosErrorText());
    return listed;
  }
  listed.members = archive->Members();
  for (std::size_t i = 0; i < listed.members.size(); ++i) {
    std::string out;
    std::uint64_t budget = 1 << 20;
    bool ok = archive->Unpack(in, i, budget, [&out](const char* p, std::size_t n) {
      out.append(p, n);
      return true;
    });
    if (!ok && listed.error.empty()) listed.error = std::string(DosErrorText());
    listed.contents.push_back(ok ? out : "(failed)");
  }
  return listed;
}

std::string FileContents(host::File& file) {
  std::string out(static_cast<std::size_t>(file.Length()), '\0');
  EXPECT_EQ(file.Read(0, out.data(), static_cast<unsigned>(out.size())),
            static_cast<int>(out.size()));
  return out;
}

// The archive written anew with change, checked, and its bytes.
std::string Rewritten(const std::string& bytes, const Change& change, std::string& error) {
  StringBytes old(bytes);
  auto archive = LzhFormat().Make();
  error.clear();
  if (!archive->Read(old)) return error = std::string(DosErrorText()), std::string();
  auto out = host::TemporaryFile::Make();
  if (!archive->Rewrite(old, change, *out))
    return error = std::string(DosErrorText()), std::string();
  std::string now = FileContents(*out);
  StringBytes again(now);
  if (!archive->CheckRewrite(old, again, change)) return error = std::string(DosErrorText()), now;
  return now;
}

std::string Slashed(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// The members' lines of lhasa's verbose listing, in lower case.
std::vector<std::string> Lines(const std::string& archive) {
  std::string listing = Capture("lhasa v " + archive);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = listing.substr(at, end - at);
    line = Lower(line);
    if (line.find("-lh") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::size_t IndexOf(const Listed& listed, const std::string& name) {
  for (std::size_t i = 0; i < listed.members.size(); ++i)
    if (Slashed(listed.members[i].name) == name) return i;
  ADD_FAILURE() << name << " is not in the archive";
  return 0;
}

// The option strings of jlha: a header level and a method.
const char* const Kinds[] = {"a0", "a1", "a2", "a0z", "a1z", "a2z", "a0o5", "a1o6", "a2o7", "a0o7"};

TEST(LzhFormat, ListsAndUnpacksWhatJlhaPacked) {
  if (!HaveTools()) GTEST_SKIP() << "jlha and lhasa are not installed";
  Input input;
  for (const char* kind : Kinds) {
    SCOPED_TRACE(kind);
    TempTree tree;
    std::string bytes = Made(tree, input, kind);
    StringBytes in(bytes);
    EXPECT_TRUE(LzhFormat().Recognise(in, "T.LZH"));
    Listed listed = List(bytes);
    ASSERT_EQ(listed.error, "");
    ASSERT_EQ(listed.members.size(), 4u);
    struct Want {
      const char* name;
      const std::string* contents;
    } wants[] = {
        {"PROG.COM", &input.program}, {"TEXT.TXT", &input.text}, {"SUB/INNER.TXT", &input.inner}};
    for (const Want& want : wants) {
      std::size_t i = IndexOf(listed, want.name);
      const Member& m = listed.members[i];
      EXPECT_FALSE(m.directory);
      EXPECT_EQ(m.size, want.contents->size());
      EXPECT_TRUE(listed.contents[i] == *want.contents) << want.name;
      EXPECT_EQ(m.date, StampDate) << want.name;
      EXPECT_EQ(m.time, StampTime) << want.name;
      if (m.stored) {
        EXPECT_TRUE(bytes.substr(m.data, m.size) == *want.contents);
      }
    }
    std::size_t sub = IndexOf(listed, "SUB/");
    EXPECT_TRUE(listed.members[sub].directory);
  }
}

// Heals a member and quarantines another in each kind of archive: lhasa tests
// the result clean and extracts the new contents and names, every other
// member as it went in, and the bytes around the changed member are the old
// ones.
TEST(LzhFormat, AMemberWrittenAnewIsStoredAndLhaTestsTheArchiveClean) {
  if (!HaveTools()) GTEST_SKIP() << "jlha and lhasa are not installed";
  Input input;
  std::string healed = HealedForm(input.program) + "healed";
  for (const char* kind : Kinds) {
    SCOPED_TRACE(kind);
    TempTree tree;
    std::string bytes = Made(tree, input, kind);
    Listed before = List(bytes);
    ASSERT_EQ(before.error, "");
    std::string error;
    for (const char* target : {"PROG.COM", "SUB/INNER.TXT"}) {
      SCOPED_TRACE(target);
      std::size_t index = IndexOf(before, target);
      Change heal;
      heal.index = index;
      heal.contents = [&healed](const host::archives::Put& put) {
        return put(healed.data(), 1000) && put(healed.data() + 1000, healed.size() - 1000);
      };
      std::string now = Rewritten(bytes, heal, error);
      ASSERT_EQ(error, "");
      ExpectTailChecked(host::archives::LzhFormat(), bytes, heal);
      Listed after = List(now);
      ASSERT_EQ(after.error, "");
      ASSERT_EQ(after.members.size(), before.members.size());
      for (std::size_t i = 0; i < before.members.size(); ++i) {
        const Member &b = before.members[i], &a = after.members[i];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.date, b.date);
        EXPECT_EQ(a.attribute, b.attribute);
        EXPECT_TRUE(after.contents[i] == (i == index ? healed : before.contents[i])) << i;
      }
      EXPECT_TRUE(after.members[index].stored);
      tree.File("healed.lzh", now);
      EXPECT_EQ(Sh("cd " + tree.Path() + " && lhasa t healed.lzh"), 0);
      // lhasa lists every other member as it was, and the changed one with
      // its stamp, now stored.
      std::vector<std::string> was = Lines(tree / "T.LZH"), is = Lines(tree / "healed.lzh");
      ASSERT_EQ(was.size(), is.size());
      for (std::size_t i = 0; i < was.size(); ++i) {
        if (was[i].find(" " + Lower(target)) == std::string::npos) {
          EXPECT_EQ(is[i], was[i]);
        } else {
          std::size_t method = is[i].find("-lh0-");
          ASSERT_NE(method, std::string::npos) << is[i];
          EXPECT_EQ(is[i].substr(method + 10), was[i].substr(was[i].find("-l") + 10));
        }
      }
      tree.Directory("x");
      EXPECT_EQ(Sh("cd " + tree / "x" + " && lhasa xf ../healed.lzh"), 0);
      EXPECT_TRUE(Extracted(tree, target) == healed);
      EXPECT_TRUE(Extracted(tree, "TEXT.TXT") == input.text);
      if (std::string(target) != "PROG.COM") {
        EXPECT_TRUE(Extracted(tree, "PROG.COM") == input.program);
      }
      std::system(("rm -rf " + tree / "x").c_str());
    }
    for (const char* target : {"PROG.COM", "SUB/INNER.TXT"}) {
      SCOPED_TRACE(target);
      std::string name = target;
      std::string renamed = name.substr(0, name.rfind('.')) + ".VIR";
      Change quarantine;
      quarantine.index = IndexOf(before, name);
      std::string stored = before.members[quarantine.index].name;
      quarantine.name = stored.substr(0, stored.size() - 3) + "VIR";
      std::string now = Rewritten(bytes, quarantine, error);
      ASSERT_EQ(error, "");
      Listed after = List(now);
      ASSERT_EQ(after.error, "");
      EXPECT_EQ(Slashed(after.members[quarantine.index].name), renamed);
      tree.File("renamed.lzh", now);
      EXPECT_EQ(Sh("cd " + tree.Path() + " && lhasa t renamed.lzh"), 0);
      tree.Directory("x");
      EXPECT_EQ(Sh("cd " + tree / "x" + " && lhasa xf ../renamed.lzh"), 0);
      EXPECT_TRUE(Extracted(tree, renamed) == before.contents[quarantine.index]);
      EXPECT_FALSE(WasExtracted(tree, name));
      std::system(("rm -rf " + tree / "x").c_str());
    }
  }
}

}  // namespace

namespace {

// The layout's own arithmetic, for the damaged archives below: where each
// header starts (levels 0 and 1 count their extended headers in the packed
// size; level 2 leads with its whole length), and its checks made right.
std::uint32_t Field(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
  return v;
}

void PutField(std::string& b, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

std::vector<std::size_t> HeaderStarts(const std::string& b) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < b.size() && b[at] != 0;) {
    starts.push_back(at);
    std::size_t length = b[at + 20] == 2 ? Field(b, at, 2) : 2 + Field(b, at, 1);
    at += length + Field(b, at + 7, 4);
  }
  return starts;
}

void FixChecks(std::string& b, std::size_t at) {
  if (b[at + 20] != 2) {
    unsigned sum = 0;
    for (std::size_t i = at + 2; i < at + 2 + Field(b, at, 1); ++i)
      sum += static_cast<unsigned char>(b[i]);
    b[at + 1] = static_cast<char>(sum);
    if (b[at + 20] == 0) return;
  }
  // The common extended header, where the chain has one.
  bool wide = b[at + 20] == 2;
  std::size_t header = wide ? Field(b, at, 2) : 2 + Field(b, at, 1);
  std::size_t p = wide ? at + 26 : at + header, size = Field(b, p - 2, 2), end = p;
  while (size != 0) {
    if (b[p] == 0) {
      std::size_t total = wide ? header : p + size - at;
      std::size_t q = p + size, more = wide ? 0 : Field(b, q - 2, 2);
      while (more != 0) {
        total += more;
        q += more;
        more = Field(b, q - 2, 2);
      }
      PutField(b, p + 1, 0, 2);
      PutField(b, p + 1, Crc16(b.substr(at, total)), 2);
      return;
    }
    end = p + size;
    size = Field(b, end - 2, 2);
    p = end;
  }
}

struct Hostile {
  const char* what;
  const char* kind;  // of jlha
  void (*spoil)(std::string&);
  const char* line;  // a part of the error
  bool onUnpack;     // found when the member is unpacked, not when it is read
};

const Hostile Hostiles[] = {
    {"cut in a header", "a1", [](std::string& b) { b.resize(HeaderStarts(b)[1] + 10); },
     "a header is cut short", false},
    {"cut in a header's extended headers", "a2",
     [](std::string& b) { b.resize(HeaderStarts(b)[1] + 30); },
     "a header runs past the end of the file", false},
    {"cut in a member's data", "a0", [](std::string& b) { b.resize(HeaderStarts(b)[1] + 60); },
     "a member runs past the end of the file", false},
    {"level 0 checksum wrong", "a0", [](std::string& b) { b[HeaderStarts(b)[1] + 23] ^= 1; },
     "a header fails its checksum", false},
    {"level 1 checksum wrong", "a1", [](std::string& b) { b[HeaderStarts(b)[1] + 23] ^= 1; },
     "a header fails its checksum", false},
    {"level 1 header CRC wrong", "a1",
     [](std::string& b) {
       std::size_t at = HeaderStarts(b)[1];
       b[at + 2 + Field(b, at, 1) + 1] ^= 1;  // in its common extended header
     },
     "a header fails its CRC check", false},
    {"level 2 header CRC wrong", "a2", [](std::string& b) { b[HeaderStarts(b)[1] + 15] ^= 1; },
     "a header fails its CRC check", false},
    {"an extended header past its header", "a2",
     [](std::string& b) {
       std::size_t at = HeaderStarts(b)[1];
       PutField(b, at + 24, 0xFFF0, 2);
       FixChecks(b, at);
     },
     "an extended header runs past its header", false},
    {"a packed member claiming 4 GiB", "a2",
     [](std::string& b) {
       std::size_t at = HeaderStarts(b)[1];
       PutField(b, at + 11, 0xFFFFFFFF, 4);
       FixChecks(b, at);
     },
     "unpacks to less than its declared size", true},
    {"a stored member claiming 4 GiB", "a0z",
     [](std::string& b) {
       PutField(b, 11, 0xFFFFFFFF, 4);
       FixChecks(b, 0);
     },
     "has a stored size that is not its size", true},
    {"a packed member's data wrong", "a1",
     [](std::string& b) {
       std::size_t at = HeaderStarts(b)[1];
       b[at + 2 + Field(b, at, 1) + 5 + 10] ^= 0x55;
     },
     "a member ", true},
    {"a stored member's CRC wrong", "a0z", [](std::string& b) { b[100] ^= 1; },
     "a member fails its CRC check", true},
};

TEST(LzhFormat, DamagedArchivesAreRefusedWithWhatIsWrong) {
  if (!HaveTools()) GTEST_SKIP() << "jlha and lhasa are not installed";
  Input input;
  for (const Hostile& hostile : Hostiles) {
    SCOPED_TRACE(hostile.what);
    TempTree tree;
    std::string bytes = Made(tree, input, hostile.kind);
    hostile.spoil(bytes);
    StringBytes in(bytes);
    auto archive = LzhFormat().Make();
    bool read = archive->Read(in);
    ASSERT_EQ(read, hostile.onUnpack) << DosErrorText();
    if (!read) {
      EXPECT_EQ(DosError(), ErrorDamaged);
      EXPECT_EQ(std::string(DosErrorText()),
                std::string("the archive is damaged: ") + hostile.line);
      continue;
    }
    bool failed = false;
    for (std::size_t i = 0; i < archive->Members().size(); ++i) {
      std::uint64_t budget = 1 << 20;
      if (archive->Unpack(in, i, budget, [](const char*, std::size_t) { return true; })) continue;
      failed = true;
      EXPECT_EQ(DosError(), ErrorDamaged);
      EXPECT_NE(std::string(DosErrorText()).find(hostile.line), std::string::npos)
          << DosErrorText();
    }
    EXPECT_TRUE(failed);
  }
}

// A member of 8 MiB of zeros packs to a few hundred bytes: its unpacking
// stops at the archive's budget.
TEST(LzhFormat, UnpackingStopsAtTheBudget) {
  if (!HaveTools()) GTEST_SKIP() << "jlha and lhasa are not installed";
  TempTree tree;
  tree.File("in/ZEROS.BIN", std::string(8 << 20, '\0'));
  ASSERT_EQ(Sh("cd " + tree / "in" + " && jlha a " + tree / "Z.LZH" + " ZEROS.BIN"), 0);
  StringBytes in(ReadBytes(tree / "Z.LZH"));
  ASSERT_LT(in.Size(), 100000u);
  auto archive = LzhFormat().Make();
  ASSERT_TRUE(archive->Read(in));
  std::uint64_t budget = 1 << 20, given = 0;
  EXPECT_FALSE(archive->Unpack(in, 0, budget, [&given](const char*, std::size_t n) {
    given += n;
    return true;
  }));
  EXPECT_EQ(DosError(), ErrorDamaged);
  EXPECT_NE(std::string(DosErrorText()).find("--unpack-limit"), std::string::npos);
  EXPECT_LE(given, 1u << 20);
}

// An archive behind a DOS program, as LHA's self-extractors are: found past
// the program (and past bytes that only look like a header), listed, and
// healed with the program kept as it was.
TEST(LzhFormat, ASelfExtractorsArchiveIsFoundBehindItsProgramAndKeepsIt) {
  if (!HaveTools()) GTEST_SKIP() << "jlha and lhasa are not installed";
  Input input;
  TempTree tree;
  std::string archive = Made(tree, input, "a1");
  std::string program = "MZ" + ProgramBytes(1500, 3);
  for (std::size_t at = 0; (at = program.find("-l", at)) != std::string::npos;) program[at] = '+';
  std::string decoy = std::string(2, 'x') + "-lh5-" + std::string(20, '\x01');
  struct Case {
    std::string bytes;
    bool checkedByLhasa;  // lhasa takes the first "-lh" it finds for the archive
  } cases[] = {{program + archive, true}, {program + decoy + archive, false}};
  for (const Case& c : cases) {
    StringBytes in(c.bytes);
    EXPECT_TRUE(LzhFormat().Recognise(in, "GAMES.EXE"));
    Listed listed = List(c.bytes);
    ASSERT_EQ(listed.error, "");
    std::size_t index = IndexOf(listed, "PROG.COM");
    EXPECT_TRUE(listed.contents[index] == input.program);
    Change heal;
    heal.index = index;
    heal.contents = [](const host::archives::Put& put) { return put("healed", 6); };
    std::string error;
    std::string now = Rewritten(c.bytes, heal, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(now.substr(0, c.bytes.size() - archive.size()),
              c.bytes.substr(0, c.bytes.size() - archive.size()));
    Listed after = List(now);
    EXPECT_EQ(after.contents[index], "healed");
    if (c.checkedByLhasa) {
      tree.File("healed.exe", now);
      EXPECT_EQ(Sh("cd " + tree.Path() + " && lhasa t healed.exe"), 0);
      tree.Directory("x");
      EXPECT_EQ(Sh("cd " + tree / "x" + " && lhasa xf ../healed.exe"), 0);
      EXPECT_EQ(Extracted(tree, "PROG.COM"), "healed");
    }
  }
}

TEST(LzhFormat, OtherFilesAreNotTakenForArchives) {
  Input input;
  std::string header(40, '\0');
  header.replace(2, 5, "-lh5-");
  header[0] = 30;
  header[1] = 1;  // not the sum of its bytes
  header[20] = 1;
  const std::string others[] = {"", input.text, "MZ" + input.program,
                                "MZ" + std::string(100, ' ') + header};
  for (const std::string& bytes : others) {
    StringBytes in(bytes);
    EXPECT_FALSE(LzhFormat().Recognise(in, "GAMES.LZH"));
    EXPECT_FALSE(LzhFormat().Make()->Read(in));
  }
  // At the start, a method's marks make an archive, damaged, whose reading
  // says so.
  StringBytes damaged(header);
  EXPECT_TRUE(LzhFormat().Recognise(damaged, "GAMES.LZH"));
  EXPECT_FALSE(LzhFormat().Make()->Read(damaged));
  EXPECT_EQ(DosError(), ErrorDamaged);
}

}  // namespace

namespace {

// A level 3 archive, which jlha does not make: built here from the layout
// (a word size of 4 in place of a length, 32-bit sizes ending each extended
// header), one stored member in a directory, read and healed, and lhasa
// reads both.
std::string LevelThree(const std::string& data) {
  std::vector<std::pair<char, std::string>> extended = {
      {'\x00', std::string(2, '\0')}, {'\x01', "L3.COM"}, {'\x02', std::string("GAMES\xFF")}};
  std::string chain;
  for (std::size_t i = 0; i < extended.size(); ++i) {
    chain += extended[i].first;
    chain += extended[i].second;
    std::string next(4, '\0');
    if (i + 1 < extended.size())
      PutField(next, 0, static_cast<std::uint32_t>(1 + extended[i + 1].second.size() + 4), 4);
    chain += next;
  }
  std::string h(32, '\0');
  PutField(h, 0, 4, 2);
  h.replace(2, 5, "-lh0-");
  PutField(h, 7, static_cast<std::uint32_t>(data.size()), 4);
  PutField(h, 11, static_cast<std::uint32_t>(data.size()), 4);
  PutField(h, 15, 801000000, 4);  // 1995-05-20
  h[19] = 0x20;
  h[20] = 3;
  PutField(h, 21, Crc16(data), 2);
  h[23] = 'M';
  PutField(h, 24, static_cast<std::uint32_t>(32 + chain.size()), 4);
  PutField(h, 28, 1 + 2 + 4, 4);
  h += chain;
  PutField(h, 33, Crc16(h), 2);
  return h + data + std::string(1, '\0');
}

TEST(LzhFormat, ALevelThreeArchiveIsReadAndHealed) {
  if (!HaveTools()) GTEST_SKIP() << "jlha and lhasa are not installed";
  TempTree tree;
  std::string program = ProgramBytes(2000, 5);
  std::string bytes = LevelThree(program);
  tree.File("l3.lzh", bytes);
  ASSERT_EQ(Sh("cd " + tree.Path() + " && lhasa t l3.lzh"), 0);
  Listed listed = List(bytes);
  ASSERT_EQ(listed.error, "");
  ASSERT_EQ(listed.members.size(), 1u);
  EXPECT_EQ(listed.members[0].name, "GAMES/L3.COM");
  EXPECT_TRUE(listed.contents[0] == program);
  Change heal;
  heal.index = 0;
  heal.contents = [](const host::archives::Put& put) { return put("healed", 6); };
  std::string error;
  std::string now = Rewritten(bytes, heal, error);
  ASSERT_EQ(error, "");
  tree.File("healed.lzh", now);
  EXPECT_EQ(Sh("cd " + tree.Path() + " && lhasa t healed.lzh"), 0);
  tree.Directory("x");
  EXPECT_EQ(Sh("cd " + tree / "x" + " && lhasa xf ../healed.lzh"), 0);
  EXPECT_EQ(Extracted(tree, "GAMES/L3.COM"), "healed");
}

}  // namespace

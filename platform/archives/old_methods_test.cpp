// The ARJ and ARC methods, on archives Debian's arj and arc make during the
// test: each member's packed bytes, found by the few header fields the
// archivers' format descriptions give, unpack to the input and to what the
// tool itself extracts; damaged streams are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>

#include "platform/archives/arc/unarc.h"
#include "platform/archives/arj/unarj.h"
#include "platform/archives/crc16.h"
#include "testing/fat_image.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;
using namespace host::old;
using host::archives::Crc16;

class MemoryPacked : public Packed {
 public:
  explicit MemoryPacked(const std::string& bytes) : bytes_(bytes) {}
  int Next() override {
    if (at_ >= bytes_.size()) return -1;
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  std::size_t Read() const { return at_; }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

struct Result {
  bool ok = false;
  std::string out;
  std::string why;
  std::size_t read = 0;
};

Result Decode(bool arj, int method, const std::string& packed, std::uint64_t size) {
  MemoryPacked in(packed);
  Result r;
  auto put = [&r](const char* p, std::size_t n) {
    r.out.append(p, n);
    return true;
  };
  r.ok = arj ? UnpackArj(method, in, size, put, r.why) : UnpackArc(method, in, size, put, r.why);
  r.read = in.Read();
  return r;
}

std::uint32_t Le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
  return v;
}

struct Member {
  std::string name;
  int method = 0;
  std::string packed;
  std::uint32_t size = 0;
  std::uint32_t crc = 0;
};

// ARJ: each header is 0x60 0xEA, its size (0 ends the archive), the basic
// header, its CRC-32 and extended headers (a size, 0 for none, and a CRC-32
// each); the first is the archive's own, each later one a file's, followed by
// its packed bytes.
std::vector<Member> ArjMembers(const std::string& a) {
  std::vector<Member> members;
  std::size_t at = 0;
  for (bool main = true;; main = false) {
    EXPECT_EQ(Le(a, at, 2), 0xEA60u);
    std::size_t size = Le(a, at + 2, 2);
    if (size == 0) break;
    std::size_t basic = at + 4;
    at = basic + size + 4;
    for (std::size_t ext; (ext = Le(a, at, 2)) != 0;) at += 2 + ext + 4;
    at += 2;
    if (main) continue;
    Member m;
    std::size_t first = static_cast<unsigned char>(a[basic]);
    m.method = static_cast<unsigned char>(a[basic + 5]);
    std::uint32_t packed = Le(a, basic + 12, 4);
    m.size = Le(a, basic + 16, 4);
    m.crc = Le(a, basic + 20, 4);
    m.name = a.c_str() + basic + first;
    m.packed = a.substr(at, packed);
    at += packed;
    members.push_back(m);
  }
  return members;
}

// ARC: each header is 0x1A, the method (0 ends the archive), a 13-byte name,
// the packed size, date, time, CRC-16 and size (missing for method 1),
// followed by the packed bytes.
std::vector<Member> ArcMembers(const std::string& a) {
  std::vector<Member> members;
  std::size_t at = 0;
  while (true) {
    EXPECT_EQ(a.at(at), '\x1a');
    Member m;
    m.method = static_cast<unsigned char>(a.at(at + 1));
    if (m.method == 0) break;
    m.name = std::string(a.c_str() + at + 2);
    std::uint32_t packed = Le(a, at + 15, 4);
    m.crc = Le(a, at + 23, 2);
    m.size = m.method == 1 ? packed : Le(a, at + 25, 4);
    at += m.method == 1 ? 25 : 29;
    m.packed = a.substr(at, packed);
    at += packed;
    members.push_back(m);
  }
  return members;
}

std::string Text(std::size_t size) {
  std::string s;
  for (int line = 0; s.size() < size; ++line) {
    s += "Line " + std::to_string(line * 7919 % 1000) +
         ": the quick brown fox jumps over the lazy dog " + std::to_string(line) + "\r\n";
  }
  s.resize(size);
  return s;
}

std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Long runs of bytes: what packing suits; with 0x90 among them, what
// crunching takes (its runs packed first).
std::string Runs(int count, bool escapes = false) {
  std::string s;
  std::mt19937 random(7);
  for (int i = 0; i < count; ++i) {
    char c = static_cast<char>(escapes && random() % 3 == 0 ? 0x90 : random() % 0x90);
    s.append(50 + random() % 200, c);
  }
  return s;
}

// Bytes drawn from a steep distribution, in no order: what squeezing suits.
std::string Skewed(std::size_t size) {
  std::mt19937 random(11);
  std::exponential_distribution<double> steep(0.15);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(std::min(255, static_cast<int>(steep(random))));
  return s;
}

std::map<std::string, std::string> Inputs() {
  std::map<std::string, std::string> inputs = {{"EMPTY", ""},
                                               {"ONE", "x"},
                                               {"TEXT300", Text(300)},
                                               {"NOISE300", Noise(300, 1)},
                                               {"TEXT64K", Text(65536)},
                                               {"NOISE64K", Noise(65536, 2)},
                                               {"TEXT300K", Text(300 * 1024)},
                                               {"NOIS300K", Noise(300 * 1024, 3)},
                                               {"RUNS", Runs(10)},
                                               {"SKEWED", Skewed(3000)},
                                               {"SKEW64K", Skewed(65536)},
                                               {"RUNS300K", Runs(2000)},
                                               {"ESCAPES", Runs(10, true)}};
  // Text with a stretch of noise and runs in it, for the longer distances.
  inputs["MIXED"] = Text(100000) + Noise(30000, 4) + Runs(200) + Text(140000);
  return inputs;
}

void WriteInputs(const TempTree& tree, const std::map<std::string, std::string>& inputs) {
  tree.Directory("in");
  tree.Directory("out");
  for (const auto& [name, bytes] : inputs) tree.File("in/" + name, bytes);
}

std::string Names(const std::map<std::string, std::string>& inputs) {
  std::string names;
  for (const auto& [name, bytes] : inputs) names += " " + name;
  return names;
}

bool HaveArj() {
  return std::system("command -v arj >/dev/null 2>&1") == 0;
}
bool HaveArc() {
  return std::system("command -v arc >/dev/null 2>&1") == 0;
}

TEST(OldMethods, ArjMembersOfEachMethodUnpackAsArjExtractsThem) {
  if (!HaveArj()) GTEST_SKIP() << "no arj";
  auto inputs = Inputs();
  for (int method = 1; method <= 4; ++method) {
    TempTree tree;
    WriteInputs(tree, inputs);
    std::string m = std::to_string(method);
    ASSERT_EQ(Sh("cd " + tree / "in" + " && arj a -m" + m + " -y ../t.arj" + Names(inputs)), 0);
    ASSERT_EQ(Sh("cd " + tree / "out" + " && arj e -y ../t.arj"), 0);
    auto members = ArjMembers(ReadBytes(tree / "t.arj"));
    ASSERT_EQ(members.size(), inputs.size());
    std::set<int> methods;
    for (const Member& member : members) {
      SCOPED_TRACE("-m" + m + " " + member.name);
      methods.insert(member.method);
      ASSERT_TRUE(inputs.count(member.name));
      const std::string& original = inputs[member.name];
      ASSERT_EQ(member.size, original.size());
      Result r = Decode(true, member.method, member.packed, member.size);
      ASSERT_TRUE(r.ok) << r.why;
      EXPECT_TRUE(r.out == original);
      EXPECT_TRUE(r.out == ReadBytes(tree / ("out/" + member.name)));
      EXPECT_LE(r.read, member.packed.size());
    }
    EXPECT_TRUE(methods.count(method)) << "arj never used -m" << m;
  }
}

TEST(OldMethods, ArcMembersOfEachMethodUnpackAsArcExtractsThem) {
  if (!HaveArc()) GTEST_SKIP() << "no arc";
  auto inputs = Inputs();
  std::set<int> methods;
  for (const char* command : {"a", "aq"}) {
    TempTree tree;
    WriteInputs(tree, inputs);
    ASSERT_EQ(Sh("cd " + tree / "in" + " && arc " + command + " ../T.ARC" + Names(inputs)), 0);
    // Debian's arc 5.21q drops the last byte of some squeezed members it
    // extracts itself (and says their CRC fails): the status is checked below.
    std::system(("cd " + tree / "out" + " && arc x ../T.ARC </dev/null >../x.log 2>&1").c_str());
    std::string log = ReadBytes(tree / "x.log");
    auto members = ArcMembers(ReadBytes(tree / "T.ARC"));
    ASSERT_EQ(members.size(), inputs.size());
    for (const Member& member : members) {
      SCOPED_TRACE(std::string(command) + " " + member.name + " method " +
                   std::to_string(member.method));
      methods.insert(member.method);
      ASSERT_TRUE(inputs.count(member.name));
      const std::string& original = inputs[member.name];
      ASSERT_EQ(member.size, original.size());
      EXPECT_EQ(member.crc, Crc16(0, original.data(), original.size()));
      Result r = Decode(false, member.method, member.packed, member.size);
      ASSERT_TRUE(r.ok) << r.why;
      EXPECT_TRUE(r.out == original);
      std::string extracted = ReadBytes(tree / ("out/" + member.name));
      if (member.method == 4 &&
          log.find("File " + member.name + " fails CRC check") != std::string::npos) {
        EXPECT_TRUE(extracted + original.back() == r.out);
      } else {
        EXPECT_TRUE(r.out == extracted);
        EXPECT_EQ(log.find("File " + member.name + " fails"), std::string::npos) << log;
      }
      EXPECT_LE(r.read, member.packed.size());
    }
  }
  for (int method : {2, 3, 4, 8, 9})
    EXPECT_TRUE(methods.count(method)) << "arc never used method " << method;
}

TEST(OldMethods, Crc16IsArcs) {
  EXPECT_EQ(Crc16(0, "123456789", 9), 0xBB3D);
  EXPECT_EQ(Crc16(Crc16(0, "1234", 4), "56789", 5), 0xBB3D);
  EXPECT_EQ(Crc16(0, "", 0), 0);
}

// Packed streams of every method, made by the real tools once for the table.
std::map<std::string, Member> RealStreams() {
  std::map<std::string, Member> streams;
  std::map<std::string, std::string> inputs = {
      {"TEXT", Text(5000)}, {"RUNS", Runs(10)}, {"SKEWED", Skewed(3000)}};
  if (HaveArj()) {
    for (int method = 1; method <= 4; ++method) {
      TempTree tree;
      WriteInputs(tree, inputs);
      Sh("cd " + tree / "in" + " && arj a -m" + std::to_string(method) + " -y ../t.arj TEXT");
      for (Member& m : ArjMembers(ReadBytes(tree / "t.arj")))
        streams["arj " + std::to_string(m.method)] = m;
    }
  }
  if (HaveArc()) {
    for (const char* command : {"a", "aq"}) {
      TempTree tree;
      WriteInputs(tree, inputs);
      Sh("cd " + tree / "in" + " && arc " + command + " ../T.ARC" + Names(inputs));
      for (Member& m : ArcMembers(ReadBytes(tree / "T.ARC")))
        streams["arc " + std::to_string(m.method)] = m;
    }
  }
  return streams;
}

TEST(OldMethods, DamagedRealStreamsAreRefusedAndNeverOverrun) {
  if (!HaveArj() || !HaveArc()) GTEST_SKIP() << "no arj or arc";
  auto streams = RealStreams();
  for (const char* name :
       {"arj 1", "arj 2", "arj 3", "arj 4", "arc 3", "arc 4", "arc 8", "arc 9"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(streams.count(name));
    const Member& m = streams[name];
    bool arj = name[2] == 'j';
    // Cut short anywhere: the bytes end before the size is made.
    for (std::size_t cut :
         {std::size_t{0}, std::size_t{1}, m.packed.size() / 2, m.packed.size() - 1}) {
      Result r = Decode(arj, m.method, m.packed.substr(0, cut), m.size);
      EXPECT_FALSE(r.ok) << "cut at " << cut;
      EXPECT_NE(r.why, "");
      EXPECT_LT(r.out.size(), m.size);
    }
    // ARC's streams say where they end: a size too small is overrun, one too large not reached.
    // (A squeezed stream ends with its size, as its end code may be cut.)
    if (!arj) {
      Result small = Decode(arj, m.method, m.packed, m.size - 1);
      EXPECT_EQ(small.ok, m.method == 4);
      if (m.method != 4) {
        EXPECT_EQ(small.why, "its packed data runs past its size");
      }
      Result large = Decode(arj, m.method, m.packed, m.size + 1);
      EXPECT_FALSE(large.ok);
      EXPECT_EQ(large.why, "its packed data ends early");
    }
    // Every single flipped bit of the first bytes: refused, or exactly the size.
    for (std::size_t bit = 0; bit < std::min<std::size_t>(m.packed.size(), 64) * 8; ++bit) {
      std::string flipped = m.packed;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      Result r = Decode(arj, m.method, flipped, m.size);
      if (r.ok) {
        EXPECT_EQ(r.out.size(), m.size) << "bit " << bit;
      } else {
        EXPECT_NE(r.why, "") << "bit " << bit;
        EXPECT_LE(r.out.size(), m.size) << "bit " << bit;
      }
      EXPECT_LE(r.read, flipped.size());
    }
  }
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(OldMethods, ImpossibleCodesAreRefused) {
  struct Case {
    const char* what;
    bool arj;
    int method;
    std::string packed;
    std::uint64_t size;
    const char* why;
  };
  const std::string no_tree = "its packed data holds a Huffman table that does not resolve";
  const std::string undefined = "its packed data uses a code that is not defined";
  std::vector<Case> cases = {
      // Method 4: a match first (prefix 1 then 0: length 3), distance 0.
      {"a match before any byte", true, 4, Bytes({0x80, 0x00, 0x00}), 10,
       "its packed data refers back before its start"},
      // Method 4: a literal 'A' (0 then 8 bits), then a match of 3 that passes a size of 3.
      {"a match past the size", true, 4, Bytes({0x20, 0xc0, 0x00, 0x00}), 3,
       "its packed data runs past its size"},
      // Methods 1 to 3: a block of one code whose code-length code holds two codes of one bit and
      // one more.
      {"a code-length code too full", true, 1, Bytes({0x00, 0x01, 0x18, 0x92, 0x40, 0, 0, 0}), 1,
       no_tree.c_str()},
      // A code-length code of one code of one bit: incomplete.
      {"a code-length code not full", true, 1, Bytes({0x00, 0x01, 0x08, 0x80, 0, 0, 0}), 1,
       no_tree.c_str()},
      {"a lone code past the table", true, 2, Bytes({0x00, 0x01, 0x00, 0xff, 0xff, 0xff}), 1,
       no_tree.c_str()},
      {"an empty block", true, 3, Bytes({0x00, 0x00, 0xff}), 1,
       "its packed data holds an empty block"},
      {"an unknown ARJ method", true, 5, "", 0, "it is packed by ARJ method 5, which is not known"},
      {"a repeat before any byte", false, 3, Bytes({0x90, 0x05}), 4,
       "its packed data repeats a byte before the first"},
      {"a run past the size", false, 3, Bytes({'a', 0x90, 0xff}), 100,
       "its packed data runs past its size"},
      {"a squeezed tree of too many nodes", false, 4, Bytes({0x01, 0x01}), 1,
       "its squeezed data holds a tree of too many nodes"},
      {"a squeezed child past the tree", false, 4, Bytes({0x01, 0x00, 0x01, 0x00, 0xfe, 0xfe}), 1,
       "its squeezed data holds a tree that does not resolve"},
      {"a squeezed tree that loops", false, 4, Bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff}), 1,
       "its packed data ends early"},
      {"crunched codes of 13 bits", false, 8, Bytes({13, 0x41, 0x00}), 1,
       "its crunched data has codes of an unknown size"},
      // LZW: 'A' then code 300, past the next free code (257).
      {"a code past the table", false, 9, Bytes({0x41, 0x58, 0x02, 0x00}), 3, undefined.c_str()},
      {"a first code that is no byte", false, 9, Bytes({0x01, 0x01}), 3,
       "its packed data starts with a code that is not defined"},
      {"method 5", false, 5, "", 0, "it is packed by ARC method 5, which klaricom does not read"},
  };
  for (const Case& c : cases) {
    Result r = Decode(c.arj, c.method, c.packed, c.size);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.why, c.why) << c.what;
    EXPECT_LE(r.out.size(), c.size) << c.what;
  }
}

TEST(OldMethods, PutThatRefusesStopsTheDecoderWithNoReason) {
  if (!HaveArj() || !HaveArc()) GTEST_SKIP() << "no arj or arc";
  for (auto& [name, m] : RealStreams()) {
    MemoryPacked in(m.packed);
    std::string why = "unset";
    int calls = 0;
    auto put = [&calls](const char*, std::size_t) { return ++calls < 1; };
    bool ok = name[2] == 'j' ? UnpackArj(m.method, in, m.size, put, why)
                             : UnpackArc(m.method, in, m.size, put, why);
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(why, "") << name;
    EXPECT_EQ(calls, 1) << name;
  }
}

}  // namespace

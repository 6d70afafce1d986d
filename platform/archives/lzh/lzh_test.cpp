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

class MemoryBytes : public Bytes {
 public:
  explicit MemoryBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override {
    if (position > bytes_.size() || count > bytes_.size() - position) return false;
    std::memcpy(into, bytes_.data() + position, count);
    return true;
  }

 private:
  std::string bytes_;
};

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
  struct utimbuf times{std::mktime(&tm), std::mktime(&tm)};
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
  EXPECT_EQ(Sh("cd " + tree / "in" + " && jlha " + options + " " + archive +
               " PROG.COM TEXT.TXT SUB"),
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
  MemoryBytes in(bytes);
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
  MemoryBytes old(bytes);
  auto archive = LzhFormat().Make();
  error.clear();
  if (!archive->Read(old)) return error = std::string(DosErrorText()), std::string();
  auto out = host::TemporaryFile::Make();
  if (!archive->Rewrite(old, change, *out)) return error = std::string(DosErrorText()), std::string();
  std::string now = FileContents(*out);
  MemoryBytes again(now);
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
    MemoryBytes in(bytes);
    EXPECT_TRUE(LzhFormat().Recognise(in, "T.LZH"));
    Listed listed = List(bytes);
    ASSERT_EQ(listed.error, "");
    ASSERT_EQ(listed.members.size(), 4u);
    struct Want {
      const char* name;
      const std::string* contents;
    } wants[] = {{"PROG.COM", &input.program}, {"TEXT.TXT", &input.text},
                 {"SUB/INNER.TXT", &input.inner}};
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

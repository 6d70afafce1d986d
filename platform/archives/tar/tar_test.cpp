// The TAR format through its interface: archives made by Debian's tar and
// bsdtar in each header format, healed and renamed inside by the rewrite and
// proved by tar itself, and damaged headers refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/archives/tar/tar_format.h"
#include "platform/dos.h"
#include "platform/drive/temporary_file.h"
#include "testing/archive_bytes.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;
using host::archives::Change;
using host::archives::Member;
using host::archives::Put;

bool HaveTar() {
  return std::system("command -v tar bsdtar >/dev/null 2>&1") == 0;
}

// Returns void because ASSERT_EQ needs it. A command that fails marks the test as failed but ends
// only this helper, so the caller goes on.
void Tool(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A directory name that no ustar name field holds: ustar keeps it in its
// prefix, GNU in a long name header, pax in a path record.
const std::string Long = std::string(110, 'D') + "/SUB";
// 123 characters, past the 100 of a name field. In ustar the last slash, at 114, can split it: 114
// characters go in the prefix, which holds 155, and PLAY.COM in the name.
const std::string Program = Long + "/PLAY.COM";

// The archive holds infected; original is kept only to work out the healed form from it.
struct Made {
  std::string archive;
  std::string readme, original, infected, tail;
};

// The program goes between two other members, so that a rewrite has blocks to keep on both sides
// of it. No fixed length here is a multiple of 512, so padding is exercised too: 701 bytes take
// two blocks, 1300 take three.
Made MakeTar(const TempTree& tree, const std::string& writer) {
  Made made;
  made.readme = std::string(700, 'r') + "\n";
  made.original = ProgramBytes(6000, 23);
  made.infected = InfectedCopy(made.original);
  made.tail = ProgramBytes(1300, 5);
  tree.File("in/README.TXT", made.readme);
  tree.File("in/" + Program, made.infected);
  tree.File("in/TAIL.DAT", made.tail);
  std::system(("rm -f " + tree / "T.TAR").c_str());
  Tool("cd " + tree / "in" + " && " + writer + " -cf ../T.TAR README.TXT " + Program + " TAIL.DAT");
  made.archive = ReadBytes(tree / "T.TAR");
  return made;
}

// Gives the number of members when none has the name, which the caller can test for.
std::size_t IndexOf(const std::vector<Member>& members, const std::string& name) {
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].name == name) return i;
  return members.size();
}

// A failure comes back as text in place of the contents, so a failed comparison prints the reason.
std::string Unpacked(host::archives::Archive& archive, StringBytes& bytes, std::size_t index) {
  std::string out;
  std::uint64_t budget = 1u << 30;
  bool unpacked = archive.Unpack(bytes, index, budget, [&out](const char* p, std::size_t n) {
    out.append(p, n);
    return true;
  });
  return unpacked ? out : "(failed: " + std::string(DosErrorText()) + ")";
}

// Rounds up to whole blocks: 701 gives 1024, while 512 stays 512.
std::size_t Blocks(std::size_t bytes) {
  return (bytes + 511) / 512 * 512;
}

TEST(Tar, EachHeaderFormatIsHealedAndRenamedInsideAndTarReadsTheRest) {
  if (!HaveTar()) GTEST_SKIP() << "no tar";
  const std::vector<std::string> writers = {"tar --format=ustar", "tar --format=gnu",
                                            "tar --format=pax", "bsdtar --format=pax",
                                            "bsdtar --format=gnutar"};
  for (const std::string& writer : writers) {
    for (bool heal : {true, false}) {
      SCOPED_TRACE(writer + (heal ? ", healed" : ", renamed"));
      TempTree tree;
      Made made = MakeTar(tree, writer);
      StringBytes old(made.archive);
      ASSERT_TRUE(host::archives::TarFormat().Recognise(old, "T.TAR"));
      auto archive = host::archives::TarFormat().Make();
      ASSERT_TRUE(archive->Read(old)) << DosErrorText();
      ASSERT_EQ(archive->Members().size(), 3u);
      std::size_t index = IndexOf(archive->Members(), Program);
      ASSERT_LT(index, 3u);
      EXPECT_EQ(Unpacked(*archive, old, index), made.infected);
      EXPECT_EQ(Unpacked(*archive, old, IndexOf(archive->Members(), "TAIL.DAT")), made.tail);
      EXPECT_EQ(archive->CannotRewrite(), "");

      // Just one of contents and name is set. Without contents the rewrite copies the old data;
      // with an empty name it keeps the old name.
      Change change;
      change.index = index;
      // Declared outside the branch because the callback holds it by reference and runs only
      // later, inside Rewrite.
      std::string healed = HealedForm(made.original);
      if (heal)
        change.contents = [&healed](const Put& put) { return put(healed.data(), healed.size()); };
      else
        change.name = Long + "/PLAY.VIR";
      auto out = host::TemporaryFile::Make();
      ASSERT_TRUE(archive->Rewrite(old, change, *out)) << DosErrorText();
      StringBytes now(Contents(*out));
      // Comes after Rewrite on the same archive object; from here Members() is expected to show
      // the new archive. The index still fits, since a rewrite keeps the members' order.
      ASSERT_TRUE(archive->CheckRewrite(old, now, change)) << DosErrorText();
      EXPECT_EQ(archive->Members()[index].name, heal ? Program : Long + "/PLAY.VIR");

      // tar itself reads the new archive and gives back each member.
      tree.File("N.TAR", now.Held());
      // The directory is made first because tar's -C does not create it.
      Tool("mkdir " + tree / "x" + " && tar -xf " + tree / "N.TAR" + " -C " + tree / "x");
      EXPECT_EQ(ReadBytes(tree / "x/README.TXT"), made.readme);
      EXPECT_EQ(ReadBytes(tree / "x/TAIL.DAT"), made.tail);
      if (heal) {
        EXPECT_EQ(ReadBytes(tree / ("x/" + Program)), healed);
      } else {
        EXPECT_EQ(ReadBytes(tree / ("x/" + Long + "/PLAY.VIR")), made.infected);
        EXPECT_FALSE(Exists(tree / ("x/" + Program)));
      }
      Tool("bsdtar -tf " + tree / "N.TAR" + " >/dev/null");

      // Only the changed member's blocks differ: those of the members before
      // it and after it, and the end, are as they were.
      const std::string& a = made.archive;
      const std::string& b = now.Held();
      std::size_t same = 0;
      while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
      std::size_t sameAtEnd = 0;
      while (sameAtEnd < a.size() && sameAtEnd < b.size() &&
             a[a.size() - 1 - sameAtEnd] == b[b.size() - 1 - sameAtEnd])
        ++sameAtEnd;
      // The end of README's last block. At least, not exactly, since the changed member's first
      // bytes may match as well.
      EXPECT_GE(same, Blocks(a.find(made.readme) + made.readme.size()));
      EXPECT_GE(sameAtEnd, a.size() - Blocks(a.find(made.infected) + made.infected.size()));
      // The new name is as long as the old, so a rename moves nothing. Healing changes the length
      // by whole blocks only, and the end blocks are copied without filling them up again.
      EXPECT_EQ(b.size(), a.size() - (heal ? Blocks(made.infected.size()) - Blocks(healed.size()) : 0));
    }
  }
}

TEST(Tar, DamagedHeadersAreRefusedWithWhy) {
  if (!HaveTar()) GTEST_SKIP() << "no tar";
  TempTree tree;
  // In ustar no extended header comes before the program's own, which therefore starts right after
  // README's header and data, at 512 + 1024 = 1536.
  Made made = MakeTar(tree, "tar --format=ustar");
  // The infected member's own header, the second after README's.
  std::size_t second = 512 + Blocks(made.readme.size());
  // Overwrites in place, so later offsets hold, and leaves the checksum stale.
  auto field = [&](std::size_t at, const std::string& value) {
    std::string bytes = made.archive;
    bytes.replace(second + at, value.size(), value);
    return bytes;
  };
  // A field changed, and the header's checksum made right again: the sum of
  // its bytes with the checksum field as spaces, in octal.
  auto summed = [&](std::size_t at, const std::string& value) {
    std::string bytes = field(at, value);
    bytes.replace(second + 148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(bytes[second + i]);
    // Room enough: 512 bytes of 255 add up to 130560, which is 377000 in octal, six digits and the
    // closing zero.
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    // Seven of the field's eight bytes; the last stays a space.
    bytes.replace(second + 148, 7, std::string(text, 6) + std::string(1, '\0'));
    return bytes;
  };
  // The size cases go through summed, as a stale checksum would be refused before the size was
  // looked at. 40000000000 in octal is 4 * 8^10, or 2^32.
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"a name changed under its checksum", field(0, "X"), "fails its checksum"},
      {"cut short in its data", made.archive.substr(0, second + 512 + 3000), "more data than the file"},
      {"a member that claims 4 GiB", summed(124, "40000000000"), "more data than the file"},
      {"a size that is no number", summed(124, "12x45"), "holds no size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringBytes bytes(c.bytes);
    auto archive = host::archives::TarFormat().Make();
    EXPECT_FALSE(archive->Read(bytes));
    EXPECT_EQ(DosError(), ErrorDamaged);
    EXPECT_NE(std::string(DosErrorText()).find(c.why), std::string::npos) << DosErrorText();
  }
}

}  // namespace

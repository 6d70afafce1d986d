// The TAR format through its interface: archives made by Debian's tar and
// bsdtar in each header format, healed and renamed inside by the rewrite and
// proved by tar itself, and damaged headers refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/archives/member_tree.h"
#include "platform/archives/tar/tar_format.h"
#include "platform/dos.h"
#include "platform/drive/temporary_file.h"
#include "testing/archive_bytes.h"
#include "testing/archive_checks.h"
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

std::size_t IndexOf(const std::vector<Member>& members, const std::string& name) {
  // The member tar extracts of that name: the last one, as tar does.
  for (std::size_t i = members.size(); i-- > 0;)
    if (members[i].name == name) return i;
  return members.size();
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
      auto archive = ReadWith(host::archives::TarFormat(), old);
      ASSERT_EQ(archive->Members().size(), 3u);
      std::size_t index = IndexOf(archive->Members(), Program);
      ASSERT_LT(index, 3u);
      EXPECT_EQ(Unpacked(*archive, old, index), made.infected);
      EXPECT_EQ(Unpacked(*archive, old, IndexOf(archive->Members(), "TAIL.DAT")), made.tail);
      EXPECT_EQ(archive->CannotRewrite(), "");

      Change change;
      change.index = index;
      std::string healed = HealedForm(made.original);
      if (heal)
        change.contents = [&healed](const Put& put) { return put(healed.data(), healed.size()); };
      else
        change.name = Long + "/PLAY.VIR";
      auto out = host::TemporaryFile::Make();
      ASSERT_TRUE(archive->Rewrite(old, change, *out)) << DosErrorText();
      StringBytes now(Contents(*out));
      ASSERT_TRUE(archive->CheckRewrite(old, now, change)) << DosErrorText();
      EXPECT_EQ(archive->Members()[index].name, heal ? Program : Long + "/PLAY.VIR");

      // tar itself reads the new archive and gives back each member.
      tree.File("N.TAR", now.Held());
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
      EXPECT_GE(same, Blocks(a.find(made.readme) + made.readme.size()));
      EXPECT_GE(sameAtEnd, a.size() - Blocks(a.find(made.infected) + made.infected.size()));
      EXPECT_EQ(b.size(),
                a.size() - (heal ? Blocks(made.infected.size()) - Blocks(healed.size()) : 0));
    }
  }
}

// A file of contents whose runs of zeros at holes (each [from, to) of
// whole 4 KiB blocks, to at most the end) are left unwritten: holes of the
// file system, which tar --sparse finds and stores as a sparse member.
void SparseFile(const std::string& path, const std::string& contents,
                const std::vector<std::pair<std::size_t, std::size_t>>& holes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::size_t at = 0;
    for (auto [from, to] : holes) {
      out.write(contents.data() + at, static_cast<std::streamsize>(from - at));
      out.seekp(static_cast<std::streamoff>(to));
      at = to;
    }
    out.write(contents.data() + at, static_cast<std::streamsize>(contents.size() - at));
  }
  std::filesystem::resize_file(path, contents.size());
}

// The block where the member named name begins: its first header, an
// extended one where it has one (whose name holds its own).
std::size_t StartOf(const std::string& archive, const std::string& name) {
  return archive.find(name) / 512 * 512;
}

// What follows what a change may touch is the old archive's, byte for
// byte: the archive's last bytes from the member at from on.
void ExpectSameFrom(const std::string& old, const std::string& now, std::size_t from) {
  ASSERT_LE(old.size() - from, now.size());
  EXPECT_TRUE(now.compare(now.size() - (old.size() - from), std::string::npos, old, from) == 0);
}

TEST(Tar, SparseMembersReadAsTarExtractsThemAndAHealWritesThemPlain) {
  if (!HaveTar()) GTEST_SKIP() << "no tar";
  // An infected program whose middle is zeros, kept as a hole; and a clean
  // file that ends in one, after a plain file.
  std::string original = ProgramBytes(20000, 31);
  std::fill(original.begin() + 4096, original.begin() + 16384, '\0');
  const std::string infected = InfectedCopy(original), healed = HealedForm(original);
  std::string tail = ProgramBytes(5000, 32) + std::string(36000, '\0');
  const std::string readme = std::string(900, 'r');
  const char* const writers[] = {
      "tar --sparse --format=gnu", "tar --sparse --format=pax --sparse-version=0.0",
      "tar --sparse --format=pax --sparse-version=0.1",
      "tar --sparse --format=pax --sparse-version=1.0", "bsdtar --format=pax"};
  for (const char* writer : writers) {
    for (bool heal : {true, false}) {
      SCOPED_TRACE(std::string(writer) + (heal ? ", healed" : ", renamed"));
      TempTree tree;
      tree.Directory("in");
      SparseFile(tree / "in/SPARSE.COM", infected, {{4096, 16384}});
      tree.File("in/README.TXT", readme);
      SparseFile(tree / "in/TAIL.DAT", tail, {{8192, tail.size()}});
      Tool("cd " + tree / "in" + " && " + writer + " -cf ../T.TAR SPARSE.COM README.TXT TAIL.DAT");
      const std::string made = ReadBytes(tree / "T.TAR");
      // Stored sparse, as the writer does where the file system keeps holes.
      ASSERT_TRUE(made.find("GNU.sparse") != std::string::npos || made[156] == 'S');
      StringBytes old(made);
      auto archive = ReadWith(host::archives::TarFormat(), old);
      const auto& members = archive->Members();
      ASSERT_EQ(members.size(), 3u);
      std::size_t index = IndexOf(members, "SPARSE.COM");
      ASSERT_LT(index, 3u);
      EXPECT_TRUE(members[index].listed);
      EXPECT_EQ(members[index].size, infected.size());
      EXPECT_TRUE(Unpacked(*archive, old, index) == infected);
      EXPECT_TRUE(Unpacked(*archive, old, IndexOf(members, "TAIL.DAT")) == tail);
      // Its size as extracted counts against the limit, not what is stored.
      std::uint64_t budget = infected.size() - 1;
      EXPECT_FALSE(
          archive->Unpack(old, index, budget, [](const char*, std::size_t) { return true; }));
      EXPECT_EQ(budget, infected.size() - 1);

      Change change = heal ? Heal(index, healed) : Change{index, "SPARSE.VIR", nullptr};
      MemoryFile out;
      ASSERT_TRUE(archive->Rewrite(old, change, out)) << DosErrorText();
      StringBytes now(out.bytes);
      ASSERT_TRUE(archive->CheckRewrite(old, now, change)) << DosErrorText();
      EXPECT_EQ(archive->Members()[index].name, heal ? "SPARSE.COM" : "SPARSE.VIR");

      tree.File("N.TAR", out.bytes);
      Tool("mkdir " + tree / "x" + " && tar -xf " + tree / "N.TAR" + " -C " + tree / "x");
      EXPECT_TRUE(ReadBytes(tree / (heal ? "x/SPARSE.COM" : "x/SPARSE.VIR")) ==
                  (heal ? healed : infected));
      EXPECT_FALSE(Exists(tree / (heal ? "x/SPARSE.VIR" : "x/SPARSE.COM")));
      EXPECT_EQ(ReadBytes(tree / "x/README.TXT"), readme);
      EXPECT_TRUE(ReadBytes(tree / "x/TAIL.DAT") == tail);
      Tool("mkdir " + tree / "y" + " && bsdtar -xf " + tree / "N.TAR" + " -C " + tree / "y");
      EXPECT_TRUE(ReadBytes(tree / (heal ? "y/SPARSE.COM" : "y/SPARSE.VIR")) ==
                  (heal ? healed : infected));
      ExpectSameFrom(made, out.bytes, StartOf(made, "README.TXT"));
    }
  }
}

TEST(Tar, HardLinksShowTheirTargetsDataAndStillNameItAfterARename) {
  if (!HaveTar()) GTEST_SKIP() << "no tar";
  const std::string original = ProgramBytes(7000, 33);
  const std::string infected = InfectedCopy(original), healed = HealedForm(original);
  struct Case {
    const char* writer;
    bool longNames;  // the target's path is too long for a header's link field
  } cases[] = {{"tar --format=ustar", false},
               {"tar --format=gnu", true},
               {"tar --format=pax", true},
               {"bsdtar --format=pax", true},
               {"bsdtar --format=ustar", false}};
  for (const Case& c : cases) {
    for (bool heal : {true, false}) {
      SCOPED_TRACE(std::string(c.writer) + (heal ? ", healed through the link" : ", renamed"));
      TempTree tree;
      const std::string target = c.longNames ? Long + "/GAME.COM" : "GAME.COM";
      tree.File("in/" + target, infected);
      tree.File("in/AFTER.TXT", "after");
      ASSERT_EQ(::link((tree / ("in/" + target)).c_str(), (tree / "in/LINK.COM").c_str()), 0);
      ASSERT_EQ(::symlink("LINK.COM", (tree / "in/SYM.COM").c_str()), 0);
      Tool("cd " + tree / "in" + " && " + c.writer + " -cf ../T.TAR " + target +
           " LINK.COM SYM.COM AFTER.TXT");
      const std::string made = ReadBytes(tree / "T.TAR");
      StringBytes old(made);
      auto archive = ReadWith(host::archives::TarFormat(), old);
      const auto& members = archive->Members();
      std::size_t game = IndexOf(members, target), link = IndexOf(members, "LINK.COM");
      ASSERT_LT(game, members.size());
      ASSERT_LT(link, members.size());
      // The link shows its target's data; the symbolic link is no file.
      EXPECT_EQ(members[link].size, infected.size());
      EXPECT_TRUE(Unpacked(*archive, old, link) == infected);
      EXPECT_FALSE(members[IndexOf(members, "SYM.COM")].listed);

      // A heal through the link writes the data it shows; a rename of its
      // target names it anew in the link, so that tar still makes both.
      Change change = heal ? Heal(link, healed)
                           : Change{game, target.substr(0, target.size() - 3) + "VIR", nullptr};
      MemoryFile out;
      ASSERT_TRUE(archive->Rewrite(old, change, out)) << DosErrorText();
      StringBytes now(out.bytes);
      ASSERT_TRUE(archive->CheckRewrite(old, now, change)) << DosErrorText();
      EXPECT_TRUE(Unpacked(*archive, now, link) == (heal ? healed : infected));

      tree.File("N.TAR", out.bytes);
      for (const char* reader : {"tar", "bsdtar"}) {
        SCOPED_TRACE(reader);
        std::string x = tree / ("x-" + std::string(reader));
        Tool("mkdir " + x + " && " + reader + " -xf " + tree / "N.TAR" + " -C " + x);
        std::string named = x + "/" + (heal ? target : change.name);
        EXPECT_TRUE(ReadBytes(named) == (heal ? healed : infected));
        EXPECT_TRUE(ReadBytes(x + "/LINK.COM") == (heal ? healed : infected));
        struct stat a {
        }, b{};
        ASSERT_EQ(::stat(named.c_str(), &a), 0);
        ASSERT_EQ(::stat((x + "/LINK.COM").c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
        EXPECT_EQ(ReadBytes(x + "/AFTER.TXT"), "after");
      }
      ExpectSameFrom(made, out.bytes, StartOf(made, "AFTER.TXT"));
      if (heal) {
        ExpectSameFrom(made, out.bytes, StartOf(made, "LINK.COM"));
      }
    }
  }
}

TEST(Tar, AnArchiveUpdatedWithTarUShowsAndHealsTheLastCopyOfAName) {
  if (!HaveTar()) GTEST_SKIP() << "no tar";
  const std::string first = ProgramBytes(3000, 34), original = ProgramBytes(6000, 35);
  const std::string infected = InfectedCopy(original), healed = HealedForm(original);
  for (bool heal : {true, false}) {
    SCOPED_TRACE(heal ? "healed" : "renamed");
    TempTree tree;
    tree.File("in/PLAY.COM", first);
    tree.File("in/OTHER.TXT", "other");
    Tool("touch -d 2001-01-01 " + tree / "in/PLAY.COM" + " && cd " + tree / "in" +
         " && tar -cf ../T.TAR PLAY.COM OTHER.TXT");
    // A newer copy, appended.
    tree.File("in/PLAY.COM", infected);
    Tool("cd " + tree / "in" + " && tar -uf ../T.TAR PLAY.COM");
    const std::string made = ReadBytes(tree / "T.TAR");
    StringBytes old(made);
    auto archive = ReadWith(host::archives::TarFormat(), old);
    const auto& members = archive->Members();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_FALSE(members[0].listed);
    EXPECT_TRUE(members[1].listed && members[2].listed);
    std::vector<host::archives::Node> nodes;
    ASSERT_TRUE(host::archives::BuildTree(members, nodes)) << DosErrorText();
    EXPECT_EQ(nodes[0].items.size(), 2u);
    EXPECT_TRUE(Unpacked(*archive, old, 2) == infected);

    Change change = heal ? Heal(2, healed) : Change{2, "PLAY.VIR", nullptr};
    MemoryFile out;
    ASSERT_TRUE(archive->Rewrite(old, change, out)) << DosErrorText();
    StringBytes now(out.bytes);
    ASSERT_TRUE(archive->CheckRewrite(old, now, change)) << DosErrorText();
    tree.File("N.TAR", out.bytes);
    Tool("mkdir " + tree / "x" + " && tar -xf " + tree / "N.TAR" + " -C " + tree / "x");
    // The first copy is as it was: renamed, the last no longer covers it.
    EXPECT_TRUE(ReadBytes(tree / "x/PLAY.COM") == (heal ? healed : first));
    if (!heal) {
      EXPECT_TRUE(ReadBytes(tree / "x/PLAY.VIR") == infected);
    }
    EXPECT_EQ(ReadBytes(tree / "x/OTHER.TXT"), "other");
    std::size_t last = made.rfind("PLAY.COM") / 512 * 512;
    EXPECT_EQ(out.bytes.compare(0, last, made, 0, last), 0);
  }
}

// What the rewrite copied is compared when it is read back: a byte changed
// in any member before or after the changed one, in a hard link that names
// it anew, or in the end blocks, or the end cut short, fails it.
TEST(Tar, ARewriteThatDoesNotReadBackOrIsNotWrittenFails) {
  if (!HaveTar()) GTEST_SKIP() << "no tar";
  for (const char* writer : {"tar --format=gnu", "tar --format=pax"}) {
    for (bool heal : {true, false}) {
      SCOPED_TRACE(std::string(writer) + (heal ? ", healed" : ", renamed"));
      TempTree tree;
      tree.File("in/README.TXT", std::string(3000, 'r'));
      tree.File("in/GAME.COM", InfectedCopy(ProgramBytes(4000, 36)));
      ASSERT_EQ(::link((tree / "in/GAME.COM").c_str(), (tree / "in/LINK.COM").c_str()), 0);
      tree.File("in/TAIL.DAT", std::string(2000, 't'));
      Tool("cd " + tree / "in" + " && " + writer +
           " -cf ../T.TAR README.TXT GAME.COM LINK.COM TAIL.DAT");
      const std::string a = ReadBytes(tree / "T.TAR");
      Change change =
          heal ? Heal(1, HealedForm(ProgramBytes(4000, 36))) : Change{1, "GAME.VIR", nullptr};
      ExpectRewriteChecked(
          host::archives::TarFormat(), a, change,
          [&](const std::string& out) {
            // The link's header, which names its target, and its pax records.
            std::size_t link = out.rfind("GAME.") / 512 * 512;
            std::vector<std::size_t> places = {
                600, link + 100 + 8, out.rfind(std::string(2000, 't')) + 7, out.size() - 1};
            if (out.find("PaxHeaders/LINK.COM") != std::string::npos)
              places.push_back(StartOf(out, "PaxHeaders/LINK.COM") + 512 + 12);
            return places;
          },
          true);
      ExpectTailChecked(host::archives::TarFormat(), a, change,
                        "the archive written anew does not read back as written: what "
                        "follows the members changed");
    }
  }
}

TEST(Tar, DamagedHeadersAreRefusedWithWhy) {
  if (!HaveTar()) GTEST_SKIP() << "no tar";
  TempTree tree;
  Made made = MakeTar(tree, "tar --format=ustar");
  // The infected member's own header, the second after README's.
  std::size_t second = 512 + Blocks(made.readme.size());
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
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    bytes.replace(second + 148, 7, std::string(text, 6) + std::string(1, '\0'));
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"a name changed under its checksum", field(0, "X"), "fails its checksum"},
      {"cut short in its data", made.archive.substr(0, second + 512 + 3000),
       "more data than the file"},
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

// ZIP archives on a drive, walked, checked and repaired inside by the built
// klaricom, and checked afterwards by Info-ZIP's own tools (unzip, zipinfo).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>

#include "testing/fat_image.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/seam.h"
#include "testing/snapshot.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

bool HaveZipTools() {
  return std::system("command -v zip unzip zipinfo unzipsfx >/dev/null 2>&1") == 0;
}

// An infected program, the original it was, and a clean one.
struct Programs {
  std::string original = ProgramBytes(4000, 11);
  // The fields are initialised in the order they are declared, so original is complete when this
  // line copies it; moving infected above original would read a string not yet made.
  std::string infected = InfectedCopy(original);
  std::string clean = ProgramBytes(3000, 12);
};

// The offsets of each member's local header, in central order, and where the
// central directory starts, as zipinfo reads them.
struct Places {
  // Central order need not be the order in the file, so a caller that wants the end of a record
  // has to sort these first, as OtherRecords does. The index into this list is the one IndexOf
  // returns.
  std::vector<std::size_t> local;
  // Stays 0 when zipinfo's text holds no such sentence.
  std::size_t central = 0;
};
// Runs zipinfo -v once and picks the numbers out of its text. The offsets come out in the order
// zipinfo prints the members, which is that of the central directory.
Places PlacesOf(const std::string& archive) {
  Places places;
  std::string info = Capture("zipinfo -v " + archive);
  std::regex local("offset of local header from start of archive: +([0-9]+)");
  for (std::sregex_iterator it(info.begin(), info.end(), local), end; it != end; ++it)
    places.local.push_back(std::stoul((*it)[1]));
  // The match holds iterators into info rather than copies, so info has to stay alive and
  // unchanged until central[1] has been read.
  std::smatch central;
  // The \s+ also matches a line break, so the sentence is found whether or not zipinfo wraps it
  // before "is".
  if (std::regex_search(
          info, central,
          std::regex("offset in bytes from the beginning of the zipfile\\s+is ([0-9]+)")))
    places.central = std::stoul(central[1]);
  return places;
}

// What zipinfo says of one member: its name, times and attributes.
std::string Described(const std::string& archive, const std::string& member) {
  // Called before and after a heal and the two results compared: the heal must keep the member's
  // DOS time, its attributes and its lack of a comment. Sizes and checksum, which a heal rightly
  // changes, are not among the lines kept.
  std::string info = Capture("zipinfo -v " + archive + " '" + member + "'");
  std::string kept;
  // A dot does not match a line break here, so each match ends with its own line and the loop
  // below can put the line breaks back one by one.
  std::regex line(
      "(file last modified on \\(DOS date/time\\):.*|.*file attributes.*|^  There is no file "
      "comment.*)");
  for (std::sregex_iterator it(info.begin(), info.end(), line), end; it != end; ++it)
    kept += (*it)[0].str() + "\n";
  return kept;
}

// Every member's local record but the one at skip, as bytes, in order.
std::vector<std::string> OtherRecords(const std::string& path, std::size_t skip) {
  // A local record is taken to run from its header to the next header in the file, or to the
  // central directory for the last one, so it holds the header, the data and whatever follows the
  // data. With local offsets 0, 4100 and 900 and the central directory at 5000, the records are 0
  // to 4100 cut at 900, 4100 to 5000, and 900 to 4100.
  std::string bytes = ReadBytes(path);
  Places places = PlacesOf(path);
  std::vector<std::size_t> starts = places.local;
  std::vector<std::string> records;
  // The sorted copy serves only to find where a record ends; the records themselves are returned
  // in central order, from starts.
  std::vector<std::size_t> sorted = starts;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // The skipped member leaves only the result. Its offset stays in sorted, because the record
    // that lies before it ends there.
    if (i == skip) continue;
    // The first offset greater than this one is the next record in the file; there is none for the
    // last record, which ends at the central directory.
    auto next = std::upper_bound(sorted.begin(), sorted.end(), starts[i]);
    std::size_t end = next == sorted.end() ? places.central : *next;
    records.push_back(bytes.substr(starts[i], end - starts[i]));
  }
  return records;
}

// zipinfo -1 prints one name a line in central order, so the count of lines passed is also the
// member's index in Places::local. The name must match in full, with its directory and its case.
std::size_t IndexOf(const std::string& archive, const std::string& member) {
  std::string names = Capture("zipinfo -1 " + archive);
  std::size_t index = 0;
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find('\n', at);
    if (names.substr(at, end - at) == member) return index;
    ++index;
    at = end + 1;
  }
  // No member has this index, so a name that is not found cannot be taken for the first member,
  // whose index is 0.
  return SIZE_MAX;
}

// One way of making the archive that InfoZipForms tests. The file name serves three times: for
// finding the archive on the host, as the directory klaricom shows for it, and as the only name
// that may be left in the drive afterwards.
struct Form {
  const char* title;
  const char* file;
  const char* command;  // in src, making the archive file in its parent
  // Chooses what is compared after the heal: the program in front of the archive where this is
  // true, the records of the other members where it is false.
  bool selfExtracting;
};

// Holds nothing of its own; it only ties the Form values listed below to the test body.
class InfoZipForms : public ::testing::TestWithParam<Form> {};

// Makes the archive with the form's command, notes what a heal must keep (the other records, the
// member's description, mode and owner), runs klaricom on the drive, and compares again with
// Info-ZIP's tools. It runs once for each Form.
TEST_P(InfoZipForms, InfectedMemberIsHealedInsideAndAllElseIsKept) {
  if (!HaveZipTools()) GTEST_SKIP() << "no zip tools";
  const Form& form = GetParam();
  Programs p;
  TempTree tree;
  tree.File("src/GAME/PLAY.COM", p.infected);
  tree.File("src/CLEAN.COM", p.clean);
  tree.File("src/README.TXT", std::string(5000, 'r'));
  tree.Directory("drive");
  // The parentheses make the form's command one group, run only when the cd succeeded, so a
  // command with a pipe or with several steps still works inside src.
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && (" + form.command + ")"), 0);
  std::string archive = tree / ("drive/" + std::string(form.file));
  // A program before the archive whose offsets were not adjusted is only a warning.
  ASSERT_NE(Capture("unzip -t " + archive).find("No errors detected"), std::string::npos);
  std::string before = ReadBytes(archive);
  // Found before the run and used again after it, so the comparison of the other records also
  // needs the healed member to keep its place in the central directory.
  std::size_t index = IndexOf(archive, "GAME/PLAY.COM");
  std::vector<std::string> others =
      form.selfExtracting ? std::vector<std::string>() : OtherRecords(archive, index);
  std::string described = Described(archive, "GAME/PLAY.COM");
  // A rewrite puts a new file in the old one's place, and a new file would get its mode from the
  // umask. 0640 differs from the usual 0644, so a mode that was not carried over shows.
  chmod(archive.c_str(), 0640);
  // Only root may give a file to another owner, so the owner is tested only then. The two numbers
  // need not belong to an account, and they differ, so user and group cannot be mixed up
  // unnoticed.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(archive.c_str(), 4321, 4322), 0);
  }

  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  // In these tests the status is 0 where nothing was found, 1 where an infection was found and
  // nothing was left undone that should have been done, and 2 where something could not be
  // checked, healed or renamed.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // An archive is shown as a directory, with the member's own directory after it. Names are set to
  // the right in 20 columns: twelve spaces before the 8 characters of PLAY.COM, eleven before the
  // 9 of CLEAN.COM.
  std::string shown = "D:\\" + std::string(form.file) +
                      "\\GAME\r\n"
                      "            PLAY.COM  <--- A `1701 VIRUS'.  Healing bytes: ";
  EXPECT_NE(run.out.find(shown), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("           CLEAN.COM  is ok.\r\n"), std::string::npos) << run.out;

  EXPECT_NE(Capture("unzip -t " + archive).find("No errors detected"), std::string::npos);
  // unzip -p writes the member's bytes and nothing else, so the output can be compared with the
  // original program directly.
  EXPECT_EQ(Capture("unzip -p " + archive + " GAME/PLAY.COM"), p.original);
  EXPECT_EQ(Capture("unzip -p " + archive + " CLEAN.COM"), p.clean);
  EXPECT_EQ(Described(archive, "GAME/PLAY.COM"), described);
  if (form.selfExtracting) {
    // The program in front has to come through the rewrite byte for byte. That holds for the form
    // with adjusted offsets too, since zip -A changes offsets in the archive's records and not the
    // program.
    std::string program = ReadBytes("/usr/bin/unzipsfx");
    EXPECT_TRUE(ReadBytes(archive).substr(0, program.size()) == program);
  } else {
    EXPECT_TRUE(OtherRecords(archive, index) == others);
  }
  struct stat st {};
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  // The mask drops the bits for the type of file, and keeps the permissions together with the
  // set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // Nothing is left beside it, and a second run finds nothing to do.
  EXPECT_EQ(Capture("ls -A " + (tree / "drive")), std::string(form.file) + "\n");
  // A status of 0 shows that the healed program is no longer taken for infected and that the
  // rewritten archive is still read.
  RunResult again = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(again.status, 0) << again.out;
  // Guards against a test that passes because nothing was done: the archive must really differ
  // from the one that was made.
  EXPECT_NE(before, ReadBytes(archive));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, InfoZipForms,
    ::testing::Values(
        Form{"stored", "S.ZIP", "zip -q -0 -r ../drive/S.ZIP .", false},
        Form{"deflated", "D.ZIP", "zip -q -r ../drive/D.ZIP .", false},
        Form{"no directory entries", "N.ZIP", "zip -q -D -r ../drive/N.ZIP .", false},
        Form{"with a comment", "C.ZIP", "echo a comment | zip -q -z -r ../drive/C.ZIP .", false},
        Form{"Zip64", "Z.ZIP", "zip -q -fz -r ../drive/Z.ZIP .", false},
        Form{"bzip2", "B.ZIP", "zip -q -Z bzip2 -r ../drive/B.ZIP .", false},
        Form{"data descriptors", "P.ZIP", "zip -q -r - . | cat > ../drive/P.ZIP", false},
        Form{"self-extracting", "X.EXE",
             "zip -q -r ../X.ZIP . && cat /usr/bin/unzipsfx ../X.ZIP > ../drive/X.EXE", true},
        Form{"self-extracting, offsets adjusted", "Y.EXE",
             "zip -q -r ../Y.ZIP . && cat /usr/bin/unzipsfx ../Y.ZIP > ../drive/Y.EXE && "
             "zip -q -A ../drive/Y.EXE",
             true}),
    [](const ::testing::TestParamInfo<Form>& param) {
      // GoogleTest takes only letters, digits and underscores in the name of a parameter, and the
      // names must differ. "self-extracting, offsets adjusted" becomes
      // "self_extracting__offsets_adjusted".
      std::string name = param.param.title;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      // The cast above is needed because isalnum is undefined for a negative char; the titles stay
      // distinct once their other characters are replaced.
      return name;
    });

// Methods 1 (shrunk) and 6 (imploded) are read but not written: the healed member is stored, and
// its header has to say so in both the method and the version needed, or an unpacker would decode
// plain bytes.
TEST(Archives, PkzipOldMethodsAreHealedIntoStoredMembers) {
  if (!HaveZipTools()) GTEST_SKIP() << "no zip tools";
  Programs p;
  TempTree tree;
  std::vector<ZipMember> members;
  for (int method : {1, 6}) {
    ZipMember m;
    m.name = method == 1 ? "SHRUNK.COM" : "IMPLODED.COM";
    m.data = p.infected;
    m.method = method;
    // In the ZIP format two flag bits, worth 2 and 4, tell the unpacker of an imploded member
    // which dictionary size and how many trees were used; 6 sets both.
    m.flags = method == 6 ? 6 : 0;
    members.push_back(m);
  }
  tree.File("drive/OLD.ZIP", MakeZip(members));
  std::string archive = tree / "drive/OLD.ZIP";
  // Checked before the run as well, so that a fault in the archive the test made itself is not put
  // down to the heal.
  ASSERT_EQ(Sh("unzip -tq " + archive), 0);
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("2 were healed."), std::string::npos) << run.out;
  EXPECT_EQ(Sh("unzip -tq " + archive), 0);
  for (const ZipMember& m : members) {
    EXPECT_EQ(Capture("unzip -p " + archive + " " + m.name), p.original) << m.name;
    std::string info = Capture("zipinfo -v " + archive + " " + m.name);
    // The text is matched with zipinfo's own column spacing. Version 1.0 is what a stored member
    // needs; the older methods' higher number must not be left behind.
    EXPECT_NE(info.find("compression method:                             none (stored)"),
              std::string::npos);
    EXPECT_NE(info.find("minimum software version required to extract:   1.0"), std::string::npos)
        << info;
  }
}

TEST(Archives, QuarantineRenamesTheMemberAndStopsAtATakenName) {
  if (!HaveZipTools()) GTEST_SKIP() << "no zip tools";
  Programs p;
  TempTree tree;
  tree.File("src/GAME.COM", p.infected);
  tree.File("src2/GAME.COM", p.infected);
  // In lower case on purpose: the new name GAME.VIR has to count as taken although it differs in
  // case, as names on DOS do not tell case apart.
  tree.File("src2/game.vir", "taken");
  tree.Directory("drive");
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q ../drive/ONE.ZIP GAME.COM"), 0);
  ASSERT_EQ(Sh("cd " + (tree / "src2") + " && zip -q ../drive/TWO.ZIP GAME.COM game.vir"), 0);
  std::string taken = ReadBytes(tree / "drive/TWO.ZIP");
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "/Q", "D:"}, tree.Path());
  // ONE.ZIP succeeds and TWO.ZIP does not, and the member left under its own name decides the
  // status of the whole run.
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("GAME.COM  <--- A `1701 VIRUS'.  Quarantined as GAME.VIR\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Not quarantined: GAME.VIR exists already.\r\n"), std::string::npos);
  EXPECT_EQ(Capture("zipinfo -1 " + (tree / "drive/ONE.ZIP")), "GAME.VIR\n");
  // A quarantine changes the name alone; the member still holds the infected bytes.
  EXPECT_EQ(Capture("unzip -p " + (tree / "drive/ONE.ZIP") + " GAME.VIR"), p.infected);
  EXPECT_EQ(Sh("unzip -tq " + (tree / "drive/ONE.ZIP")), 0);
  EXPECT_EQ(ReadBytes(tree / "drive/TWO.ZIP"), taken);

  // A stored path with a "." part after the name, which bsdtar unpacks as
  // SUB/X.COM: the member becomes SUB/X.VIR, as its line says.
  ZipMember dotted;
  dotted.name = "SUB/X.COM/.";
  dotted.data = p.infected;
  // A tree of its own keeps ONE.ZIP and TWO.ZIP, which would change the status and the output, out
  // of this run.
  TempTree three;
  three.File("drive/THREE.ZIP", MakeZip({dotted}));
  RunResult renamed = RunBinary({"--drive", "D=" + (three / "drive"), "/Q", "D:"}, three.Path());
  EXPECT_EQ(renamed.status, 1) << renamed.out;
  EXPECT_NE(renamed.out.find("D:\\THREE.ZIP\\SUB\r\n               X.COM  <--- A `1701 VIRUS'.  "
                             "Quarantined as X.VIR\r\n"),
            std::string::npos)
      << renamed.out;
  // The "/." is gone from the stored name: the new name is made from the path as it is shown, not
  // by replacing the end of the stored one.
  EXPECT_EQ(Capture("zipinfo -1 " + (three / "drive/THREE.ZIP")), "SUB/X.VIR\n");
  EXPECT_EQ(Capture("unzip -p " + (three / "drive/THREE.ZIP") + " SUB/X.VIR"), p.infected);
  EXPECT_EQ(Sh("unzip -tq " + (three / "drive/THREE.ZIP")), 0);
}

// The inner archive has to be rewritten first and then becomes the new contents of its member in
// OUTER.ZIP. The test therefore checks at both levels: the outer archive, the inner one taken out
// of it, and the members of that.
TEST(Archives, AnArchiveInsideAnArchiveIsHealedAsItsMember) {
  if (!HaveZipTools()) GTEST_SKIP() << "no zip tools";
  Programs p;
  TempTree tree;
  tree.File("src/IN/PLAY.COM", p.infected);
  tree.File("src/IN/NOTE.TXT", "note");
  tree.Directory("drive");
  ASSERT_EQ(Sh("cd " + (tree / "src/IN") + " && zip -q ../INNER.ZIP PLAY.COM NOTE.TXT"), 0);
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q ../drive/OUTER.ZIP INNER.ZIP"), 0);
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("D:\\OUTER.ZIP\\INNER.ZIP\r\n            PLAY.COM  <--- A `1701 VIRUS'."
                         "  Healing bytes: "),
            std::string::npos)
      << run.out;
  std::string outer = tree / "drive/OUTER.ZIP";
  EXPECT_EQ(Sh("unzip -tq " + outer), 0);
  // Put at the root of the tree, outside the drive, and apart from src/INNER.ZIP, which is the
  // inner archive as it was before the heal.
  tree.File("INNER.ZIP", Capture("unzip -p " + outer + " INNER.ZIP"));
  EXPECT_EQ(Sh("unzip -tq " + (tree / "INNER.ZIP")), 0);
  EXPECT_EQ(Capture("unzip -p " + (tree / "INNER.ZIP") + " PLAY.COM"), p.original);
  EXPECT_EQ(Capture("unzip -p " + (tree / "INNER.ZIP") + " NOTE.TXT"), "note");
}

// An inner archive is unpacked both to tell what it holds and to be walked;
// its bytes count once against --unpack-limit, so an INNER.ZIP of some 1.3
// MiB is walked within 2 MiB (a count of both unpackings would pass 2.5)
// and healed, and within 1 MiB it is over the limit still: the same where a
// worker told what OUTER.ZIP holds (the walk held at its first unpacking,
// in FIRST.ZIP, until the workers prepared all they may). Its filler is
// incompressible, so that the inner archive is as large as what it holds.
TEST(Archives, AnInnerArchiveCountsOnceAgainstTheUnpackLimit) {
  if (!HaveZipTools()) GTEST_SKIP() << "no zip tools";
  Programs p;
  // 1300 << 10 is 1,331,200 bytes, above 1 MiB and below 1.5 MiB; the assertions on the size of
  // INNER.ZIP rest on this.
  std::string filler(1300u << 10, '\0');
  // A fixed start gives the same filler on each run. The arithmetic wraps at 32 bits, and the top
  // byte is taken because the low bits of such a generator repeat after a short cycle and would
  // compress.
  std::uint32_t state = 1701;
  for (char& c : filler) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  struct Case {
    const char* outer;  // zip's options for OUTER.ZIP
    const char* limit;
    const char* jobs;
    bool within;
  };
  const Case cases[] = {
      {"-0", "2", "1", true},  {"-9", "2", "1", true},   {"-0", "2", "16", true},
      {"-0", "1", "1", false}, {"-0", "1", "16", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outer) + " --unpack-limit " + c.limit + " --jobs " + c.jobs);
    TempTree tree;
    tree.File("src/IN/GAME.COM", p.infected);
    tree.File("src/IN/FILL.VIR", filler);
    tree.Directory("drive");
    ASSERT_EQ(Sh("cd " + (tree / "src/IN") + " && zip -q -0 ../INNER.ZIP GAME.COM FILL.VIR"), 0);
    std::uint64_t inner = ReadBytes(tree / "src/INNER.ZIP").size();
    // Above 1 MiB, the inner archive alone passes the limit of 1, and counted twice it passes the
    // limit of 2. So the cases with limit 2 succeed only if it is counted once.
    ASSERT_GT(inner, 1u << 20);
    // Twice the size below 3 MiB means a size below 1.5 MiB, which leaves clear room under the
    // limit of 2 for one count and the small members.
    ASSERT_LT(2 * inner, 3u << 20);
    ASSERT_EQ(
        Sh("cd " + (tree / "src") + " && zip -q " + c.outer + " ../drive/OUTER.ZIP INNER.ZIP"), 0);
    ASSERT_EQ(Sh("cd " + (tree / "src/IN") + " && zip -q ../../drive/FIRST.ZIP GAME.COM"), 0);
    std::string outer = tree / "drive/OUTER.ZIP";
    std::string before = ReadBytes(outer);
    std::vector<std::string> words = {"--unpack-limit",        c.limit, "--jobs", c.jobs, "--drive",
                                      "D=" + (tree / "drive"), "D:"};
    RunResult run;
    // The hold is set up in this process, so a run that is to meet it must be made in process;
    // with one job there is nothing to hold and the built program is run.
    if (std::string(c.jobs) == "1") {
      run = RunBinary(words, tree.Path());
    } else {
      HoldForWorkers hold("unpack", 1);
      run = RunInProcess(words, tree.Path());
      // Shows that the walk really was held. Without this the case with 16 jobs could pass without
      // a worker having gone first.
      EXPECT_EQ(hold.Held(), 1);
    }
    std::string over =
        "Cannot enter directory D:\\OUTER.ZIP\\INNER.ZIP: the archive unpacks to more than the "
        "limit for one archive (--unpack-limit).";
    if (!c.within) {
      EXPECT_NE(run.out.find(over), std::string::npos) << run.out;
      // The line break tells the two apart: the refusal goes on with a colon after INNER.ZIP,
      // while the heading of an entered directory ends there.
      EXPECT_EQ(run.out.find("D:\\OUTER.ZIP\\INNER.ZIP\r\n"), std::string::npos) << run.out;
      // FIRST.ZIP is within the limit in this case too, so the 2 comes from the refused inner
      // archive.
      EXPECT_EQ(run.status, 2) << run.out;
      EXPECT_TRUE(ReadBytes(outer) == before);
      continue;
    }
    EXPECT_EQ(run.out.find("--unpack-limit"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("D:\\OUTER.ZIP\\INNER.ZIP\r\n            GAME.COM  <--- A `1701 VIRUS'."
                           "  Healing bytes: "),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(Sh("unzip -tq " + outer), 0);
    tree.File("INNER.ZIP", Capture("unzip -p " + outer + " INNER.ZIP"));
    EXPECT_EQ(Sh("unzip -tq " + (tree / "INNER.ZIP")), 0);
    EXPECT_TRUE(Capture("unzip -p " + (tree / "INNER.ZIP") + " GAME.COM") == p.original);
    EXPECT_TRUE(Capture("unzip -p " + (tree / "INNER.ZIP") + " FILL.VIR") == filler);
  }
}

// Archives that cannot be trusted: each gives its line and exit status 2,
// and stays byte for byte as it was.
TEST(Archives, HostileArchivesGiveTheirLineAndStayAsTheyWere) {
  Programs p;
  ZipMember infected;
  infected.name = "PLAY.COM";
  infected.data = p.infected;
  ZipMember other;
  other.name = "OTHER.COM";
  other.data = p.clean;
  other.method = 8;
  // MakeZip fills in where the headers and the end record lie, so that the cases can damage a
  // chosen field without searching for it.
  ZipLayout layout;
  const std::string good = MakeZip({infected, other}, "", &layout);
  auto patched = [&](std::vector<std::pair<std::size_t, std::uint32_t>> changes, int width) {
    std::string s = good;
    // Writes each value lowest byte first, as ZIP stores numbers, and with the same width for all
    // the changes of one call. 98 in a width of 2 becomes the bytes 62 00 in hex. The lambda works
    // on a copy, so good stays whole for the next case.
    for (auto [at, value] : changes)
      for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return s;
  };
  // Nested six deep: the fifth is past the limit of four.
  std::string nested = good;
  // Each turn wraps the last archive in a new one, so the highest number ends up outermost. A.ZIP
  // is 1 deep and holds LEVEL4.ZIP at 2, LEVEL3.ZIP at 3, LEVEL2.ZIP at 4 and LEVEL1.ZIP at 5,
  // which is the one refused.
  for (int level = 0; level < 5; ++level) {
    ZipMember inner;
    inner.name = "LEVEL" + std::to_string(level) + ".ZIP";
    inner.data = nested;
    nested = MakeZip({inner});
  }
  ZipMember bomb;
  bomb.name = "BOMB.COM";
  // 48 MiB of zeros deflate to a small file, yet unpack to three times the 16 MiB the runs below
  // allow.
  bomb.data = std::string(48u << 20, '\0');
  bomb.method = 8;
  // Archives inside one share its limit: the third of these finds too little left.
  std::vector<ZipMember> inners;
  // With a limit of 16 MiB, B0.COM brings the count to 6 and B1.COM to 12; B2.COM would bring it
  // to 18 and is refused. The inner archives hold deflated zeros and add little themselves.
  for (int i = 0; i < 4; ++i) {
    ZipMember big;
    big.name = "B" + std::to_string(i) + ".COM";
    big.data = std::string(6u << 20, '\0');
    big.method = 8;
    ZipMember inner;
    inner.name = "IN" + std::to_string(i) + ".ZIP";
    inner.data = MakeZip({big});
    inners.push_back(inner);
  }
  // A member that claims more than the limit is not begun, so what is wrong
  // further in (it holds less) is never reached.
  ZipMember claims;
  claims.name = "CLAIMS.COM";
  claims.data = std::string(1u << 20, 'c');
  claims.method = 8;
  ZipLayout claimed;
  std::string claiming = MakeZip({claims}, "", &claimed);
  // These are the fields for the unpacked size in the local and the central header. Both get the
  // same claim, 40 MiB, so that the headers agree and the limit is what stops the member, not a
  // disagreement between them.
  for (std::size_t at : {claimed.local[0] + 22, claimed.central[0] + 24})
    for (int i = 0; i < 4; ++i)
      claiming[at + i] = static_cast<char>(((40u << 20) >> (8 * i)) & 0xFF);
  // The patched cases use the ZIP format's own offsets. In a local header the flags are at 6, the
  // method at 8 and the unpacked size at 22; in a central one they are at 8, 10 and 24, with the
  // local header's offset at 42 and the name at 46. A change is made in both headers where the
  // case is not about their disagreeing.
  struct Case {
    const char* title;
    std::string archive;
    const char* line;
  } cases[] = {
      {"cut short, its end kept", good.substr(0, layout.local[0] + 1000) + good.substr(layout.end),
       "Cannot enter directory D:\\A.ZIP: the archive is damaged: "},
      {"cut short, its end lost", good.substr(0, layout.central[0]),
       "Cannot enter directory D:\\A.ZIP: the archive is damaged: its end record is missing."},
      {"central and local headers disagree", patched({{layout.central[0] + 46, 'Q'}}, 1),
       "the archive is damaged: a member's local header disagrees with the central directory."},
      {"two members at one place", patched({{layout.central[1] + 42, 0}}, 4),
       "the archive is damaged: a member's local header disagrees"},
      {"a member claiming 4 GiB",
       patched({{layout.local[0] + 22, 0xFFFFFF00u}, {layout.central[0] + 24, 0xFFFFFF00u}}, 4),
       "PLAY.COM  could not be checked: the archive is damaged: a member has a stored size that "
       "is not its size."},
      {"an encrypted member", patched({{layout.local[0] + 6, 1}, {layout.central[0] + 8, 1}}, 2),
       "PLAY.COM  is encrypted, so it was not checked."},
      {"a method not read here",
       patched({{layout.local[0] + 8, 98}, {layout.central[0] + 10, 98}}, 2),
       "PLAY.COM  uses compression method 98, which klaricom cannot read, so it was not checked."},
      {"nested past the limit", nested,
       "LEVEL1.ZIP: it is an archive 5 deep, past the limit of 4 (--archive-depth)."},
      {"a deflate bomb", MakeZip({bomb}),
       "BOMB.COM  could not be checked: the archive unpacks to more than the limit for one "
       "archive (--unpack-limit)."},
      {"a nested bomb", MakeZip(inners),
       "B2.COM  could not be checked: the archive unpacks to more than the limit for one "
       "archive (--unpack-limit)."},
      {"a member claiming more than the limit", claiming,
       "CLAIMS.COM  could not be checked: the archive unpacks to more than the limit for one "
       "archive (--unpack-limit)."},
  };
  for (const Case& c : cases) {
    TempTree tree;
    tree.File("drive/A.ZIP", c.archive);
    RunResult run =
        RunBinary({"--unpack-limit", "16", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(run.status, 2) << c.title << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.title << "\n" << run.out;
    // Compared with EXPECT_TRUE rather than EXPECT_EQ, so that a failure does not print two whole
    // archives.
    EXPECT_TRUE(ReadBytes(tree / "drive/A.ZIP") == c.archive) << c.title;
    EXPECT_EQ(Capture("ls -A " + (tree / "drive")), "A.ZIP\n") << c.title;
  }
}

TEST(Archives, StrangeButWholeArchivesAreHealedWithinBounds) {
  if (!HaveZipTools()) GTEST_SKIP() << "no zip tools";
  Programs p;
  // A name that would lead out of the archive, and 10,000 empty members.
  std::vector<ZipMember> members;
  ZipMember out;
  // The name is shown and kept as it is stored. klaricom heals inside the archive, so this path
  // must not be used for a file on the host.
  out.name = "../ESCAPE.COM";
  out.data = p.infected;
  members.push_back(out);
  for (int i = 0; i < 10000; ++i) {
    ZipMember empty;
    empty.name = "E/" + std::to_string(i) + ".TXT";
    members.push_back(empty);
  }
  TempTree tree;
  // The drive is a directory two levels down, so that a name starting with "../" would still land
  // inside the tree, where the test can look for it and where it is cleaned up.
  tree.File("drive/in/MANY.ZIP", MakeZip(members));
  std::string archive = tree / "drive/in/MANY.ZIP";
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive/in"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("D:\\MANY.ZIP\r\n       ../ESCAPE.COM  <--- A `1701 VIRUS'."),
            std::string::npos)
      << run.out;
  // Where "../" leads from drive/in, the directory the archive lies in; the next line looks one
  // level further up.
  EXPECT_FALSE(Exists(tree / "drive/ESCAPE.COM"));
  EXPECT_FALSE(Exists(tree / "ESCAPE.COM"));
  EXPECT_EQ(Sh("unzip -tq " + archive), 0);
  EXPECT_EQ(Capture("unzip -p " + archive + " ../ESCAPE.COM"), p.original);
}

TEST(Archives, ReadOnlyAndLockedArchivesAreCheckedButNotChanged) {
  Programs p;
  ZipMember m;
  m.name = "PLAY.COM";
  m.data = p.infected;
  std::string archive = MakeZip({m});
  TempTree tree;
  // The expected line says the archive is read-only, for root as well, who could otherwise write
  // to a file with mode 0444.
  tree.File("drive/RO.ZIP", archive, 0444);
  tree.File("drive/LOCKED.ZIP", archive);
  int held = ::open((tree / "drive/LOCKED.ZIP").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // A flock belongs to this opening of the file, so it stands against the lock klaricom asks for
  // through its own. It must be held until the run has ended, and is given up by the close after
  // it.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  ::close(held);
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("D:\\RO.ZIP\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Not healed: "
                         "the archive is read-only.\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("another program holds a lock on it"), std::string::npos) << run.out;
  EXPECT_EQ(ReadBytes(tree / "drive/RO.ZIP"), archive);
  EXPECT_EQ(ReadBytes(tree / "drive/LOCKED.ZIP"), archive);
  // ls -A also lists hidden names, so a new file left behind by a rewrite given up halfway would
  // show here.
  EXPECT_EQ(Capture("ls -A " + (tree / "drive")), "LOCKED.ZIP\nRO.ZIP\n");
}

TEST(Archives, AnArchiveOnAFatImageIsWrittenAnewInFreeClusters) {
  if (!HaveTools() || !HaveZipTools()) GTEST_SKIP() << "no mtools or zip";
  Programs p;
  TempTree tree;
  tree.File("src/PLAY.COM", p.infected);
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q ../A.ZIP PLAY.COM"), 0);
  std::string image = tree / "floppy.img";
  ASSERT_EQ(Sh("mkfs.fat -C " + image + " 1440"), 0);
  ASSERT_EQ(Sh("mmd -i " + image + " ::GAMES"), 0);
  ASSERT_EQ(Sh("mcopy -i " + image + " " + (tree / "A.ZIP") + " ::GAMES/A.ZIP"), 0);
  RunResult run = RunBinary({"--drive", "A=" + image, "A:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("A:\\GAMES\\A.ZIP\r\n            PLAY.COM  <--- A `1701 VIRUS'.  Healing "
                         "bytes: "),
            std::string::npos)
      << run.out;
  // With -n fsck.fat only checks and repairs nothing, so a 0 means that the tables and directories
  // klaricom wrote agree as they stand.
  EXPECT_EQ(Sh("fsck.fat -n " + image), 0);
  ASSERT_EQ(Sh("mcopy -i " + image + " ::GAMES/A.ZIP " + (tree / "OUT.ZIP")), 0);
  EXPECT_EQ(Sh("unzip -tq " + (tree / "OUT.ZIP")), 0);
  EXPECT_TRUE(Capture("unzip -p " + (tree / "OUT.ZIP") + " PLAY.COM") == p.original);

  // A volume with no room beside the archive: nothing is written.
  std::string full = tree / "full.img";
  // The smaller size keeps the filling below short.
  ASSERT_EQ(Sh("mkfs.fat -C " + full + " 160"), 0);
  ASSERT_EQ(Sh("mcopy -i " + full + " " + (tree / "A.ZIP") + " ::A.ZIP"), 0);
  // One cluster a file, in a directory that grows, until the disk is full.
  tree.File("filler", std::string(512, 'f'));
  // The root directory of a small FAT volume has a fixed number of entries and could be full
  // before the disk is; a subdirectory takes further clusters as it grows.
  ASSERT_EQ(Sh("mmd -i " + full + " ::FILL"), 0);
  // The result is not checked, since the loop can only end by a failing mcopy.
  Sh("i=0; while mcopy -i " + full + " " + (tree / "filler") +
     " ::FILL/F$i.DAT; do i=$((i+1)); "
     "done");
  // The loop ends where mcopy fails: because the disk is full, not at once.
  ASSERT_EQ(Sh("mtype -i " + full + " ::FILL/F0.DAT"), 0);
  // The whole image is kept, so the comparison at the end covers the allocation tables and
  // directories as well as the archive.
  std::string before = ReadBytes(full);
  RunResult refused = RunBinary({"--drive", "A=" + full, "A:"}, tree.Path());
  EXPECT_EQ(refused.status, 2) << refused.out;
  EXPECT_NE(refused.out.find("the volume has no room for the new file beside the old one"),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(ReadBytes(full) == before);
}

TEST(Archives, TheLogNamesTheArchiveAndThePathInsideIt) {
  Programs p;
  ZipMember m;
  m.name = "GAME/PLAY.COM";
  m.data = p.infected;
  TempTree tree;
  tree.File("drive/sub/A.ZIP", MakeZip({m}));
  // A snapshot of the tree before the run. Under --report-only the run must leave the same files,
  // although it finds an infection and returns 1.
  std::map<std::string, std::string> made = Contents(tree.Path());
  RunResult run = RunBinary(
      {"--log", "-", "--report-only", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // The log goes to standard error. The host path keeps the real lower case "sub", the path inside
  // starts at the archive's root with forward slashes, and the DOS path is in capitals, its
  // backslashes doubled as JSON requires.
  for (const std::string& field :
       {std::string("\"host_path\":\"") + (tree / "drive/sub/A.ZIP") + "\"",
        std::string("\"inside_path\":\"/GAME/PLAY.COM\""),
        std::string("\"path\":\"D:\\\\SUB\\\\A.ZIP\\\\GAME\\\\PLAY.COM\"")})
    EXPECT_NE(run.err.find(field), std::string::npos) << field << "\n" << run.err;
  EXPECT_TRUE(Contents(tree.Path()) == made);
}

TEST(Archives, AnEncryptedMemberIsNamedAndLeftAsItIs) {
  if (!HaveZipTools()) GTEST_SKIP() << "no zip tools";
  Programs p;
  TempTree tree;
  tree.File("src/PLAY.COM", p.infected);
  tree.File("src/OPEN.COM", p.infected);
  tree.Directory("drive");
  // Two runs of zip, because -P applies to all the members one run adds: the first makes PLAY.COM
  // encrypted, the second adds OPEN.COM without a password.
  ASSERT_EQ(Sh("cd " + (tree / "src") +
               " && zip -q -P secret ../drive/E.ZIP PLAY.COM && "
               "zip -q ../drive/E.ZIP OPEN.COM"),
            0);
  std::string before = ReadBytes(tree / "drive/E.ZIP");
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  // OPEN.COM is healed, but a member that was not checked is enough for a 2.
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("            PLAY.COM  is encrypted, so it was not checked.\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("            OPEN.COM  <--- A `1701 VIRUS'.  Healing bytes: "),
            std::string::npos)
      << run.out;
  // The encrypted member still opens with its password after the rewrite made for OPEN.COM, so its
  // bytes and its flags were carried over.
  EXPECT_EQ(Capture("unzip -P secret -p " + (tree / "drive/E.ZIP") + " PLAY.COM"), p.infected);
  EXPECT_EQ(Capture("unzip -p " + (tree / "drive/E.ZIP") + " OPEN.COM"), p.original);
  EXPECT_EQ(Sh("unzip -P secret -tq " + (tree / "drive/E.ZIP")), 0);
}

TEST(Archives, NoArchivesWalksThemAsFiles) {
  Programs p;
  ZipMember m;
  m.name = "PLAY.COM";
  m.data = p.infected;
  TempTree tree;
  tree.File("drive/A.ZIP", MakeZip({m}));
  // Starts with the letters of a ZIP signature but is no archive. With archives switched on it
  // must be passed over without a word, not reported as damaged.
  tree.File("drive/NOT.ZIP", "PK but not an archive at all");
  std::map<std::string, std::string> made = Contents(tree.Path());
  RunResult off =
      RunBinary({"--no-archives", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(off.status, 0) << off.out;
  // The infected program is inside A.ZIP, which is then an ordinary file of a kind that is not
  // checked, so nothing is found and the status is 0.
  EXPECT_NE(off.out.find("0 files found."), std::string::npos) << off.out;
  RunResult on =
      RunBinary({"--report-only", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(on.status, 1) << on.out;
  EXPECT_NE(on.out.find("D:\\A.ZIP\r\n"), std::string::npos) << on.out;
  EXPECT_EQ(on.out.find("NOT.ZIP"), std::string::npos) << on.out;
  EXPECT_TRUE(Contents(tree.Path()) == made);
}

TEST(Archives, WorkersDoNotChangeWhatIsPrinted) {
  if (!HaveZipTools()) GTEST_SKIP() << "no zip tools";
  Programs p;
  TempTree tree;
  for (int i = 0; i < 6; ++i) {
    std::string dir = "src" + std::to_string(i);
    tree.File(dir + "/A" + std::to_string(i) + ".COM", p.infected);
    tree.File(dir + "/B.COM", p.clean);
    tree.File("drive/D" + std::to_string(i) + "/HOST.COM", p.infected);
    ASSERT_EQ(
        Sh("cd " + (tree / dir) + " && zip -q -r ../drive/D" + std::to_string(i) + "/P.ZIP ."), 0);
  }
  // The first run heals what it walks, so the second needs its own copy, made before either of
  // them. Both are mounted as D:, so the paths in the two outputs can be the same.
  ASSERT_EQ(Sh("cp -a " + (tree / "drive") + " " + (tree / "copy")), 0);
  RunResult one = RunBinary({"--jobs", "1", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  RunResult eight =
      RunBinary({"--jobs", "8", "--drive", "D=" + (tree / "copy"), "D:"}, tree.Path());
  EXPECT_EQ(one.status, 1) << one.out;
  // Compared as one whole text: the order of the lines must not depend on which worker finishes
  // first.
  EXPECT_EQ(one.out, eight.out);
  EXPECT_EQ(one.status, eight.status);
}

TEST(Archives, AFailedRewriteLeavesTheOldArchiveAndASecondRunHealsIt) {
  if (!HaveZipTools()) GTEST_SKIP() << "no zip tools";
  Programs p;
  // Each pair names a system call and which of its calls is to fail, so that the rewrite is broken
  // off at a different step each time, from taking the lock to renaming the new file over the old.
  for (auto [call, nth] : std::vector<std::pair<const char*, int>>{{"flock", 1},
                                                                   {"openat", 3},
                                                                   {"pwrite", 1},
                                                                   {"pwrite", 2},
                                                                   {"fdatasync", 1},
                                                                   {"renameat", 1}}) {
    TempTree tree;
    tree.File("src/PLAY.COM", p.infected);
    tree.Directory("drive");
    ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q ../drive/A.ZIP PLAY.COM"), 0);
    std::string archive = tree / "drive/A.ZIP";
    std::string before = ReadBytes(archive);
    RunResult failed;
    {
      // The block ends the seam's life before the second run, which has to go through undisturbed.
      // The run is made in process because the seam acts only here.
      Seam seam(call, nth, [] { return EIO; });
      failed = RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    }
    std::string where = std::string(call) + " #" + std::to_string(nth);
    EXPECT_EQ(failed.status, 2) << where << "\n" << failed.out;
    EXPECT_NE(failed.out.find("Not healed: "), std::string::npos) << where << "\n" << failed.out;
    // The healing line must not be printed before the rewrite has succeeded, or the report would
    // claim a heal that did not happen.
    EXPECT_EQ(failed.out.find("Healing bytes"), std::string::npos) << where;
    EXPECT_TRUE(ReadBytes(archive) == before) << where;
    // The unfinished new file has to be removed on each of these paths.
    EXPECT_EQ(Capture("ls -A " + (tree / "drive")), "A.ZIP\n") << where;
    RunResult healed = RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(healed.status, 1) << where << "\n" << healed.out;
    EXPECT_EQ(Sh("unzip -tq " + archive), 0) << where;
    EXPECT_EQ(Capture("unzip -p " + archive + " PLAY.COM"), p.original) << where;
  }
}

// A member too large to hold in memory goes to a temporary file; where none
// can be made or written there, it is held in memory up to 64 MiB, and past
// that its line says what failed. On a real disk that fills (a small
// tmpfs), a write is first taken in part and then refused, and that is
// taken as the disk being full too.
TEST(Archives, WithNoRoomForATemporaryFileAMemberIsHeldInMemoryOrSaysWhy) {
  if (!HaveZipTools()) GTEST_SKIP() << "no zip tools";
  std::string original = ProgramBytes(2u << 20, 21);
  ZipMember infected;
  infected.name = "PLAY.COM";
  infected.data = InfectedCopy(original);
  infected.method = 8;
  ZipMember huge;
  huge.name = "HUGE.COM";
  // 70 MiB is past the 64 MiB that may be held in memory, while PLAY.COM with its 2 MiB is well
  // within it. In the same run one must be healed and the other refused.
  huge.data = std::string(70u << 20, '\0');
  huge.method = 8;
  struct Case {
    const char* title;
    const char* call;  // the temporary file's step that fails, or null for a tmpfs that fills
    int error;
    const char* why;  // of HUGE.COM, after the directory
  } cases[] = {
      {"no $TMPDIR", "tmpfile", ENOENT,
       "no temporary file could be made in %s (no such file or directory)"},
      {"a full $TMPDIR", "tmpwrite", ENOSPC,
       "the temporary file in %s could not be written (no space left on device)"},
      {"a $TMPDIR that fills", nullptr, 0,
       "the temporary file in %s could not be written (no space left on device)"},
  };
  // Made once for all cases, since packing the 70 MiB anew each time would only cost time.
  const std::string zipped = MakeZip({infected, huge});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempTree tree;
    tree.File("drive/A.ZIP", zipped);
    std::string archive = tree / "drive/A.ZIP";
    std::string tmp = "/tmp";
    if (c.call == nullptr) {
      tree.Directory("tmp");
      tmp = tree / "tmp";
      // The skip leaves the whole test, but the tmpfs case is last in the list, so the other two
      // have been run by then.
      if (::geteuid() != 0 || Sh("mount -t tmpfs -o size=1m klaricom-test " + tmp) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
      // Room for a little less than one piece of the unpacking, so that its
      // first write is taken in part.
      tree.File("tmp/filler", std::string((1u << 20) - (20u << 10), 'x'));
    }
    const char* before = std::getenv("TMPDIR");
    // Copied because setenv may overwrite or move the text getenv returned. After this, before is
    // only compared with null, to tell an unset TMPDIR from an empty one.
    std::string kept = before != nullptr ? before : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // Every temporary file fails so, as in a missing or full $TMPDIR.
    SetFaultHook([&c](const char* call) {
      // An error number makes the call fail and 0 lets it go on. The null test comes first because
      // strcmp may not be given a null pointer, as c.call is in the tmpfs case.
      return c.call != nullptr && std::strcmp(call, c.call) == 0 ? c.error : 0;
    });
    RunResult run = RunInProcess({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    // The hook refers to c, which lasts only for this turn of the loop, so it must be taken out
    // before the turn ends.
    SetFaultHook(nullptr);
    if (before != nullptr) {
      ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // Unmounted after the run and before tree goes out of scope, since a mounted directory cannot
    // be removed.
    if (c.call == nullptr) Sh("umount " + tmp);
    char why[256];
    // Puts the directory into the case's text in place of %s, as the message names the directory
    // that was used.
    std::snprintf(why, sizeof why, c.why, tmp.c_str());
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("PLAY.COM  <--- A `1701 VIRUS'.  Healing bytes: "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("HUGE.COM  could not be unpacked: " + std::string(why) +
                           ", and it is too large to hold in memory, so it was not checked."),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Sh("unzip -tq " + archive), 0);
    EXPECT_TRUE(Capture("unzip -p " + archive + " PLAY.COM") == original);
  }
}

// A rewrite interrupted by a crash leaves its hidden new file beside the
// archive; the next run that enters the archive removes it once its writer
// is gone and nothing holds it, and says so. The writer holds it locked.
TEST(Archives, WhatAnInterruptedRewriteLeftIsRemovedOnceNothingHoldsIt) {
  if (!HaveZipTools()) GTEST_SKIP() << "no zip tools";
  Programs p;
  ZipMember clean;
  clean.name = "PLAY.COM";
  clean.data = p.clean;
  // Gives a process id that no longer belongs to a writer. The child leaves by _exit, so that it
  // does not run the test program's exit handlers, and it must be waited for, because until then
  // its id is still taken by a zombie.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  std::string gone = std::to_string(child), alive = std::to_string(::getpid());
  TempTree tree;
  tree.File("drive/A.ZIP", MakeZip({clean}));
  // The name is made of the archive's name, the id of the process that wrote the file, and a
  // number. This one has a dead writer, no lock and its archive beside it, so it alone may be
  // removed.
  std::string left = ".A.ZIP.klaricom-" + gone + "-0";
  std::vector<std::string> kept = {".A.ZIP.klaricom-" + gone + "-1",   // held by a lock
                                   ".A.ZIP.klaricom-" + alive + "-2",  // its writer is running
                                   ".B.ZIP.klaricom-" + gone + "-0"};  // beside no archive
  for (const std::string& name : kept) tree.File("drive/" + name, "partial");
  tree.File("drive/" + left, "partial");
  int held = ::open((tree / ("drive/" + kept[0])).c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Must come before the run without --report-only, which deletes the file this one only
  // announces.
  RunResult report =
      RunBinary({"--report-only", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  EXPECT_EQ(report.err, "klaricom: " + (tree / ("drive/" + left)) +
                            " was left by an interrupted rewrite of an archive; it can be "
                            "removed (report only: kept).\n");
  EXPECT_TRUE(Exists(tree / ("drive/" + left)));
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The error text is compared in full, so a word about one of the three kept files would fail the
  // test too.
  EXPECT_EQ(run.err, "klaricom: removed " + (tree / ("drive/" + left)) +
                         ", left by an interrupted rewrite of an archive.\n");
  EXPECT_FALSE(Exists(tree / ("drive/" + left)));
  for (const std::string& name : kept) EXPECT_TRUE(Exists(tree / ("drive/" + name))) << name;
  ::close(held);

  // While a rewrite writes its new file, the file is locked.
  ZipMember infected;
  infected.name = "PLAY.COM";
  infected.data = p.infected;
  tree.File("drive/A.ZIP", MakeZip({infected}));
  std::string drive = tree / "drive";
  // Three values: -1 if the callback never ran, 0 if it ran and found no lock, 1 if the file was
  // locked.
  int locked = -1;
  RunResult healed;
  {
    // The rename is the last moment at which the new file still has its hidden name. Run in
    // process, the writer's id in that name is this process's own, which is what grep looks for.
    Seam seam("renameat", 1, [&] {
      std::string names =
          Capture("ls -A " + drive + " | grep '^\\.A\\.ZIP\\.klaricom-" + alive + "-'");
      int fd = ::open((drive + "/" + names.substr(0, names.find('\n'))).c_str(), O_RDONLY);
      // A second opening of a file conflicts with a flock even within one process, so a refusal
      // with EWOULDBLOCK proves the lock. LOCK_NB is needed, since waiting for a lock this same
      // run holds would never end.
      locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      if (fd >= 0) ::close(fd);
      // Lets the rename go ahead, so the heal is completed and checked below.
      return 0;
    });
    healed = RunInProcess({"--drive", "D=" + drive, "D:"}, tree.Path());
  }
  EXPECT_EQ(healed.status, 1) << healed.out << healed.err;
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(Sh("unzip -tq " + drive + "/A.ZIP"), 0);
}

}  // namespace

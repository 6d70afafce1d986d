// ARJ and ARC/PAK archives on a drive, made during the test by Debian's arj
// and arc, walked, healed and quarantined inside by the built klaricom, and
// checked afterwards by those same tools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "testing/arj_listing.h"
#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/snapshot.h"
#include "testing/transcript.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

bool HaveOldArchivers() {
  return std::system("command -v arj arc unzip >/dev/null 2>&1") == 0;
}

// An infected program, the original it was, a clean one, and some text.
struct Programs {
  std::string original = ProgramBytes(4000, 31);
  std::string infected = InfectedCopy(original);
  std::string clean = ProgramBytes(3000, 32);
  std::string text = [] {
    std::string s;
    for (int line = 0; s.size() < 20000; ++line)
      s += "Line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\r\n";
    return s;
  }();
};

// "PLAY.COM  4000  Crunched  ... 06 May 94  7:08a  1234": the name, date and
// time of each member.
std::map<std::string, std::string> ArcListing(const std::string& archive) {
  std::map<std::string, std::string> fields;
  std::istringstream out(Capture("arc v " + archive + " </dev/null"));
  std::string line;
  while (std::getline(out, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() >= 10 && w[0].find('.') != std::string::npos && w[0] != "Name")
      fields[w[0]] = w[5] + " " + w[6] + " " + w[7] + " " + w[8];
  }
  return fields;
}

// Every file the tool extracts from the archive, by its path.
std::map<std::string, std::string> Extracted(const TempTree& tree, const std::string& archive,
                                             bool arj) {
  std::string out = tree / "out";
  Sh("rm -rf " + out);
  tree.Directory("out");
  std::string command =
      arj ? "arj x -y " + archive + " >/dev/null" : "arc x " + archive + " </dev/null >/dev/null";
  EXPECT_EQ(Sh("cd " + out + " && " + command), 0) << command;
  return Contents(out);
}

struct Form {
  const char* title;
  const char* file;     // on the drive
  const char* command;  // in src, making ../drive/file
  bool arj;
  const char* folder;  // where PLAY.COM is shown: "" at the archive's root
};

class OldArchiveForms : public ::testing::TestWithParam<Form> {};

// Heals the member inside, then quarantines it in a fresh copy: the tool's
// own test passes, it extracts every member as it should be, and lists each
// as before.
TEST_P(OldArchiveForms, InfectedMemberIsHealedOrQuarantinedInsideAndAllElseIsKept) {
  if (!HaveOldArchivers()) GTEST_SKIP() << "no arj or arc";
  const Form& form = GetParam();
  Programs p;
  TempTree tree;
  std::string folder = form.folder;
  std::string play = folder.empty() ? "PLAY.COM" : folder + "/PLAY.COM";
  tree.File("src/" + play, p.infected);
  tree.File("src/CLEAN.COM", p.clean);
  tree.File("src/README.TXT", p.text);
  tree.File("src/NOTE.TXT", "the archive's own comment\n");
  tree.Directory("drive");
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && (" + form.command + ") >/dev/null </dev/null"), 0)
      << form.command;
  std::string archive = tree / ("drive/" + std::string(form.file));
  std::string test = form.arj ? "arj t " + archive : "arc t " + archive + " </dev/null";
  ASSERT_EQ(Sh(test + " >/dev/null"), 0);
  const std::string before = ReadBytes(archive);
  const auto listed = form.arj ? ArjListing(archive) : ArcListing(archive);
  std::map<std::string, std::string> in = Extracted(tree, archive, form.arj);
  ASSERT_EQ(in[play], p.infected);
  Sh("cp " + archive + " " + (tree / "copy"));

  // Reporting only, nothing changes.
  RunResult looked =
      RunBinary({"--report-only", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(looked.status, 1) << looked.out << looked.err;
  EXPECT_TRUE(ReadBytes(archive) == before);

  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::string place = "D:\\" + std::string(form.file) + (folder.empty() ? "" : "\\" + folder);
  EXPECT_NE(run.out.find(Crlf(place + "\n")), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(Crlf(Field("PLAY.COM") + Infected + Healed(p.original.substr(0, 3)))),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(Crlf(Field("CLEAN.COM") + Ok)), std::string::npos) << run.out;
  EXPECT_EQ(Sh(test + " >/dev/null"), 0) << "the tool tests the healed archive clean";
  std::map<std::string, std::string> healed = in;
  healed[play] = p.original;
  EXPECT_TRUE(Extracted(tree, archive, form.arj) == healed);
  EXPECT_TRUE((form.arj ? ArjListing(archive) : ArcListing(archive)) == listed);
  EXPECT_EQ(Capture("ls -A " + (tree / "drive")), std::string(form.file) + "\n");
  RunResult again = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(again.status, 0) << again.out;

  // A fresh copy, quarantined: the member renamed, its bytes as they were.
  Sh("cp " + (tree / "copy") + " " + archive);
  RunResult q = RunBinary({"--drive", "D=" + (tree / "drive"), "/Q", "D:"}, tree.Path());
  EXPECT_EQ(q.status, 1) << q.out << q.err;
  EXPECT_NE(q.out.find(Crlf(Field("PLAY.COM") + Infected + "  Quarantined as PLAY.VIR\n")),
            std::string::npos)
      << q.out;
  EXPECT_EQ(Sh(test + " >/dev/null"), 0) << "the tool tests the quarantined archive clean";
  std::map<std::string, std::string> renamed = in;
  renamed.erase(play);
  renamed[folder.empty() ? "PLAY.VIR" : folder + "/PLAY.VIR"] = p.infected;
  EXPECT_TRUE(Extracted(tree, archive, form.arj) == renamed);
}

INSTANTIATE_TEST_SUITE_P(
    OldArchives, OldArchiveForms,
    ::testing::Values(
        Form{"arj_method_1", "M1.ARJ", "arj a -m1 -y ../drive/M1.ARJ *.COM *.TXT", true, ""},
        Form{"arj_method_2", "M2.ARJ", "arj a -m2 -y ../drive/M2.ARJ *.COM *.TXT", true, ""},
        Form{"arj_method_3", "M3.ARJ", "arj a -m3 -y ../drive/M3.ARJ *.COM *.TXT", true, ""},
        Form{"arj_method_4", "M4.ARJ", "arj a -m4 -y ../drive/M4.ARJ *.COM *.TXT", true, ""},
        Form{"arj_paths", "R.ARJ", "arj a -r -y ../drive/R.ARJ '*.*'", true, "GAME"},
        Form{"arj_self_extracting", "S.EXE", "arj a -je -y ../drive/S.EXE *.COM *.TXT", true, ""},
        Form{"arj_comment", "C.ARJ", "arj a -y -zNOTE.TXT ../drive/C.ARJ *.COM *.TXT", true, ""},
        Form{"arc", "A.ARC", "arc a ../drive/A.ARC PLAY.COM CLEAN.COM README.TXT NOTE.TXT", false,
             ""},
        Form{"pak", "A.PAK",
             "arc a A.ARC PLAY.COM CLEAN.COM README.TXT NOTE.TXT && mv A.ARC ../drive/A.PAK", false,
             ""}),
    [](const ::testing::TestParamInfo<Form>& param) { return std::string(param.param.title); });

// An ARJ and an ARC archive inside a ZIP, and a ZIP inside an ARJ: each
// healed as a member of the one around it.
TEST(OldArchives, ArchivesInsideArchivesAreHealed) {
  if (!HaveOldArchivers()) GTEST_SKIP() << "no arj or arc";
  Programs p;
  TempTree tree;
  tree.File("src/PLAY.COM", p.infected);
  tree.File("src/NOTE.TXT", "note");
  tree.Directory("drive");
  ASSERT_EQ(Sh("cd " + (tree / "src") +
               " && arj a -y IN.ARJ PLAY.COM NOTE.TXT >/dev/null && "
               "arc a IN.ARC PLAY.COM NOTE.TXT </dev/null >/dev/null"),
            0);
  tree.File("drive/OUTER.ZIP", MakeZip({{"IN.ARJ", ReadBytes(tree / "src/IN.ARJ")},
                                        {"IN.ARC", ReadBytes(tree / "src/IN.ARC")}}));
  tree.File("src/IN.ZIP", MakeZip({{"PLAY.COM", p.infected}, {"NOTE.TXT", "note"}}));
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && arj a -y ../drive/OUTER.ARJ IN.ZIP >/dev/null"), 0);

  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  for (const char* place :
       {"D:\\OUTER.ARJ\\IN.ZIP", "D:\\OUTER.ZIP\\IN.ARC", "D:\\OUTER.ZIP\\IN.ARJ"})
    EXPECT_NE(run.out.find(Crlf(std::string(place) + "\n" + Field("PLAY.COM") + Infected +
                                Healed(p.original.substr(0, 3)))),
              std::string::npos)
        << place << "\n"
        << run.out;

  std::string outer = tree / "drive/OUTER.ZIP";
  EXPECT_EQ(Sh("unzip -tq " + outer + " >/dev/null"), 0);
  tree.File("IN.ARJ", Capture("unzip -p " + outer + " IN.ARJ"));
  tree.File("IN.ARC", Capture("unzip -p " + outer + " IN.ARC"));
  EXPECT_EQ(Sh("arj t " + (tree / "IN.ARJ") + " >/dev/null"), 0);
  EXPECT_EQ(Sh("arc t " + (tree / "IN.ARC") + " </dev/null >/dev/null"), 0);
  std::map<std::string, std::string> healed = {{"PLAY.COM", p.original}, {"NOTE.TXT", "note"}};
  EXPECT_TRUE(Extracted(tree, tree / "IN.ARJ", true) == healed);
  EXPECT_TRUE(Extracted(tree, tree / "IN.ARC", false) == healed);

  EXPECT_EQ(Sh("arj t " + (tree / "drive/OUTER.ARJ") + " >/dev/null"), 0);
  std::map<std::string, std::string> zip = Extracted(tree, tree / "drive/OUTER.ARJ", true);
  tree.File("IN.ZIP", zip["IN.ZIP"]);
  EXPECT_EQ(Sh("unzip -tq " + (tree / "IN.ZIP") + " >/dev/null"), 0);
  EXPECT_EQ(Capture("unzip -p " + (tree / "IN.ZIP") + " PLAY.COM"), p.original);
  EXPECT_EQ(Capture("unzip -p " + (tree / "IN.ZIP") + " NOTE.TXT"), "note");
}

void SetLe(std::string& s, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Archives that cannot be trusted: each gives its line and exit status 2,
// and stays byte for byte as it was; with archives off they are ordinary
// files.
TEST(OldArchives, HostileArchivesGiveTheirLineAndStayAsTheyWere) {
  if (!HaveOldArchivers()) GTEST_SKIP() << "no arj or arc";
  Programs p;
  TempTree tree;
  tree.File("src/PLAY.COM", p.infected);
  tree.File("src/README.TXT", p.text);
  ASSERT_EQ(Sh("cd " + (tree / "src") +
               " && arj a -y -m1 T.ARJ PLAY.COM README.TXT >/dev/null && "
               "arc a T.ARC PLAY.COM README.TXT </dev/null >/dev/null"),
            0);
  const std::string arj = ReadBytes(tree / "src/T.ARJ");
  const std::string arc = ReadBytes(tree / "src/T.ARC");
  // The ARJ file headers, from the format's layout: 0x60 0xEA, the basic
  // header's size, the header, its CRC-32, then extended headers (none).
  std::vector<std::size_t> headers;
  for (std::size_t at = 0; at + 4 <= arj.size() && headers.size() < 3;) {
    headers.push_back(at);
    std::size_t size = static_cast<unsigned char>(arj[at + 2]) |
                       static_cast<unsigned>(static_cast<unsigned char>(arj[at + 3])) << 8;
    std::size_t next = at + 4 + size + 4 + 2;
    if (headers.size() > 1) {
      std::size_t packed = 0;
      for (int i = 3; i >= 0; --i)
        packed = packed << 8 | static_cast<unsigned char>(arj[at + 4 + 12 + i]);
      next += packed;
    }
    at = next;
  }
  ASSERT_EQ(headers.size(), 3u);
  std::string crcWrong = arj;
  crcWrong[headers[1] + 4 + 20] ^= 0x40;
  std::string mainCrcWrong = arj;
  mainCrcWrong[headers[1] - 6] ^= 0x01;  // the main header's CRC-32, before its extended size
  // The first file header changed, and its CRC-32 made anew so that it passes.
  auto rewritten = [&](std::size_t field, const std::string& bytes) {
    std::string s = arj;
    std::size_t at = headers[1];
    std::size_t size = static_cast<unsigned char>(s[at + 2]) |
                       static_cast<unsigned>(static_cast<unsigned char>(s[at + 3])) << 8;
    s.replace(at + 4 + field, bytes.size(), bytes);
    SetLe(s, at + 4 + size, Crc32(s.substr(at + 4, size)), 4);
    return s;
  };
  const std::string claims = rewritten(12, std::string("\xF0\xFF\xFF\xFF", 4));
  // A member's path with "..": its name follows the header's first part.
  const std::size_t name = static_cast<unsigned char>(arj[headers[1] + 4]);
  ASSERT_EQ(arj.substr(headers[1] + 4 + name, 8), "PLAY.COM");
  const std::string climbs = rewritten(name, "../X.COM");
  struct Case {
    const char* title;
    const char* file;
    std::string bytes;
    const char* line;
  } cases[] = {
      {"ARJ cut short", "A.ARJ", arj.substr(0, headers[2] - 10),
       "Cannot enter directory D:\\A.ARJ: the archive is damaged: a member's data runs past the "
       "end of the file."},
      {"ARJ header CRC wrong", "A.ARJ", crcWrong,
       "Cannot enter directory D:\\A.ARJ: the archive is damaged: a header fails its CRC check."},
      {"ARJ main header CRC wrong", "A.ARJ", mainCrcWrong,
       "Cannot enter directory D:\\A.ARJ: the archive is damaged: a header fails its CRC check."},
      {"ARJ member claiming 4 GiB", "A.ARJ", claims,
       "Cannot enter directory D:\\A.ARJ: the archive is damaged: a member's data runs past the "
       "end of the file."},
      {"ARC cut short", "A.ARC", arc.substr(0, arc.size() - 100),
       "Cannot enter directory D:\\A.ARC: the archive is damaged: "},
  };
  for (const Case& c : cases) {
    TempTree one;
    one.File(std::string("drive/") + c.file, c.bytes);
    RunResult run = RunBinary({"--drive", "D=" + (one / "drive"), "D:"}, one.Path());
    EXPECT_EQ(run.status, 2) << c.title << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.title << "\n" << run.out;
    EXPECT_TRUE(ReadBytes(one / ("drive/" + std::string(c.file))) == c.bytes) << c.title;
    EXPECT_EQ(Capture("ls -A " + (one / "drive")), std::string(c.file) + "\n") << c.title;
  }

  // A member whose path would lead out of the archive is one name at its
  // root: healed inside the archive, and nothing is written outside it.
  {
    TempTree one;
    one.File("drive/A.ARJ", climbs);
    RunResult run = RunBinary({"--drive", "D=" + (one / "drive"), "D:"}, one.Path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(Crlf("D:\\A.ARJ\n" + Field("../X.COM") + Infected +
                                Healed(p.original.substr(0, 3)))),
              std::string::npos)
        << run.out;
    EXPECT_EQ(Capture("ls -A " + one.Path()), "drive\n");
    EXPECT_EQ(Capture("ls -A " + (one / "drive")), "A.ARJ\n");
    EXPECT_EQ(Sh("arj t " + (one / "drive/A.ARJ") + " >/dev/null"), 0);
    EXPECT_NE(Capture("arj p " + (one / "drive/A.ARJ") + " ../X.COM 2>/dev/null").find(p.original),
              std::string::npos);
  }

  // With archives off, archives and their hostile twins are ordinary files.
  tree.File("drive/T.ARJ", arj);
  tree.File("drive/T.ARC", arc);
  tree.File("drive/BAD.ARJ", crcWrong);
  std::map<std::string, std::string> before = Contents(tree / "drive");
  RunResult off =
      RunBinary({"--no-archives", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(off.out, Crlf(Banner + "D:\\\n0 files found.\n"));
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_TRUE(Contents(tree / "drive") == before);
}

}  // namespace

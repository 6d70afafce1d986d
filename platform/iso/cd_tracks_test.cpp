// CDs of several tracks, as cue sheets describe them (one BIN for the disc,
// or one file a track) and as chdman keeps them in a CHD image: every data
// track is walked, as TRACKnn where the CD has more than one, a volume made
// for a track behind others (its addresses counted from the disc's start)
// too. The tracks are written here from the layout of a disc's sectors and
// proved by bchunk, isoinfo and chdman, which read them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "testing/fat_image.h"
#include "testing/raw_sectors.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

constexpr std::size_t User = 2048, Raw = 2352;

std::string Msf(std::size_t sectors) {
  auto two = [](std::size_t value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
  };
  return two(sectors / 4500) + ":" + two(sectors / 75 % 60) + ":" + two(sectors % 75);
}

// What a command prints on its standard output.
std::string ShOut(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// Sectors of an audio track: a pattern no data sector has.
std::string Audio(std::size_t sectors) {
  std::string audio(sectors * Raw, '\0');
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7 % 251);
  return audio;
}

struct CdTracks : ::testing::Test {
  TempTree tree;
  std::string first, later;  // the ISO images of the first data track and of one behind audio
  static constexpr std::size_t AudioSectors = 300;

  void SetUp() override {
    if (std::system("command -v genisoimage isoinfo bchunk chdman >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs genisoimage, isoinfo, bchunk and chdman";
    tree.File("one/PLAY.COM", InfectedCopy(ProgramBytes(5000, 11)));
    tree.File("one/CLEAN.COM", ProgramBytes(3000, 12));
    tree.File("two/GAMES/DEEP.COM", InfectedCopy(ProgramBytes(4200, 13)));
    tree.File("two/README.TXT", "the second data track");
    ASSERT_EQ(Sh("genisoimage -quiet -o " + (tree / "one.iso") + " " + (tree / "one")), 0);
    first = ReadBytes(tree / "one.iso");
  }

  // The ISO image of the second data track, its addresses counted from
  // the disc's sector start, as a writer of a later track makes it.
  std::string Later(std::size_t start) {
    EXPECT_EQ(Sh("genisoimage -quiet -C 0," + std::to_string(start) + " -o " + (tree / "two.iso") +
                 " " + (tree / "two")),
              0);
    return ReadBytes(tree / "two.iso");
  }

  RunResult Walk(const std::string& drive, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--report-only", "--drive", "D=" + (tree / drive)};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("D:");
    return RunBinary(args, tree.Path());
  }
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(CdTracks, EveryDataTrackOfACueSheetIsWalkedAsItsTrack) {
  // Data, audio, data: the second data track starts where the first two
  // end, and its volume counts from there.
  std::string one = RawSectors(first, 1);
  std::size_t laterStart = one.size() / Raw + AudioSectors;
  std::string two = RawSectors(Later(laterStart), 1);
  tree.File("cd/GAME.BIN", one + Audio(AudioSectors) + two);
  std::ofstream(tree / "cd/GAME.CUE")
      << "REM made by the test\nFILE \"GAME.BIN\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 "
         "00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 "
      << Msf(one.size() / Raw) << "\n  TRACK 03 MODE1/2352\n    INDEX 01 " << Msf(laterStart)
      << "\n";
  // bchunk cuts the tracks back out; isoinfo reads the later one only at
  // the disc's sector the volume was made for.
  ASSERT_EQ(Sh("cd " + (tree / "cd") + " && bchunk GAME.BIN GAME.CUE ../back >/dev/null"), 0);
  EXPECT_TRUE(ReadBytes(tree / "back01.iso") == first);
  EXPECT_EQ(ReadBytes(tree / "back03.iso").size(), two.size() / Raw * User);
  std::string listed =
      ShOut("isoinfo -N " + std::to_string(laterStart) + " -R -f -i " + (tree / "back03.iso"));
  EXPECT_TRUE(Has(listed, "/GAMES/DEEP.COM")) << listed;
  RunResult run = Walk("cd");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "D:\\GAME.CUE\\TRACK01\r\n")) << run.out;
  EXPECT_TRUE(Has(run.out, "PLAY.COM  <--- A `1701 VIRUS'.")) << run.out;
  EXPECT_TRUE(Has(run.out, "D:\\GAME.CUE\\TRACK03\\GAMES\r\n")) << run.out;
  EXPECT_TRUE(Has(run.out, "DEEP.COM  <--- A `1701 VIRUS'.")) << run.out;
  EXPECT_TRUE(Has(run.out, "2 were infected")) << run.out;
  // The BIN is read through its sheet, never walked as a CD of its own.
  EXPECT_FALSE(Has(run.out, "GAME.BIN\\")) << run.out;
  EXPECT_FALSE(Has(run.out, "TRACK02")) << run.out;
}

TEST_F(CdTracks, TracksInFilesOfTheirOwnAndInAChdImageAreWalkedAlike) {
  // One file a track, the later data track in mode 2 form 1 behind an
  // audio track and a pregap that no file holds.
  std::string one = RawSectors(first, 1);
  std::size_t pregap = 150;
  std::size_t laterStart = one.size() / Raw + AudioSectors + pregap;
  std::string two = RawSectors(Later(laterStart), 2);
  tree.File("cd/DATA.BIN", one);
  tree.File("cd/MUSIC.BIN", Audio(AudioSectors));
  tree.File("cd/MORE.BIN", two);
  std::ofstream(tree / "cd/GAME.CUE")
      << "FILE \"DATA.BIN\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
         "FILE \"MUSIC.BIN\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"
         "FILE \"MORE.BIN\" BINARY\n  TRACK 03 MODE2/2352\n    PREGAP "
      << Msf(pregap) << "\n    INDEX 01 00:00:00\n";
  RunResult run = Walk("cd");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "D:\\GAME.CUE\\TRACK03\\GAMES\r\n")) << run.out;
  EXPECT_TRUE(Has(run.out, "2 were infected")) << run.out;
  EXPECT_FALSE(Has(run.out, ".BIN\\")) << run.out;
  // chdman reads the same sheet into a CHD image of the three tracks,
  // whose walk is the sheet's.
  tree.Directory("chd");
  ASSERT_EQ(Sh("chdman createcd -f -i " + (tree / "cd/GAME.CUE") + " -o " +
               (tree / "chd/GAME.CHD") + " >/dev/null"),
            0);
  std::string info = ShOut("chdman info -v -i " + (tree / "chd/GAME.CHD"));
  EXPECT_TRUE(Has(info, "TRACK:3 TYPE:MODE2_RAW")) << info;
  RunResult chd = Walk("chd");
  EXPECT_EQ(Replaced(chd.out, "GAME.CHD", "GAME.CUE"), run.out) << chd.err;
  EXPECT_EQ(chd.status, run.status);
}

TEST_F(CdTracks, OneDataTrackIsTheCdItselfWhereverItLies) {
  // Audio first, then the one data track: shown as the CD, no TRACKnn.
  std::string data = RawSectors(first, 1);
  tree.File("cd/GAME.BIN", Audio(AudioSectors) + data);
  std::ofstream(tree / "cd/GAME.CUE")
      << "FILE \"GAME.BIN\" BINARY\n  TRACK 01 AUDIO\n    INDEX "
         "01 00:00:00\n  TRACK 02 MODE1/2352\n    INDEX 00 "
      << Msf(AudioSectors - 2) << "\n    INDEX 01 " << Msf(AudioSectors) << "\n";
  ASSERT_EQ(Sh("cd " + (tree / "cd") + " && bchunk GAME.BIN GAME.CUE ../back >/dev/null"), 0);
  EXPECT_TRUE(ReadBytes(tree / "back02.iso") == first);
  RunResult run = Walk("cd");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "D:\\GAME.CUE\r\n")) << run.out;
  EXPECT_TRUE(Has(run.out, "PLAY.COM  <--- A `1701 VIRUS'.")) << run.out;
  EXPECT_FALSE(Has(run.out, "TRACK")) << run.out;
}

// Mode 2 in sectors of 2336 bytes: each raw sector without its sync
// pattern and header, the subheader first. bchunk takes such a track for
// 2352-byte sectors and cannot give its ISO back; chdman reads the sheet
// and keeps the track as mode 2, which it gives back byte for byte.
TEST_F(CdTracks, AModeTwoTrackOf2336ByteSectorsIsRead) {
  std::string raw = RawSectors(first, 2), cooked;
  for (std::size_t at = 0; at < raw.size(); at += Raw) cooked += raw.substr(at + 16, Raw - 16);
  tree.File("cd/GAME.BIN", cooked);
  std::ofstream(tree / "cd/GAME.CUE")
      << "FILE \"GAME.BIN\" BINARY\n  TRACK 01 MODE2/2336\n    INDEX 01 00:00:00\n";
  tree.Directory("chd");
  ASSERT_EQ(
      Sh("chdman createcd -f -i " + (tree / "cd/GAME.CUE") + " -o " + (tree / "chd/GAME.CHD") +
         " >/dev/null && chdman extractcd -f -i " + (tree / "chd/GAME.CHD") + " -o " +
         (tree / "back.cue") + " -ob " + (tree / "back.bin") + " >/dev/null"),
      0);
  EXPECT_TRUE(Has(ShOut("chdman info -v -i " + (tree / "chd/GAME.CHD")), "TRACK:1 TYPE:MODE2 "));
  EXPECT_TRUE(ReadBytes(tree / "back.bin") == cooked);
  RunResult run = Walk("cd");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "D:\\GAME.CUE\r\n")) << run.out;
  EXPECT_TRUE(Has(run.out, "PLAY.COM  <--- A `1701 VIRUS'.")) << run.out;
  RunResult chd = Walk("chd");
  EXPECT_EQ(Replaced(chd.out, "GAME.CHD", "GAME.CUE"), run.out) << chd.err;
  // Form 2 (the submode's bit 5, in both copies of the subheader) in the
  // sector of the volume descriptor: its bytes are not taken as form 1's.
  std::string form2 = cooked;
  form2[16 * (Raw - 16) + 2] = form2[16 * (Raw - 16) + 6] = 0x28;
  tree.File("cd/GAME.BIN", form2);
  RunResult refused = Walk("cd");
  EXPECT_EQ(refused.status, 2) << refused.out;
  EXPECT_TRUE(Has(refused.out, "is of mode 2 form 2")) << refused.out;
}

// A sheet found clean is not taken whole from the state by a later run: its
// tracks lie in files of their own, which change while the sheet does not.
TEST_F(CdTracks, ASheetIsReadAgainWhereTheFilesItNamesChange) {
  tree.File("clean/CLEAN.COM", ProgramBytes(3000, 14));
  ASSERT_EQ(Sh("genisoimage -quiet -o " + (tree / "clean.iso") + " " + (tree / "clean")), 0);
  tree.File("cd/GAME.BIN", RawSectors(ReadBytes(tree / "clean.iso"), 1));
  std::ofstream(tree / "cd/GAME.CUE")
      << "FILE \"GAME.BIN\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
  std::string state = tree / "run.state";
  RunResult clean = Walk("cd", {"--state", state});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  tree.File("cd/GAME.BIN", RawSectors(first, 1));
  RunResult infected = Walk("cd", {"--state", state});
  EXPECT_EQ(infected.status, 1) << infected.out << infected.err;
  EXPECT_TRUE(Has(infected.out, "PLAY.COM  <--- A `1701 VIRUS'.")) << infected.out;
}

TEST_F(CdTracks, ASheetsFileThatCannotBeReadSafelyGetsItsLine) {
  std::string one = RawSectors(first, 1);
  tree.File("outside/SECRET.BIN", one);
  tree.File("cd/DATA.BIN", one);
  Sh("ln -s ../outside/SECRET.BIN " + (tree / "cd/LINK.BIN"));
  struct Case {
    const char* file;
    const char* line;
  };
  const Case cases[] = {
      {"../outside/SECRET.BIN", "it lies outside the sheet's own directory"},
      {"/etc/passwd", "it lies outside the sheet's own directory"},
      {"LINK.BIN", "symbolic link"},
      {"GONE.BIN", "GONE.BIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The one data track in the file named, beside a good one.
    std::ofstream(tree / "cd/GAME.CUE")
        << "FILE \"DATA.BIN\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\nFILE \""
        << c.file << "\" BINARY\n  TRACK 02 MODE1/2352\n    INDEX 01 00:00:00\n";
    RunResult run = Walk("cd");
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_TRUE(Has(run.out + run.err, c.line)) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "PLAY.COM  <--- A `1701 VIRUS'.")) << run.out;
    // Nothing but the one good track is read: the file outside holds a
    // second infected copy.
    EXPECT_TRUE(Has(run.out, "1 were infected")) << run.out;
  }
}

}  // namespace

// CD images kept in raw sectors (BIN/CUE rips, CloneCD, Alcohol's MDF,
// Nero's NRG, sectors with their subchannel), made
// from an ISO image by a writer of this test and proved by the converters
// Debian has (bchunk, nrg2iso, chdman); each is walked as the ISO image it
// holds.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/fat_image.h"
#include "testing/raw_sectors.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

constexpr std::size_t User = 2048;
constexpr std::size_t Raw = 2352;

// Nero's layout: the track after a 150-sector pregap, then a chain of
// chunks ending in END!, and the footer that points at the chain.
std::string NeroImage(const std::string& iso) {
  std::string out(150 * User, '\0');
  out += iso;
  std::uint64_t chain = out.size();
  out += std::string("END!\0\0\0\0", 8);
  out += "NER5";
  for (int i = 7; i >= 0; --i) out += static_cast<char>((chain >> (8 * i)) & 0xFF);
  return out;
}

// Each raw sector followed by its 96 bytes of subchannel data, as cdrdao's
// RW_RAW keeps them (and Alcohol's MDF): a pattern of its own in each.
std::string WithSubchannel(const std::string& raw) {
  std::string out;
  for (std::size_t at = 0; at < raw.size(); at += Raw) {
    out += raw.substr(at, Raw);
    for (std::size_t i = 0; i < 96; ++i) out += static_cast<char>((at / Raw * 7 + i) & 0x3F);
  }
  return out;
}

// The MSF length of a count of sectors, as a TOC gives it.
std::string Msf(std::size_t sectors) {
  auto two = [](std::size_t value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
  };
  return two(sectors / 4500) + ":" + two(sectors / 75 % 60) + ":" + two(sectors % 75);
}

struct RawCd : ::testing::Test {
  TempTree tree;
  std::string iso;
  void SetUp() override {
    if (std::system("command -v genisoimage bchunk nrg2iso chdman >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs genisoimage, bchunk, nrg2iso and chdman";
    tree.File("src/PLAY.COM", InfectedCopy(ProgramBytes(5000, 1)));
    tree.File("src/CLEAN.COM", ProgramBytes(3000, 2));
    tree.File("src/GAMES/DEEP.COM", InfectedCopy(ProgramBytes(4200, 3)));
    tree.Directory("drive");
    ASSERT_EQ(Sh("genisoimage -quiet -o " + (tree / "CD.ISO") + " " + (tree / "src")), 0);
    iso = ReadBytes(tree / "CD.ISO");
  }

  // The walk of a drive that holds the image alone under name, from its
  // path line to the totals.
  RunResult Walk(const std::string& name, const std::string& bytes) {
    Sh("rm -rf " + (tree / "drive") + " && mkdir " + (tree / "drive"));
    tree.File("drive/" + name, bytes);
    return RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  }
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

TEST_F(RawCd, EachFormIsProvedByItsConverterAndWalkedAsTheIsoItHolds) {
  struct Form {
    const char* name;
    std::string bytes;
    // bchunk's track mode; "RW_RAW" where chdman reads a cdrdao TOC of the
    // sectors with their subchannel; null where nrg2iso proves it.
    const char* cue;
  };
  const Form forms[] = {
      {"GAMES.BIN", RawSectors(iso, 1), "MODE1/2352"},
      {"GAMES.IMG", RawSectors(iso, 1), "MODE1/2352"},
      {"GAMES.MDF", RawSectors(iso, 2), "MODE2/2352"},
      {"SUBCHAN.MDF", WithSubchannel(RawSectors(iso, 1)), "RW_RAW"},
      {"GAMES.NRG", NeroImage(iso), nullptr},
  };
  RunResult expected = Walk("GAMES.ISO", iso);
  ASSERT_EQ(expected.status, 2) << expected.out;
  ASSERT_NE(expected.out.find("2 were infected"), std::string::npos) << expected.out;
  for (const Form& form : forms) {
    // The converter gives back the ISO image, byte for byte.
    std::string image = tree / form.name;
    tree.File(form.name, form.bytes);
    if (form.cue != nullptr && std::string(form.cue) == "RW_RAW") {
      // chdman takes the TOC, and gives the 2352-byte sectors back alone.
      std::ofstream(tree / "GAMES.TOC") << "CD_ROM\n\nTRACK MODE1_RAW RW_RAW\nDATAFILE \"" << image
                                        << "\" " << Msf(form.bytes.size() / 2448) << "\n";
      ASSERT_EQ(Sh("cd " + tree.Path() +
                   " && chdman createcd -f -i GAMES.TOC -o sub.chd </dev/null "
                   ">/dev/null && chdman extractcd -f -i sub.chd -o back.cue -ob back.bin "
                   "</dev/null >/dev/null"),
                0);
      EXPECT_TRUE(ReadBytes(tree / "back.bin") == RawSectors(iso, 1)) << form.name;
    } else if (form.cue != nullptr) {
      std::ofstream(tree / "GAMES.CUE") << "FILE \"" << form.name << "\" BINARY\n  TRACK 01 "
                                        << form.cue << "\n    INDEX 01 00:00:00\n";
      ASSERT_EQ(Sh("cd " + tree.Path() + " && bchunk " + form.name + " GAMES.CUE back >/dev/null"),
                0);
      EXPECT_TRUE(ReadBytes(tree / "back01.iso") == iso) << form.name;
    } else {
      // nrg2iso copies all that follows the pregap, the chain of chunks too.
      ASSERT_EQ(Sh("nrg2iso " + image + " " + (tree / "back.iso") + " >/dev/null"), 0);
      EXPECT_EQ(ReadBytes(tree / "back.iso").compare(0, iso.size(), iso), 0) << form.name;
    }
    RunResult run = Walk(form.name, form.bytes);
    EXPECT_EQ(run.out, Replaced(expected.out, "GAMES.ISO", form.name)) << form.name;
    EXPECT_EQ(run.status, 2) << form.name;
    EXPECT_TRUE(ReadBytes(tree / ("drive/" + std::string(form.name))) == form.bytes) << form.name;
  }
}

TEST_F(RawCd, ACutOrForeignRawImageIsNoCdOrADamagedOne) {
  std::string raw = RawSectors(iso, 1);
  // Cut inside the root directory's sector: the image is a CD still, and
  // damaged, as the ISO image cut at the same sector is.
  RunResult cutIso = Walk("GAMES.ISO", iso.substr(0, 18 * User));
  RunResult cutRaw = Walk("GAMES.BIN", raw.substr(0, 18 * Raw));
  EXPECT_EQ(cutRaw.out, Replaced(cutIso.out, "GAMES.ISO", "GAMES.BIN"));
  EXPECT_EQ(cutRaw.status, cutIso.status);
  // Without its sync pattern, or in a mode that holds no data, it is an
  // ordinary file of the drive.
  std::string noSync = raw;
  noSync[16 * Raw + 1] = 0;
  std::string audio = raw;
  audio[16 * Raw + 15] = 0;
  // Mode 2 form 2 (its submode's bit 5, in both copies) holds 2324 bytes of
  // user data a sector, with no room for an ISO image's 2048 and their
  // error codes: its bytes are not taken as form 1's.
  std::string form2 = RawSectors(iso, 2);
  form2[16 * Raw + 18] = form2[16 * Raw + 22] = 0x28;
  for (const std::string& bytes : {noSync, audio, form2}) {
    RunResult run = Walk("GAMES.BIN", bytes);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("0 files found."), std::string::npos) << run.out;
  }
}

}  // namespace

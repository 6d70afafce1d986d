// Containers that klaricom recognises but does not open, run through the
// built klaricom: each, made by its own archiver where Debian has one, gets
// its line, counts as a problem and is logged; a file that only bears such a
// name gets none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/transcript.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

const std::string NoneInfected = "0 were infected with the `1701 virus'.\n";
const std::string NotChecked = ", which klaricom cannot open, so the files in it were not checked.";

bool HaveArchivers() {
  return std::system("command -v arj jlha lha arc 7z gcab tar gzip bzip2 xz zip >/dev/null 2>&1") ==
         0;
}

std::string Le16(unsigned value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
std::string Le32(std::uint32_t value) {
  return Le16(value & 0xFFFF) + Le16(value >> 16);
}

// A RAR 1.5-4 archive of one stored member, from the format's description:
// the mark, the main header (its flags 0x0001 for a volume), the file
// header, the data, the end header; each header's CRC the low half of the
// CRC-32 of its bytes after the CRC.
std::string Rar4(const std::string& name, const std::string& data, bool volume) {
  auto block = [](const std::string& fields) { return Le16(Crc32(fields) & 0xFFFF) + fields; };
  std::string main = block("\x73" + Le16(volume ? 0x0001 : 0) + Le16(13) + std::string(6, '\0'));
  std::string file = block("\x74" + Le16(0x8000) + Le16(32 + static_cast<unsigned>(name.size())) +
                           Le32(static_cast<std::uint32_t>(data.size())) +
                           Le32(static_cast<std::uint32_t>(data.size())) + std::string(1, '\0') +
                           Le32(Crc32(data)) + Le32(0x5A210000) + "\x14\x30" +
                           Le16(static_cast<unsigned>(name.size())) + Le32(0x20) + name);
  std::string end = block("\x7B" + Le16(0x4000) + Le16(7));
  return std::string("Rar!\x1A\x07\x00", 7) + main + file + data + end;
}

// A RAR 5 archive's mark, main header (archive flag 0x0001 for a volume) and
// end header, each header a CRC-32 of its size and fields, then those.
std::string Rar5(bool volume) {
  auto header = [](const std::string& fields) {
    std::string sized = std::string(1, static_cast<char>(fields.size())) + fields;
    return Le32(Crc32(sized)) + sized;
  };
  std::string flags = volume ? std::string("\x01") : std::string(1, '\0');
  return std::string("Rar!\x1A\x07\x01\x00", 8) + header(std::string("\x01\x00", 2) + flags) +
         header(std::string("\x05\x00\x00", 3));
}

// A DOS program of 1024 bytes as its header gives them (two whole pages).
std::string DosProgram() {
  std::string program = "MZ" + Le16(0) + Le16(2) + Le16(0) + Le16(2) + Le16(0) + Le16(0xFFFF) +
                        Le16(0) + Le16(0x100) + Le16(0) + Le16(0) + Le16(0) + Le16(0x1C) + Le16(0);
  program.resize(32, '\0');
  program += std::string(1024 - 32, '\x90');
  return program;
}

// One byte of bytes changed, so that the header's check fails.
std::string Damaged(std::string bytes, std::size_t at, char to) {
  bytes[at] = to;
  return bytes;
}

struct Made {
  const char* file;
  const char* command;  // in src, which holds GAME.COM, making ../drive/file
  const char* what;     // as its line names it
  std::size_t damage;   // a byte of its header whose change makes it no container
  char to;
};

// Every format, made by its own tool, and a twin of each whose header fails.
const Made Tools[] = {
    {"G.BZ2", "bzip2 -c GAME.COM > ../drive/G.BZ2", "a bzip2-compressed file", 4, 0x55},
    {"G.XZ", "xz -c GAME.COM > ../drive/G.XZ", "an xz-compressed file", 7, 0x10},
    // The first volume of a set, alone: told by its own format's reader.
    {"G.ARJ",
     "head -c 150000 /dev/urandom > BIG && arj a -y -v50k ../V.ARJ BIG >/dev/null && "
     "mv ../V.ARJ ../drive/G.ARJ && rm ../V.A*",
     "one volume of a multi-volume ARJ archive", 0, 0x55},
};

// Made here from the formats' descriptions: no Debian tool writes them.
struct ByHand {
  const char* file;
  std::string bytes;
  const char* what;
  std::size_t damage;
  char to;
};

std::vector<ByHand> HandMade() {
  return {
      // A self-extractor is read, but not one volume of a set.
      {"VOLUME.EXE", DosProgram() + Rar5(true), "a self-extracting RAR archive", 1024 + 9, 0x55},
  };
}

// The line for name, as the walk prints it at the drive's root.
std::string LineOf(const std::string& name, const std::string& what) {
  return "Cannot enter directory D:\\" + name + ": it is " + what + NotChecked + "\n";
}

// The log's record of that line.
std::string RecordOf(const std::string& name, const std::string& what) {
  std::string why = "it is " + what + NotChecked;
  why.pop_back();  // the line's full stop
  return "{\"container\":\"host\",\"drive\":\"D\",\"not_examined\":true,\"path\":\"D:\\\\" + name +
         "\",\"problem\":\"Cannot enter directory D:\\\\" + name + ": " + why +
         ".\",\"reason\":\"" + why + "\",\"verdict\":\"unsupported\"}";
}

std::map<std::string, std::string> Snapshot(const TempTree& tree,
                                            const std::vector<std::string>& names) {
  std::map<std::string, std::string> bytes;
  for (const std::string& name : names) bytes[name] = ReadBytes(tree / ("drive/" + name));
  return bytes;
}

TEST(Unopened, EveryFormatGetsItsLineAndItsDamagedTwinNone) {
  if (!HaveArchivers()) GTEST_SKIP() << "no archivers";
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(4000, 21));
  tree.File("src/GAME.COM", infected);
  tree.Directory("drive");
  std::map<std::string, std::string> lines, records;
  std::vector<std::string> names;
  for (const Made& made : Tools) {
    ASSERT_EQ(Sh("cd " + (tree / "src") + " && (" + made.command + ")"), 0) << made.command;
    std::string path = tree / ("drive/" + std::string(made.file));
    ASSERT_TRUE(Exists(path)) << made.file;
    tree.File("drive/X" + std::string(made.file), Damaged(ReadBytes(path), made.damage, made.to));
    lines[made.file] = LineOf(made.file, made.what);
    records[made.file] = RecordOf(made.file, made.what);
    names.push_back(made.file);
    names.push_back("X" + std::string(made.file));
  }
  for (const ByHand& made : HandMade()) {
    tree.File("drive/" + std::string(made.file), made.bytes);
    tree.File("drive/X" + std::string(made.file), Damaged(made.bytes, made.damage, made.to));
    lines[made.file] = LineOf(made.file, made.what);
    records[made.file] = RecordOf(made.file, made.what);
    names.push_back(made.file);
    names.push_back("X" + std::string(made.file));
  }
  // Files that only bear a container's name, and programs with nothing
  // behind them, or something else.
  std::map<std::string, std::string> others = {
      {"TEXT.ARJ", "GAMES.ARJ holds the games\n"},
      {"EMPTY.ZOO", ""},
      {"ZEROS.TAR", std::string(1024, '\0')},
      {"TEXT.GZ", "hello"},
      {"PROGRAM.EXE", DosProgram()},
      {"OVERLAY.EXE", DosProgram() + ProgramBytes(6000, 3)},
      {"TINY.EXE", "MZ"},
      {"ARC.A01", std::string("\x1A\x02", 2) + ProgramBytes(100, 4)},
  };
  for (const auto& [name, bytes] : others) {
    tree.File("drive/" + name, bytes);
    names.push_back(name);
  }
  std::map<std::string, std::string> before = Snapshot(tree, names);

  RunResult run = RunBinary({"--log", tree / "log.json", "--drive", "D=" + (tree / "drive"), "D:"},
                            tree.Path());
  std::string expected = Banner + "D:\\\n";
  for (const auto& [name, line] : lines) expected += line;
  EXPECT_EQ(run.out, Crlf(expected + "0 files found.\n"));
  EXPECT_EQ(run.status, 2) << run.err;
  std::string log = ReadBytes(tree / "log.json");
  for (const auto& [name, record] : records)
    EXPECT_NE(log.find(record), std::string::npos) << record << "\n" << log;
  EXPECT_NE(log.find("\"problems\":" + std::to_string(lines.size())), std::string::npos) << log;
  EXPECT_TRUE(Snapshot(tree, names) == before);

  // With archives off, they are ordinary files again, with no line.
  RunResult off =
      RunBinary({"--no-archives", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(off.out, Crlf(Banner + "D:\\\n0 files found.\n"));
  EXPECT_EQ(off.status, 0);
}

TEST(Unopened, ContainersInsideAZipArchiveGetTheirLines) {
  if (!HaveArchivers()) GTEST_SKIP() << "no archivers";
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(4000, 22));
  std::string clean = ProgramBytes(3000, 23);
  std::string zip = MakeZip({{"PLAY.COM", clean},
                             {"SUB/PART.RAR", Rar4("BIG.COM", "part", true), 8},
                             {"NOTES.ARJ", "not an archive"}});
  tree.File("drive/OUTER.ZIP", zip);
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.out,
            Crlf(Banner + "D:\\\nD:\\OUTER.ZIP\n" + Field("PLAY.COM") + Ok + "\n" +
                 "D:\\OUTER.ZIP\\SUB\n" +
                 "Cannot enter directory D:\\OUTER.ZIP\\SUB\\PART.RAR: it is one volume of a "
                 "multi-volume RAR archive" +
                 NotChecked + "\n1 files found.\n" + NoneInfected));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(tree / "drive/OUTER.ZIP"), zip);
}

TEST(Unopened, EveryVolumeOfAMultiVolumeSetIsReported) {
  if (!HaveArchivers()) GTEST_SKIP() << "no archivers";
  TempTree tree;
  // Programs that do not compress, so that each set needs several volumes.
  tree.File("src/BIG.COM", InfectedCopy(ProgramBytes(150000, 24)));
  tree.Directory("drive");
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && arj a -y -v50k ../drive/GAMES.ARJ BIG.COM"), 0);
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q -s 64k ../drive/SPLIT.ZIP BIG.COM"), 0);
  ASSERT_TRUE(Exists(tree / "drive/GAMES.A01"));
  ASSERT_TRUE(Exists(tree / "drive/SPLIT.z01"));
  tree.File("drive/PART.RAR", Rar4("BIG.COM", "part", true));
  tree.File("drive/PART.R00", Rar4("BIG.COM", "rest", false));
  tree.File("drive/PART5.RAR", Rar5(true));
  std::map<std::string, std::string> before =
      Snapshot(tree, {"GAMES.ARJ", "GAMES.A01", "SPLIT.ZIP", "SPLIT.z01", "PART.RAR", "PART.R00"});
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  std::string volume = "one volume of a multi-volume ";
  std::string expected = Banner + "D:\\\n";
  // The ARJ set and the split ZIP, whole beside their volumes, are each
  // read as one archive.
  expected += "D:\\GAMES.ARJ\n" + Field("BIG.COM") + Infected +
              "  Not healed: the member lies across volumes of a set.\n\n";
  // PART.RAR and PART.R00 are a set by their names, whose first volume
  // says that none follows it.
  expected +=
      "Cannot enter directory D:\\PART.RAR: the archive is damaged: its volume 1 says "
      "that it is the last, and the set has more.\n" +
      LineOf("PART5.RAR", volume + "RAR archive");
  expected += "D:\\SPLIT.Z01\n" + Field("BIG.COM") + Infected +
              "  Not healed: the member lies across volumes of a set.\n\n";
  EXPECT_EQ(run.out,
            Crlf(expected + "2 files found.\n2 were infected with the `1701 virus'.\n" + Reboot));
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(Snapshot(tree, {"GAMES.ARJ", "GAMES.A01", "SPLIT.ZIP", "SPLIT.z01", "PART.RAR",
                              "PART.R00"}) == before);
}

}  // namespace

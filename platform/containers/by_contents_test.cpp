// Archives and images told by what they hold, whatever their names, run
// through the built klaricom: each made by its own writer and renamed as
// installers and collectors rename them is walked, and its infected member
// found; --by-name gives back the walk that knew them by name alone.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/seam.h"
#include "testing/archive_bytes.h"
#include "testing/fat_image.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/transcript.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;

bool HaveWriters() {
  return std::system(
             "command -v zip arj jlha arc tar bsdtar 7z mkfs.fat mcopy genisoimage zstd lzip "
             ">/dev/null 2>&1") == 0;
}

// A container made in src (which holds GAME.COM, infected) by its writer,
// then given a name that says nothing of it, or another format's.
struct Renamed {
  const char* name;     // in the drive
  const char* command;  // run in src, writing ../made/OUT
  bool named = false;   // its name says what it is, as for --by-name
};

const Renamed Cases[] = {
    {"GAME.DAT", "zip -q - GAME.COM > ../made/OUT"},
    {"GAME.001", "zip -q - GAME.COM > ../made/OUT"},
    {"GAMEZIP", "zip -q - GAME.COM > ../made/OUT"},
    {"GAME.DOSZ", "zip -q - GAME.COM > ../made/OUT"},
    {"ARJED.ZIP", "arj a -y ../made/OUT.ARJ GAME.COM >/dev/null && mv ../made/OUT.ARJ ../made/OUT"},
    {"ARJED.PAK", "arj a -y ../made/OUT.ARJ GAME.COM >/dev/null && mv ../made/OUT.ARJ ../made/OUT"},
    {"LZHED.RES", "jlha a ../made/OUT.LZH GAME.COM >/dev/null && mv ../made/OUT.LZH ../made/OUT"},
    {"ARCED.ZOO", "arc a ../made/OUT.ARC GAME.COM >/dev/null && mv ../made/OUT.ARC ../made/OUT"},
    {"TARRED.DAT", "tar --format=ustar -cf ../made/OUT GAME.COM"},
    {"SEVEN.RES", "7z a -bd ../made/OUT.7Z GAME.COM >/dev/null && mv ../made/OUT.7Z ../made/OUT"},
    // The floppy images' own names, and one renamed.
    {"DISK.XDF",
     "mkfs.fat -C ../made/OUT 1440 >/dev/null && mcopy -i ../made/OUT GAME.COM ::", true},
    {"DISK.360",
     "mkfs.fat -C ../made/OUT 360 >/dev/null && mcopy -i ../made/OUT GAME.COM ::", true},
    {"DISK.DMF",
     "mkfs.fat -C ../made/OUT 1440 >/dev/null && mcopy -i ../made/OUT GAME.COM ::", true},
    {"FLOPPY.OLD", "mkfs.fat -C ../made/OUT 1440 >/dev/null && mcopy -i ../made/OUT GAME.COM ::"},
    {"DISK.IMZ",
     "mkfs.fat -C ../made/DISK.IMA 720 >/dev/null && mcopy -i ../made/DISK.IMA GAME.COM :: && "
     "(cd ../made && zip -q - DISK.IMA > OUT)"},
    {"CD.DAT", "genisoimage -quiet -o ../made/OUT GAME.COM"},
    // The TAR archives that tar writes and reads besides ustar and gzip,
    // bzip2 or xz: V7, compress, Zstandard, lzip, LZMA.
    {"V7.TAR", "tar --format=v7 -cf ../made/OUT GAME.COM", true},
    {"V7TAR.DAT", "tar --format=v7 -cf ../made/OUT GAME.COM"},
    {"GAME.TAZ", "bsdtar -cZf ../made/OUT GAME.COM", true},
    {"GAME.Z", "bsdtar -cZf ../made/OUT GAME.COM", true},
    {"GAME.ZST", "tar --zstd -cf ../made/OUT GAME.COM", true},
    {"ZSTTAR.DAT", "tar --zstd -cf ../made/OUT GAME.COM"},
    {"GAME.TLZ", "tar --lzip -cf ../made/OUT GAME.COM", true},
    {"LZTAR.DAT", "tar --lzip -cf ../made/OUT GAME.COM"},
    {"GAME.LZMA", "tar --lzma -cf ../made/OUT GAME.COM"},
};

const std::string LeftAsItIs = "  Left as it is (report only).\n";

// The lines of the infected GAME.COM in the directory shown as where.
std::string FoundIn(const std::string& where) {
  return Crlf(where + "\n" + Field("GAME.COM") + Infected + LeftAsItIs);
}

TEST(ByContents, RenamedContainersAreWalkedAndByNameLeavesThemFiles) {
  if (!HaveWriters()) GTEST_SKIP() << "no writers";
  TempTree tree;
  tree.File("src/GAME.COM", InfectedCopy(ProgramBytes(4000, 31)));
  tree.Directory("drive");
  std::map<std::string, std::string> made;
  for (const Renamed& c : Cases) {
    tree.Directory("made");
    ASSERT_EQ(Sh("cd " + (tree / "src") + " && (" + c.command + ")"), 0) << c.command;
    made[c.name] = ReadBytes(tree / "made/OUT");
    ASSERT_FALSE(made[c.name].empty()) << c.name;
    tree.File("drive/" + std::string(c.name), made[c.name]);
    ASSERT_EQ(Sh("rm -r " + (tree / "made")), 0);
  }
  // Files that hold nothing of the kind keep their silence, whatever their
  // names: text, a program's bytes, zeros, a lone mark.
  std::map<std::string, std::string> others = {
      {"README.TXT", "GAME.DAT holds the game\n"},
      {"DATA.DAT", ProgramBytes(9000, 5)},
      {"ZEROS.BIN", std::string(70000, '\0')},
      {"MARK.RES", std::string("PK\x03\x04", 4)},
  };
  for (const auto& [name, bytes] : others) {
    tree.File("drive/" + name, bytes);
    made[name] = bytes;
  }
  auto unchanged = [&] {
    for (const auto& [name, bytes] : made)
      EXPECT_TRUE(ReadBytes(tree / ("drive/" + name)) == bytes) << name;
  };

  RunResult run =
      RunBinary({"--report-only", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  for (const Renamed& c : Cases) {
    std::string where = "D:\\" + std::string(c.name);
    if (std::string(c.name) == "DISK.IMZ") where += "\\DISK.IMA";
    EXPECT_NE(run.out.find(FoundIn(where)), std::string::npos) << c.name << "\n" << run.out;
  }
  std::string count = std::to_string(std::size(Cases));
  EXPECT_NE(run.out.find(Crlf(count + " files found.\n" + count + " were infected")),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Cannot"), std::string::npos) << run.out;
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  unchanged();

  // Known by their names alone, only those named so are.
  RunResult byName = RunBinary(
      {"--by-name", "--report-only", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  std::size_t named = 0;
  for (const Renamed& c : Cases) {
    bool found = byName.out.find(FoundIn("D:\\" + std::string(c.name))) != std::string::npos;
    EXPECT_EQ(found, c.named) << c.name << "\n" << byName.out;
    named += c.named ? 1 : 0;
  }
  EXPECT_NE(byName.out.find(Crlf(std::to_string(named) + " files found.\n")), std::string::npos)
      << byName.out;
  EXPECT_EQ(byName.status, 1);
  unchanged();
}

// Deep in a tree whose directories the workers list ahead of the walk, each
// with files enough to be looked into on several threads, a renamed archive
// is found by what it holds; a link named as an archive, to one outside the
// drive, is not followed.
TEST(ByContents, ARenamedArchiveIsFoundDeepInATreeListedAheadAndALinkIsNotFollowed) {
  TempTree tree;
  std::string zipped = MakeZip({{"GAME.COM", InfectedCopy(ProgramBytes(4000, 37))}});
  tree.File("outside/LINKED.ZIP", zipped);
  std::string deep = "drive";
  for (const char* level : {"A", "B", "C", "D"}) {
    deep += std::string("/") + level;
    for (int k = 0; k < 70; ++k)
      tree.File(deep + "/FILE" + std::to_string(k) + ".DAT", ProgramBytes(100 + 40 * k, k));
  }
  tree.File(deep + "/GAME.DAT", zipped);
  ASSERT_EQ(::symlink((tree / "outside/LINKED.ZIP").c_str(), (tree / (deep + "/LINK.ZIP")).c_str()),
            0);
  RunResult run = RunBinary(
      {"--report-only", "--jobs", "4", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_NE(run.out.find(FoundIn("D:\\A\\B\\C\\D\\GAME.DAT")), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("LINK"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(Crlf("1 files found.\n1 were infected")), std::string::npos) << run.out;
  EXPECT_EQ(run.status, 1) << run.out << run.err;
}

// What is put in a listed file's place just as it is opened to be looked
// into is never reached through: a link is not followed (the file it names
// is never opened), and a FIFO is not waited on.
TEST(ByContents, AFileSwappedForALinkOrAFifoAsItIsLookedIntoIsNotReachedThrough) {
  TempTree tree;
  std::string zipped = MakeZip({{"GAME.COM", InfectedCopy(ProgramBytes(4000, 38))}});
  tree.File("outside/TARGET.ZIP", zipped);
  tree.File("drive/FIFO.DAT", zipped);
  tree.File("drive/SWAP.DAT", zipped);
  int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(::inotify_add_watch(watcher, (tree / "outside/TARGET.ZIP").c_str(), IN_OPEN), 0);
  bool swapped = false;
  // Listed as regular files, both are swapped at the first open of the run,
  // the first look into them.
  SetFaultHook([&](const char* call) {
    if (std::strcmp(call, "openat") != 0 || swapped) return 0;
    swapped =
        ::unlink((tree / "drive/FIFO.DAT").c_str()) == 0 &&
        ::mkfifo((tree / "drive/FIFO.DAT").c_str(), 0644) == 0 &&
        ::unlink((tree / "drive/SWAP.DAT").c_str()) == 0 &&
        ::symlink((tree / "outside/TARGET.ZIP").c_str(), (tree / "drive/SWAP.DAT").c_str()) == 0;
    return 0;
  });
  RunResult run = RunInProcess(
      {"--report-only", "--jobs", "1", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  SetFaultHook(nullptr);
  EXPECT_TRUE(swapped);
  char events[4096];
  ssize_t got = ::read(watcher, events, sizeof events);
  EXPECT_TRUE(got < 0 && errno == EAGAIN) << "the link's target was opened";
  ::close(watcher);
  EXPECT_EQ(run.out, Crlf(Banner + "D:\\\n0 files found.\n")) << run.out;
  EXPECT_EQ(run.status, 0) << run.err;
}

// An image that only its contents show is read but never written: it may
// be the parent of a differencing image that names it from elsewhere.
TEST(ByContents, AnImageToldByItsContentsAloneIsNotWritten) {
  if (!HaveWriters()) GTEST_SKIP() << "no writers";
  TempTree tree;
  tree.File("src/GAME.COM", InfectedCopy(ProgramBytes(4000, 33)));
  tree.Directory("drive");
  ASSERT_EQ(Sh("mkfs.fat -C " + (tree / "drive/FLOPPY.OLD") + " 1440 >/dev/null && mcopy -i " +
               (tree / "drive/FLOPPY.OLD") + " " + (tree / "src/GAME.COM") + " ::"),
            0);
  std::string before = ReadBytes(tree / "drive/FLOPPY.OLD");
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_NE(run.out.find(Crlf("D:\\FLOPPY.OLD\n" + Field("GAME.COM") + Infected)),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  Not healed: its name does not say that it is a disk image, so it is "
                         "only read."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_TRUE(ReadBytes(tree / "drive/FLOPPY.OLD") == before);
}

// A program is checked as the program it is, whatever it holds.
TEST(ByContents, AProgramIsCheckedAsOneEvenWhereItHoldsAnArchive) {
  if (!HaveWriters()) GTEST_SKIP() << "no writers";
  TempTree tree;
  std::string clean = ProgramBytes(3000, 32);
  tree.File("src/PLAY.COM", clean);
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q ../ZIPPED.COM PLAY.COM"), 0);
  std::string zipped = ReadBytes(tree / "ZIPPED.COM");
  tree.File("drive/ZIPPED.COM", zipped);
  RunResult run =
      RunBinary({"--report-only", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_NE(run.out.find(Crlf("D:\\\n" + Field("ZIPPED.COM"))), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(Crlf("1 files found.\n")), std::string::npos) << run.out;
  EXPECT_TRUE(ReadBytes(tree / "drive/ZIPPED.COM") == zipped);
}

std::string Le16(unsigned value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
std::string Le32(std::uint32_t value) {
  return Le16(value & 0xFFFF) + Le16(value >> 16);
}

// Archives of archivers that klaricom does not read, each from its format's
// description as far as its mark and first header go (no Debian tool writes
// them), then the bytes of a member.
struct NotRead {
  const char* what;  // as its line names it
  std::string bytes;
};

std::vector<NotRead> NotReadArchives() {
  std::string member = ProgramBytes(300, 34);
  std::string rar5 = std::string("\x0B\x04\x00\x00\x0F", 5) + std::string(7, '\x55');
  rar5 = std::string("Rar!\x1A\x07\x01\x00", 8) + Le32(Crc32(rar5)) + rar5;
  return {
      {"an ACE archive", Le16(0) + Le16(31) + std::string(3, '\0') + "**ACE**" + member},
      {"a UC2 archive", "UC2\x1A" + member},
      {"an SQZ archive", "HLSQZ1" + member},
      {"a HYP archive", "\x1AHP%" + member},
      {"a RAR 1.3 archive", "RE~^" + Le16(7) + member},
      {"an HA archive", "HA" + Le16(1) + "\x20" + Le32(300) + Le32(300) + Le32(Crc32(member)) +
                            Le32(0) + std::string(1, '\0') + "GAME.COM" + std::string(1, '\0') +
                            member},
      {"a RAR archive whose names are encrypted", rar5 + member},
  };
}

// Each is named whatever its name, as a renamed one or under its own
// extension, with the line that says its files were not checked; text that
// begins as one might does not.
TEST(ByContents, ArchiversNotReadAreNamedWhateverTheirNames) {
  TempTree tree;
  std::map<std::string, std::string> made, lines;
  int n = 0;
  for (const NotRead& archive : NotReadArchives()) {
    std::string name = "NOTREAD" + std::to_string(n++) + ".DAT";
    made[name] = archive.bytes;
    lines[name] = "Cannot enter directory D:\\" + name + ": it is " + archive.what +
                  ", which klaricom cannot open, so the files in it were not checked.\n";
  }
  made["HAVE.TXT"] = "HAVE A NICE DAY, and a nicer one tomorrow.\n";
  made["REMARKS.TXT"] = "RE~^ is how a RAR 1.3 archive begins\n";
  for (const auto& [name, bytes] : made) tree.File("drive/" + name, bytes);
  RunResult run = RunBinary({"--log", tree / "log.json", "--drive", "D=" + (tree / "drive"), "D:"},
                            tree.Path());
  std::string expected = Banner + "D:\\\n";
  for (const auto& [name, line] : lines) expected += line;
  EXPECT_EQ(run.out, Crlf(expected + "0 files found.\n"));
  EXPECT_EQ(run.status, 2) << run.err;
  // Counted once more at the end, on standard error and in the log.
  std::string count = std::to_string(lines.size());
  EXPECT_EQ(run.err, "klaricom: " + count +
                         " directories, archives or images were not examined; their lines above "
                         "say why\n");
  std::string log = ReadBytes(tree / "log.json");
  EXPECT_NE(log.find("\"not_examined\":" + count + ",\"problems\":" + count), std::string::npos)
      << log;
  for (const auto& [name, bytes] : made)
    EXPECT_TRUE(ReadBytes(tree / ("drive/" + name)) == bytes) << name;
}

// An archive that the user of the run may not read gets its line, as a COM
// file that may not be read does, where its name or its contents would make
// it one; the archives beside it are walked.
TEST(ByContents, AnArchiveThatMayNotBeReadGetsItsLine) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to test as another user";
  if (!HaveWriters()) GTEST_SKIP() << "no writers";
  TempTree tree;
  tree.File("src/GAME.COM", InfectedCopy(ProgramBytes(4000, 35)));
  tree.Directory("drive");
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q - GAME.COM > ../drive/GAMES.ZIP && " +
               "cp ../drive/GAMES.ZIP ../drive/OPEN.ZIP && chmod 000 ../drive/GAMES.ZIP && " +
               "chmod 644 ../drive/OPEN.ZIP && chmod 755 ../drive"),
            0);
  std::string before = ReadBytes(tree / "drive/GAMES.ZIP");
  RunResult run =
      RunBinary({"--report-only", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path(), true);
  EXPECT_EQ(run.out,
            Crlf(Banner + "D:\\\n" + "Cannot enter directory D:\\GAMES.ZIP: permission denied.\n" +
                 "D:\\OPEN.ZIP\n" + Field("GAME.COM") + Infected +
                 "  Left as it is (report only).\n\n1 files found.\n" +
                 "1 were infected with the `1701 virus'.\n" + Reboot));
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(ReadBytes(tree / "drive/GAMES.ZIP") == before);
}

// Archives whose first header is damaged, each made by its own writer and
// then a byte of that header changed, as a transfer damages one: each is
// named damaged, never passed over.
struct FirstHeader {
  const char* name;
  const char* command;  // in src, writing ../drive/NAME
  std::size_t at;       // the byte changed
  int by;               // added to it
};

const FirstHeader FirstHeaders[] = {
    // A bit of the stamp, which the header's sum covers.
    {"GAMES.LZH", "jlha a ../drive/GAMES.LZH GAME.COM >/dev/null", 15, 0x01},
    // The packed size, one more than the member holds.
    {"GAMES.ARC", "arc a ../drive/GAMES.ARC GAME.COM README.TXT >/dev/null", 15, 1},
};

TEST(ByContents, AnArchiveWhoseFirstHeaderIsDamagedIsNamedDamaged) {
  if (!HaveWriters()) GTEST_SKIP() << "no writers";
  TempTree tree;
  tree.File("src/GAME.COM", InfectedCopy(ProgramBytes(4000, 36)));
  tree.File("src/README.TXT", "GAME.COM is the game\n");
  tree.Directory("drive");
  std::map<std::string, std::string> made;
  for (const FirstHeader& c : FirstHeaders) {
    ASSERT_EQ(Sh("cd " + (tree / "src") + " && " + c.command), 0) << c.command;
    std::string bytes = ReadBytes(tree / ("drive/" + std::string(c.name)));
    ASSERT_GT(bytes.size(), c.at) << c.name;
    bytes[c.at] = static_cast<char>(bytes[c.at] + c.by);
    tree.File("drive/" + std::string(c.name), bytes);
    made[c.name] = bytes;
  }
  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  for (const FirstHeader& c : FirstHeaders) {
    std::string line =
        Crlf("Cannot enter directory D:\\" + std::string(c.name) + ": the archive is damaged: ");
    EXPECT_NE(run.out.find(line), std::string::npos) << c.name << "\n" << run.out;
  }
  EXPECT_EQ(run.status, 2) << run.out;
  for (const auto& [name, bytes] : made)
    EXPECT_TRUE(ReadBytes(tree / ("drive/" + name)) == bytes) << name;
}

// The records of a run's log, and its totals record.
struct Log {
  std::map<std::string, nlohmann::json> byPath;
  nlohmann::json totals;
  nlohmann::json byVerdict;  // beside the totals
};

Log ReadLog(const std::string& path) {
  Log log;
  std::string text = ReadBytes(path);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    nlohmann::json record = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (record.contains("totals")) {
      log.totals = record["totals"];
      log.byVerdict = record["not_examined_by_verdict"];
    }
    if (record.contains("path")) log.byPath[record["path"].get<std::string>()] = record;
  }
  return log;
}

// What the totals count as not examined by verdict, of "files" or
// "directories", added up.
std::uint64_t CountedNotExamined(const Log& log, const char* what) {
  std::uint64_t sum = 0;
  for (const auto& [verdict, count] : log.byVerdict[what].items())
    sum += count.get<std::uint64_t>();
  return sum;
}

// Archives that hold INNER.ZIP (itself holding an infected GAME.COM) as a
// member that cannot be unpacked, each made by its writer and then, where
// its writer would not make one so, changed by bytes as the format lays
// them out. Each INNER.ZIP gets its line, at the top and inside another
// archive alike, and is counted; none is passed over as a plain file.
struct NotUnpacked {
  const char* name;     // of the archive that holds INNER.ZIP
  const char* command;  // run in src, writing ../made/OUT
  std::string (*damage)(std::string bytes);
  std::string why;      // the line's reason for INNER.ZIP
  const char* verdict;  // its log record's
  bool nested = true;   // tried inside another archive too
};

std::string AsMade(std::string bytes) {
  return bytes;
}

// A byte of the stored INNER.ZIP, which the ARJ member's CRC then fails.
std::string InnerByteChanged(std::string bytes) {
  std::size_t at = bytes.find("PK\x01\x02");
  if (at != std::string::npos) bytes[at - 8] = static_cast<char>(bytes[at - 8] ^ 0x55);
  return bytes;
}

// The LZH level 2 header's method made -lh2-, its header CRC (in the
// common extended header) made again, so that only the method is at fault.
std::string LzhMethod2(std::string bytes) {
  if (bytes.size() < 27 || bytes.compare(2, 5, "-lh5-") != 0 || bytes[20] != 2) return bytes;
  bytes[5] = '2';
  std::size_t size = static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1])
                                                                << 8;
  std::size_t crcAt = 0;
  for (std::size_t at = 24; at + 3 <= size;) {
    std::size_t next =
        static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
    if (next == 0) break;
    if (bytes[at + 2] == 0) crcAt = at + 3;
    at += next;
  }
  if (crcAt == 0) return bytes;
  bytes[crcAt] = bytes[crcAt + 1] = 0;
  std::uint16_t crc = Crc16(bytes.substr(0, size));
  bytes[crcAt] = static_cast<char>(crc & 0xFF);
  bytes[crcAt + 1] = static_cast<char>(crc >> 8);
  return bytes;
}

// The first ARC header's method made 5 (crunched, of ARC 4), which
// klaricom does not read.
std::string ArcMethod5(std::string bytes) {
  if (bytes.size() > 2 && bytes[0] == '\x1A') bytes[1] = 5;
  return bytes;
}

const NotUnpacked NotUnpackedCases[] = {
    {"CRC.ARJ",
     "arj a -m0 -y ../made/OUT.ARJ INNER.ZIP >/dev/null && mv ../made/OUT.ARJ ../made/OUT",
     InnerByteChanged, "the archive is damaged: a member fails its CRC check", "damaged"},
    {"LOCKED.ZIP", "zip -q -P secret - INNER.ZIP > ../made/OUT", AsMade,
     "it is encrypted, so the files in it were not checked", "encrypted"},
    {"PPMD.ZIP",
     "7z a -bd -tzip -mm=PPMd ../made/OUT.zip INNER.ZIP >/dev/null && mv ../made/OUT.zip "
     "../made/OUT",
     AsMade,
     "it uses compression method 98, which klaricom cannot read, so the files in it were not "
     "checked",
     "unsupported"},
    {"LH2.LZH", "jlha a ../made/OUT.LZH INNER.ZIP >/dev/null && mv ../made/OUT.LZH ../made/OUT",
     LzhMethod2,
     "it uses compression method -lh2-, which klaricom cannot read, so the files in it were not "
     "checked",
     "unsupported"},
    {"METHOD5.ARC", "arc a ../made/OUT.ARC INNER.ZIP >/dev/null && mv ../made/OUT.ARC ../made/OUT",
     ArcMethod5,
     "it uses compression method 5, which klaricom cannot read, so the files in it were not "
     "checked",
     "unsupported"},
    // FILLER.ZIP unpacks to nearly all of --unpack-limit 2 (MiB) when it
    // is told, and INNER.ZIP, told after it, to more than is left.
    {"ZBUDGET.ZIP", "zip -q - FILLER.ZIP INNER.ZIP > ../made/OUT", AsMade,
     "the archive unpacks to more than the limit for one archive (--unpack-limit)", "over-limit",
     false},
};

TEST(ByContents, AnInnerArchiveThatCannotBeUnpackedGetsItsLineAtEveryDepth) {
  if (!HaveWriters()) GTEST_SKIP() << "no writers";
  TempTree tree;
  tree.File("src/GAME.COM", InfectedCopy(ProgramBytes(4000, 37)));
  tree.File("src/FILL.BIN", std::string((2u << 20) - 2048, '\0'));
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q -0 INNER.ZIP GAME.COM && " +
               "zip -q -0 FILLER.ZIP FILL.BIN"),
            0);
  tree.Directory("drive");
  std::map<std::string, std::string> made;
  for (const NotUnpacked& c : NotUnpackedCases) {
    tree.Directory("made");
    ASSERT_EQ(Sh("cd " + (tree / "src") + " && (" + c.command + ")"), 0) << c.command;
    std::string bytes = ReadBytes(tree / "made/OUT");
    ASSERT_FALSE(bytes.empty()) << c.name;
    std::string damaged = c.damage(bytes);
    ASSERT_TRUE(c.damage == AsMade || damaged != bytes) << c.name;
    made[c.name] = damaged;
    tree.File("drive/" + std::string(c.name), damaged);
    tree.File("src/" + std::string(c.name), damaged);
    ASSERT_EQ(Sh("rm -r " + (tree / "made")), 0);
  }
  // The same archives again, one level down.
  std::string names;
  // (What is left of one budget shared with NEST.ZIP is another matter.)
  for (const NotUnpacked& c : NotUnpackedCases)
    if (c.nested) names += std::string(" ") + c.name;
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q ../drive/NEST.ZIP" + names), 0);
  made["NEST.ZIP"] = ReadBytes(tree / "drive/NEST.ZIP");

  RunResult run = RunBinary(
      {"--unpack-limit", "2", "--log", tree / "log.json", "--drive", "D=" + (tree / "drive"), "D:"},
      tree.Path());
  Log log = ReadLog(tree / "log.json");
  std::map<std::string, std::uint64_t> verdicts;
  for (const char* above : {"D:\\", "D:\\NEST.ZIP\\"}) {
    for (const NotUnpacked& c : NotUnpackedCases) {
      if (!c.nested && std::string(above) != "D:\\") continue;
      std::string where = above + std::string(c.name) + "\\INNER.ZIP";
      std::string line = "Cannot enter directory " + where + ": " + c.why + ".";
      EXPECT_NE(run.out.find(Crlf(line + "\n")), std::string::npos) << line << "\n" << run.out;
      ASSERT_EQ(log.byPath.count(where), 1u) << where;
      const nlohmann::json& record = log.byPath[where];
      EXPECT_EQ(record.value("not_examined", false), true) << record;
      EXPECT_EQ(record.value("reason", ""), c.why) << record;
      EXPECT_EQ(record.value("verdict", ""), c.verdict) << record;
      ++verdicts[c.verdict];
    }
  }
  EXPECT_EQ(run.out.find(Infected), std::string::npos) << run.out;
  EXPECT_EQ(run.status, 2) << run.out;
  // Each counted among what was not examined, by its verdict, and the
  // verdicts' counts add up to the total of old.
  for (const auto& [verdict, count] : verdicts)
    EXPECT_GE(log.byVerdict["directories"].value(verdict, 0u), count) << verdict << "\n"
                                                                      << log.totals;
  EXPECT_EQ(CountedNotExamined(log, "directories"), log.totals["not_examined"].get<std::uint64_t>())
      << log.totals;
  std::size_t counted = 0;
  std::sscanf(run.err.c_str(), "klaricom: %zu directories", &counted);
  EXPECT_EQ(counted, log.totals["not_examined"].get<std::uint64_t>()) << run.err;
  for (const auto& [name, bytes] : made)
    EXPECT_TRUE(ReadBytes(tree / ("drive/" + name)) == bytes) << name;
}

// COM members that cannot be examined, each made by its writer (and a CRC
// damaged by a byte): each line as it was, each log record's verdict says
// why, and the verdicts are counted beside the totals.
struct NotExaminedMember {
  const char* archive;  // holding GAME.COM, or BIG.COM
  const char* command;  // run in src, writing ../drive/ARCHIVE
  const char* line;     // after the member's name
  const char* verdict;
};

const NotExaminedMember NotExaminedMembers[] = {
    {"LOCKED.ZIP", "zip -q -P secret ../drive/LOCKED.ZIP GAME.COM",
     "is encrypted, so it was not checked.", "encrypted"},
    {"LOCKED.ARJ", "arj a -gsecret -y ../drive/LOCKED.ARJ GAME.COM >/dev/null",
     "is encrypted, so it was not checked.", "encrypted"},
    {"LOCKED.7Z", "7z a -bd -psecret ../drive/LOCKED.7Z GAME.COM >/dev/null",
     "is encrypted, so it was not checked.", "encrypted"},
    {"PPMD.ZIP", "7z a -bd -tzip -mm=PPMd ../drive/PPMD.ZIP GAME.COM >/dev/null",
     "uses compression method 98, which klaricom cannot read, so it was not checked.",
     "unsupported"},
    {"BIG.ZIP", "zip -q ../drive/BIG.ZIP BIG.COM",
     "could not be checked: the archive unpacks to more than the limit for one archive "
     "(--unpack-limit).",
     "over-limit"},
    {"CRC.ARJ",
     "arj a -m0 -y ../drive/CRC.ARJ GAME.COM >/dev/null && "
     "printf 'X' | dd of=../drive/CRC.ARJ bs=1 seek=2000 conv=notrunc 2>/dev/null",
     "could not be checked: the archive is damaged: a member fails its CRC check.", "damaged"},
};

TEST(ByContents, WhatWasNotExaminedIsLoggedWithItsVerdictAndCounted) {
  if (!HaveWriters()) GTEST_SKIP() << "no writers";
  TempTree tree;
  tree.File("src/GAME.COM", InfectedCopy(ProgramBytes(4000, 39)));
  tree.File("src/BIG.COM", std::string(1600000, '\x90'));
  tree.Directory("drive");
  std::map<std::string, std::string> made;
  std::map<std::string, std::uint64_t> verdicts;
  for (const NotExaminedMember& c : NotExaminedMembers) {
    ASSERT_EQ(Sh("cd " + (tree / "src") + " && (" + c.command + ")"), 0) << c.command;
    made[c.archive] = ReadBytes(tree / ("drive/" + std::string(c.archive)));
    ++verdicts[c.verdict];
  }
  RunResult run = RunBinary(
      {"--unpack-limit", "1", "--log", tree / "log.json", "--drive", "D=" + (tree / "drive"), "D:"},
      tree.Path());
  Log log = ReadLog(tree / "log.json");
  for (const NotExaminedMember& c : NotExaminedMembers) {
    std::string member = std::string(c.archive) == "BIG.ZIP" ? "BIG.COM" : "GAME.COM";
    std::string where = "D:\\" + std::string(c.archive);
    EXPECT_NE(run.out.find(Crlf(where + "\n" + Field(member) + c.line + "\n")), std::string::npos)
        << c.archive << "\n"
        << run.out;
    const nlohmann::json& record = log.byPath[where + "\\" + member];
    EXPECT_EQ(record.value("verdict", ""), c.verdict) << record;
    EXPECT_FALSE(record.value("reason", "").empty()) << record;
  }
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(log.byVerdict["files"], nlohmann::json(verdicts)) << log.byVerdict;
  EXPECT_EQ(log.byVerdict["directories"], nlohmann::json::object()) << log.byVerdict;
  EXPECT_EQ(log.totals["not_examined"], 0) << log.totals;
  for (const auto& [name, bytes] : made)
    EXPECT_TRUE(ReadBytes(tree / ("drive/" + name)) == bytes) << name;
}

// Image formats that klaricom does not read, holding a FAT floppy with an
// infected GAME.COM: QED and Parallels by qemu-img, HFE and SuperCard Pro
// (no Debian writer) from their headers' layout. Each is named with its
// format on a drive, renamed or not, as it is given as a drive.
struct UnreadImage {
  const char* name;
  const char* command;  // run in the tree, writing drive/NAME from floppy.img; or null
  std::string header;   // else the image's first bytes
  const char* what;
};

std::vector<UnreadImage> UnreadImages() {
  // SCP: the mark, version 2.4, an IBM PC floppy, 5 revolutions, tracks 0
  // to 79, no flags, 16-bit cells, both heads.
  std::string scp = std::string("SCP\x24\x40\x05\x00\x4F\x00\x00\x00", 11) + std::string(5, '\0');
  return {
      {"DISK.QED", "qemu-img convert -O qed floppy.img drive/DISK.QED", "", "a QED image"},
      {"QED.DAT", "qemu-img convert -O qed floppy.img drive/QED.DAT", "", "a QED image"},
      {"DISK.HDD", "qemu-img convert -O parallels floppy.img drive/DISK.HDD", "",
       "a Parallels disk image"},
      {"FLOPPY.HFE", nullptr, std::string("HXCPICFE\0\x50\x02", 11),
       "an HFE floppy image of a floppy's tracks"},
      {"FLOPPY.SCP", nullptr, scp, "a SuperCard Pro flux image"},
  };
}

TEST(ByContents, ImageFormatsNotReadAreNamedOnADriveAsGivenAsADrive) {
  if (!HaveWriters() || std::system("command -v qemu-img >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no writers";
  TempTree tree;
  tree.File("GAME.COM", InfectedCopy(ProgramBytes(4000, 40)));
  tree.Directory("drive");
  ASSERT_EQ(Sh("cd " + tree.Path() + " && mkfs.fat -C floppy.img 1440 >/dev/null && " +
               "mcopy -i floppy.img GAME.COM ::"),
            0);
  std::map<std::string, std::string> made;
  for (const UnreadImage& image : UnreadImages()) {
    if (image.command != nullptr) {
      ASSERT_EQ(Sh("cd " + tree.Path() + " && " + image.command), 0) << image.command;
    } else {
      tree.File("drive/" + std::string(image.name), image.header + std::string(8192, '\0'));
    }
    made[image.name] = ReadBytes(tree / ("drive/" + std::string(image.name)));
  }
  RunResult run = RunBinary({"--log", tree / "log.json", "--drive", "D=" + (tree / "drive"), "D:"},
                            tree.Path());
  Log log = ReadLog(tree / "log.json");
  for (const UnreadImage& image : UnreadImages()) {
    std::string why = std::string("it is ") + image.what + ", which klaricom does not read";
    std::string where = "D:\\" + std::string(image.name);
    EXPECT_NE(run.out.find(Crlf("Cannot enter directory " + where + ": " + why + ".\n")),
              std::string::npos)
        << image.name << "\n"
        << run.out;
    EXPECT_EQ(log.byPath[where].value("verdict", ""), "unsupported") << log.byPath[where];
    RunResult given = RunBinary(
        {"--drive", "E=" + (tree / ("drive/" + std::string(image.name))), "E:"}, tree.Path());
    EXPECT_EQ(given.err, "klaricom: --drive E=" + (tree / ("drive/" + std::string(image.name))) +
                             ": " + why + "\n")
        << image.name;
    EXPECT_EQ(given.status, 2) << image.name;
  }
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(run.out.find(Infected), std::string::npos) << run.out;
  for (const auto& [name, bytes] : made)
    EXPECT_TRUE(ReadBytes(tree / ("drive/" + name)) == bytes) << name;
}

// An ARJ self-extractor as a transfer by XMODEM leaves it, padded with
// 0x1A to a 128-byte boundary (which `arj t` passes), is walked and healed,
// the padding kept; arj still reads it, and extracts the original program.
TEST(ByContents, ASelfExtractorPaddedByATransferIsWalkedAndHealed) {
  if (!HaveWriters()) GTEST_SKIP() << "no writers";
  TempTree tree;
  std::string original = ProgramBytes(6000, 41);
  tree.File("src/GAME.COM", InfectedCopy(original));
  tree.Directory("drive");
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && arj a -je -y ../made.exe GAME.COM >/dev/null"), 0);
  std::string sfx = ReadBytes(tree / "made.exe");
  std::size_t pad = 128 - sfx.size() % 128;
  tree.File("drive/GAMES.EXE", sfx + std::string(pad, '\x1A'));
  ASSERT_EQ(Sh("arj t " + (tree / "drive/GAMES.EXE") + " >/dev/null"), 0);

  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_NE(run.out.find(Crlf("D:\\GAMES.EXE\n" + Field("GAME.COM") + Infected +
                              Healed(FirstThree(original)))),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.status, 1) << run.out;
  std::string healed = ReadBytes(tree / "drive/GAMES.EXE");
  EXPECT_EQ(healed.substr(healed.size() - pad), std::string(pad, '\x1A'));
  ASSERT_EQ(Sh("cd " + tree.Path() + " && mkdir out && arj e -y drive/GAMES.EXE out/ >/dev/null"),
            0);
  EXPECT_TRUE(ReadBytes(tree / "out/GAME.COM") == HealedForm(original));
}

// ARC archives as DOS keeps them: behind a self-extractor's DOS program
// (which lsar names), and with a member named in code page 437, alone or
// after another member. Each made by arc, walked and healed, and lsar still
// tests every member of it.
TEST(ByContents, ArcArchivesBehindAProgramAndWithCodePageNamesAreWalkedAndHealed) {
  if (!HaveWriters() || std::system("command -v lsar >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no writers";
  TempTree tree;
  std::string original = ProgramBytes(5000, 42);
  const std::string etude = "\x90TUDE.COM";  // ÉTUDE.COM in code page 437
  tree.File("src/GAME.COM", InfectedCopy(original));
  tree.File("src/" + etude, InfectedCopy(original));
  tree.File("src/README.TXT", "the games\n");
  tree.Directory("drive");
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && arc a ../drive/ETUDE.ARC '" + etude +
               "' >/dev/null && arc a ../drive/TWO.ARC README.TXT '" + etude +
               "' >/dev/null && arc a ../game.arc GAME.COM >/dev/null"),
            0);
  // A DOS program of one 512-byte page (its header's own 32 bytes, then
  // "mov ah, 4Ch; int 21h"), the archive right behind its image.
  std::string stub(512, '\0');
  stub.replace(0, 6, "MZ\0\0\x01\0", 6);
  stub[8] = 2;  // header paragraphs
  stub.replace(32, 4, "\xB4\x4C\xCD\x21");
  tree.File("drive/GAMES.EXE", stub + ReadBytes(tree / "game.arc"));
  ASSERT_EQ(Sh("lsar " + (tree / "drive/GAMES.EXE") + " | grep -q 'Self-extracting ARC'"), 0);

  RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  std::string healed = Infected + Healed(FirstThree(original));
  for (const std::string& lines : {"D:\\ETUDE.ARC\n" + Field("?TUDE.COM") + healed,
                                   "D:\\GAMES.EXE\n" + Field("GAME.COM") + healed,
                                   "D:\\TWO.ARC\n" + Field("?TUDE.COM") + healed})
    EXPECT_NE(run.out.find(Crlf(lines)), std::string::npos) << lines << "\n" << run.out;
  EXPECT_EQ(run.out.find("Cannot"), std::string::npos) << run.out;
  EXPECT_EQ(run.status, 1) << run.out;
  for (const char* name : {"ETUDE.ARC", "GAMES.EXE", "TWO.ARC"})
    EXPECT_EQ(Sh("lsar -t " + (tree / ("drive/" + std::string(name))) + " >/dev/null 2>&1"), 0)
        << name;
  EXPECT_EQ(ReadBytes(tree / "drive/GAMES.EXE").compare(0, stub.size(), stub), 0);
}

// A hidden archive is walked, as a hidden file is checked; so is an
// archive stored under a path that leads up out of its archive, as
// `zip OUT.ZIP ../IN.ZIP` stores it.
TEST(ByContents, HiddenArchivesAndArchivesStoredAboveTheirArchiveAreWalked) {
  if (!HaveWriters()) GTEST_SKIP() << "no writers";
  TempTree tree;
  tree.File("src/GAME.COM", InfectedCopy(ProgramBytes(4000, 38)));
  tree.Directory("src/deeper");
  tree.Directory("drive");
  ASSERT_EQ(
      Sh("cd " + (tree / "src") + " && zip -q IN.ZIP GAME.COM && cp IN.ZIP ../drive/.HIDDEN.ZIP" +
         " && cd deeper && zip -q ../../drive/UP.ZIP ../IN.ZIP"),
      0);
  std::map<std::string, std::string> made = {{".HIDDEN.ZIP", ""}, {"UP.ZIP", ""}};
  for (auto& [name, bytes] : made) bytes = ReadBytes(tree / ("drive/" + name));
  RunResult run =
      RunBinary({"--report-only", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  EXPECT_EQ(run.out, Crlf(Banner + "D:\\\n" + "D:\\.HIDDEN.ZIP\n" + Field("GAME.COM") + Infected +
                          LeftAsItIs + "\n" + "D:\\UP.ZIP\n" + "D:\\UP.ZIP\\../IN.ZIP\n" +
                          Field("GAME.COM") + Infected + LeftAsItIs + "\n2 files found.\n" +
                          "2 were infected with the `1701 virus'.\n" + Reboot));
  EXPECT_EQ(run.status, 1) << run.err;
  for (const auto& [name, bytes] : made)
    EXPECT_TRUE(ReadBytes(tree / ("drive/" + name)) == bytes) << name;
}

}  // namespace

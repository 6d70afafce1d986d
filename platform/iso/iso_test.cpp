// CD images made by the ISO 9660 writers that Debian has, walked by the built
// klaricom; isoinfo's reading of each image is what the walk must match.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "testing/fat_image.h"
#include "testing/sample.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

bool HaveCdTools() {
  return std::system("command -v genisoimage xorriso xorrisofs bsdtar isoinfo >/dev/null 2>&1") ==
         0;
}

// One record of a directory as isoinfo lists it.
struct Record {
  std::string name;  // as stored, with its version
  bool directory = false;
  std::uint64_t size = 0;
  std::uint64_t extent = 0;
  std::string joliet;  // for a file only the Joliet tree names: its path there
  // The same record as a listing shows it, wherever its extent lies.
  bool operator==(const Record& other) const {
    return name == other.name && directory == other.directory && size == other.size;
  }
};

// Every directory of an image ("/", "/GAMES/", …) with its records in the
// order isoinfo lists them, "." and ".." left out; option picks the tree
// ("" for the primary one, "-J", "-R").
std::map<std::string, std::vector<Record>> Listed(const std::string& image, const char* option) {
  std::map<std::string, std::vector<Record>> tree;
  std::istringstream lines(Capture(std::string("isoinfo ") + option + " -l -i " + image));
  std::string directory;
  for (std::string line; std::getline(lines, line);) {
    const std::string heading = "Directory listing of ";
    if (line.compare(0, heading.size(), heading) == 0) {
      directory = line.substr(heading.size());
      tree[directory];
      continue;
    }
    std::size_t bracket = line.find("]  ");
    if (bracket == std::string::npos || line.size() < 10) continue;
    Record record;
    record.name = line.substr(bracket + 3);
    if (std::size_t arrow = record.name.find(" -> "); arrow != std::string::npos)
      record.name.resize(arrow);
    while (!record.name.empty() && record.name.back() == ' ') record.name.pop_back();
    if (record.name == "." || record.name == "..") continue;
    record.directory = line[0] == 'd';
    std::istringstream fields(line.substr(10));
    std::string links, user, group;
    fields >> links >> user >> group >> record.size;
    std::size_t open = line.rfind('[', bracket);
    record.extent = std::stoull(line.substr(open + 1, bracket - open - 1));
    tree[directory].push_back(record);
  }
  return tree;
}

std::string Upper(std::string name);

// The files that the Joliet tree names and the primary one does not, each
// added to the primary directory its Joliet directory is by name (or to the
// deepest one of that path that the primary tree has).
void AddJolietOnly(const std::string& image, std::map<std::string, std::vector<Record>>& tree) {
  std::set<std::uint64_t> named;
  for (const auto& [path, records] : tree)
    for (const Record& record : records)
      if (!record.directory && record.size > 0) named.insert(record.extent);
  std::map<std::string, std::vector<Record>> joliet = Listed(image, "-J");
  for (const auto& [path, records] : joliet) {
    for (const Record& record : records) {
      if (record.directory || record.size == 0 || named.count(record.extent) != 0) continue;
      // The primary path, part by part, as far as the primary tree has it.
      std::string shown = "/";
      for (std::size_t at = 1, end; (end = path.find('/', at)) != std::string::npos; at = end + 1) {
        std::string part = path.substr(at, end - at);
        bool found = false;
        for (const Record& candidate : tree[shown])
          found = found || (candidate.directory && Upper(candidate.name) == Upper(part));
        if (!found) break;
        for (const Record& candidate : tree[shown])
          if (candidate.directory && Upper(candidate.name) == Upper(part)) part = candidate.name;
        shown += part + "/";
      }
      Record hidden = record;
      hidden.joliet = path + record.name;
      tree[shown].push_back(hidden);
    }
  }
}

// The name the DOS view has for a record: no version, no lone final dot.
std::string DosName(const Record& record) {
  std::string name = record.name;
  if (!record.directory) {
    if (std::size_t semicolon = name.find(';'); semicolon != std::string::npos)
      name.resize(semicolon);
    if (!name.empty() && name.back() == '.') name.pop_back();
  }
  return name;
}

std::string Upper(std::string name) {
  for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return name;
}

bool IsCom(const std::string& shown) {
  return shown.size() > 4 && Upper(shown.substr(shown.size() - 4)) == ".COM";
}

std::size_t ComFiles(const std::map<std::string, std::vector<Record>>& tree) {
  std::size_t count = 0;
  for (const auto& [path, records] : tree) {
    for (const Record& record : records) count += !record.directory && IsCom(DosName(record));
  }
  return count;
}

// What the walk of the image's directory path must print, as the DOS view
// has it: names upper-cased where no other name of the directory folds
// alike, each COM file's verdict from its bytes as isoinfo reads them, the
// subdirectories depth first in their stored order.
struct Oracle {
  std::string image;
  std::map<std::string, std::vector<Record>> tree;
  std::vector<std::string> infected;
  std::string scratch;
  std::size_t files = 0;
  std::size_t infections = 0;
  std::size_t packed = 0;

  std::string Walk(const std::string& path, const std::string& shownPath) {
    const std::vector<Record>& records = tree[path];
    std::vector<std::string> shown;
    for (const Record& record : records) {
      int alike = 0;
      for (const Record& other : records) alike += Upper(DosName(other)) == Upper(DosName(record));
      shown.push_back(alike > 1 ? DosName(record) : Upper(DosName(record)));
    }
    std::string out = shownPath + "\n";
    std::size_t here = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].directory || !IsCom(shown[i])) continue;
      ++here;
      std::string name(shown[i].size() < 20 ? 20 - shown[i].size() : 0, ' ');
      out += name + shown[i] + "  ";
      std::string bytes =
          records[i].joliet.empty()
              ? Capture("isoinfo -i " + image + " -x '" + path + records[i].name + "'")
              : Capture("isoinfo -J -i " + image + " -x '" + records[i].joliet + "'");
      if (bytes.compare(0, 8, "\x37\xE4\x53\x96\xC9\xDB\xD6\x07") == 0) {
        // Compressed by zisofs, which mkzftree unpacks.
        std::ofstream(scratch, std::ios::binary) << bytes;
        Sh("rm -f " + scratch + ".out && mkzftree -u -F " + scratch + " " + scratch + ".out");
        bytes = ReadBytes(scratch + ".out");
        ++packed;
      }
      if (bytes.size() <= 1701) {
        out += "is too small to be a `1701 virus'.\n";
        continue;
      }
      bool bad = false;
      for (const std::string& sample : infected) bad = bad || bytes == sample;
      infections += bad;
      out += bad ? "<--- A `1701 VIRUS'.  Not healed: the drive is read-only.\n" : "is ok.\n";
    }
    files += here;
    if (here != 0) out += "\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!records[i].directory || shown[i][0] == '.') continue;
      out += Walk(path + records[i].name + "/", shownPath + "\\" + shown[i]);
    }
    return out;
  }
};

// A source tree with what tells writers apart: infected, clean, small and
// empty COM files, names longer than 8.3 and of mixed case, two names that
// differ only in case, a symbolic link, an empty directory, a directory nine
// deep, and a file that some writers are told to hide.
struct Source {
  TempTree tree;
  std::vector<std::string> infected;
  Source() {
    auto put = [&](const std::string& path, std::size_t length, std::uint32_t seed, bool bad) {
      std::string bytes = ProgramBytes(length, seed);
      if (bad) {
        bytes = InfectedCopy(bytes);
        infected.push_back(bytes);
      }
      tree.File("src/" + path, bytes);
    };
    put("PLAY.COM", 5000, 1, true);
    put("CLEAN.COM", 3000, 2, false);
    put("TINY.COM", 100, 3, false);
    put("EMPTY.COM", 0, 4, false);
    put("Mixed.Com", 4000, 5, true);
    put("game.com", 3500, 6, true);
    put("GAME.COM", 2500, 7, false);
    put("longname_program.com", 6000, 8, true);
    put("HIDE.COM", 4500, 9, true);
    put("GAMES/DEEP/MORE.COM", 4200, 10, true);
    put("GAMES/NULL.TXT", 0, 11, false);
    put("A/B/C/D/E/F/G/H/DEEP9.COM", 3300, 12, true);
    // A program that compresses well, for the writers that compress.
    std::string text;
    while (text.size() < 40000) text += "This program prints its own text. ";
    infected.push_back(InfectedCopy(text));
    tree.File("src/TEXT.COM", infected.back());
    tree.Directory("src/EMPTYDIR");
    Sh("ln -s ../CLEAN.COM " + (tree / "src/GAMES/LINK.COM"));
    tree.Directory("drive");
  }
};

struct Writer {
  const char* title;
  const char* command;  // @IN is the source tree, @OUT the image, @TMP a scratch directory
  // Files that the Joliet tree holds and the primary one does not.
  std::size_t onlyJoliet = 0;
  bool packs = false;  // some files are compressed
};

TEST(CdWriters, EveryImageIsReadAsIsoinfoReadsIt) {
  if (!HaveCdTools()) GTEST_SKIP() << "needs genisoimage, xorriso, bsdtar and isoinfo";
  const Writer writers[] = {
      {"genisoimage", "genisoimage -quiet -o @OUT @IN"},
      {"genisoimage -J -R -D -hide", "genisoimage -quiet -J -R -D -hide HIDE.COM -o @OUT @IN", 1},
      {"genisoimage -r -J -joliet-long", "genisoimage -quiet -r -J -joliet-long -o @OUT @IN"},
      {"genisoimage -hidden", "genisoimage -quiet -hidden GAMES -hidden HIDE.COM -o @OUT @IN"},
      {"genisoimage -iso-level 4", "genisoimage -quiet -iso-level 4 -o @OUT @IN"},
      {"mkisofs -l -N -relaxed-filenames -allow-lowercase",
       "mkisofs -quiet -l -N -relaxed-filenames -allow-lowercase -o @OUT @IN"},
      {"mkisofs -T -R -udf", "mkisofs -quiet -T -R -udf -o @OUT @IN"},
      {"mkisofs -hfs -d -no-pad", "mkisofs -quiet -hfs -d -no-pad -o @OUT @IN"},
      {"xorriso", "xorriso -outdev @OUT -map @IN /"},
      {"xorrisofs", "xorrisofs -o @OUT @IN"},
      {"xorrisofs -J -R", "xorrisofs -J -R -o @OUT @IN"},
      {"xorrisofs -r -iso-level 3 -untranslated-filenames",
       "xorrisofs -r -iso-level 3 -untranslated-filenames -o @OUT @IN"},
      {"xorrisofs -hfsplus -partition_offset 16",
       "xorrisofs -r -hfsplus -partition_offset 16 -o @OUT @IN"},
      {"xorriso -as mkisofs -J -R -D -hide",
       "xorriso -as mkisofs -J -R -D -hide HIDE.COM -o @OUT @IN", 1},
      {"bsdtar", "cd @IN && bsdtar --format=iso9660 -cf @OUT ."},
      // Without Rock Ridge, bsdtar leaves links out, and the directory nine
      // deep out of the primary tree but not out of Joliet's, and says so
      // in its exit status.
      {"bsdtar without Rock Ridge, with Joliet",
       "cd @IN && { bsdtar --format=iso9660 --options='!rockridge,joliet' -cf @OUT .; test -s "
       "@OUT; }",
       1},
      {"bsdtar iso-level 1", "cd @IN && bsdtar --format=iso9660 --options=iso-level=1 -cf @OUT ."},
      // Files compressed by zisofs, under Rock Ridge.
      {"bsdtar zisofs", "cd @IN && bsdtar --format=iso9660 --options=zisofs -cf @OUT .", 0, true},
      {"xorriso zisofs", "xorriso -outdev @OUT -map @IN / -set_filter_r --zisofs / --", 0, true},
      {"mkzftree and genisoimage -z",
       "rm -rf @TMP && mkzftree @IN @TMP && genisoimage -quiet -z -R -o @OUT @TMP", 0, true},
  };
  Source source;
  std::string image = source.tree / "drive/CD.ISO";
  for (const Writer& writer : writers) {
    std::string command = writer.command;
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"@OUT", image},
                                     {"@TMP", source.tree / "packed"},
                                     {"@IN", source.tree / "src"}}) {
      for (std::size_t at; (at = command.find(mark)) != std::string::npos;)
        command.replace(at, mark.size(), path);
    }
    ::unlink(image.c_str());
    ASSERT_EQ(Sh(command), 0) << writer.title << ": " << command;
    Oracle oracle{image, Listed(image, ""), source.infected, source.tree / "unpacked"};
    std::size_t primaryComs = ComFiles(oracle.tree);
    if (Capture("isoinfo -d -i " + image).find("NO Joliet") == std::string::npos)
      AddJolietOnly(image, oracle.tree);
    EXPECT_EQ(ComFiles(oracle.tree), primaryComs + writer.onlyJoliet) << writer.title;
    ASSERT_FALSE(oracle.tree.empty()) << writer.title;
    std::string expected = Crlf("D:\\\n" + oracle.Walk("/", "D:\\CD.ISO"));
    RunResult run =
        RunBinary({"--drive", "D=" + (source.tree / "drive"), "D:"}, source.tree.Path());
    std::size_t from = run.out.find("D:\\\r\n");
    std::size_t to = run.out.find(" files found.");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << writer.title << run.out;
    to = run.out.rfind("\r\n", to) + 2;
    EXPECT_EQ(run.out.substr(from, to - from), expected) << writer.title;
    EXPECT_NE(run.out.find(std::to_string(oracle.files) + " files found.\r\n" +
                           std::to_string(oracle.infections) + " were infected"),
              std::string::npos)
        << writer.title << "\n"
        << run.out;
    EXPECT_EQ(run.status, oracle.infections > 0 ? 2 : 0) << writer.title;
    EXPECT_GE(oracle.infections, 5u) << writer.title;
    EXPECT_EQ(oracle.packed > 0, writer.packs) << writer.title;
    // The other trees hold no COM file that the primary one does not (Joliet
    // holds no links).
    std::string volume = Capture("isoinfo -d -i " + image);
    if (volume.find("NO Rock Ridge") == std::string::npos) {
      EXPECT_EQ(ComFiles(Listed(image, "-R")), primaryComs) << writer.title;
    }
    if (volume.find("NO Joliet") == std::string::npos) {
      EXPECT_LE(ComFiles(Listed(image, "-J")), ComFiles(oracle.tree)) << writer.title;
    }
  }
}

// Finds the directory record named name (as stored) in the image.
std::size_t RecordOf(const std::string& image, const std::string& name) {
  for (std::size_t at = image.find(name, 16 * 2048); at != std::string::npos;
       at = image.find(name, at + 1)) {
    std::size_t record = at - 33;
    if (static_cast<unsigned char>(image[record + 32]) == name.size()) return record;
  }
  return std::string::npos;
}

// A both-endian 32-bit field.
std::string Both32(std::uint32_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>(value >> (8 * i));
    bytes[7 - i] = static_cast<char>(value >> (8 * i));
  }
  return bytes;
}

// Records that the standard allows or that writers write, and records that
// cannot be read: each bad one gives its own line, and the walk reads
// everything else.
TEST(CdRecords, EachIsReadOrRefusedAlone) {
  if (!HaveCdTools()) GTEST_SKIP() << "needs genisoimage and isoinfo";
  TempTree tree;
  std::string infected = InfectedCopy(ProgramBytes(5000, 30));
  tree.File("src/CLEAN.COM", ProgramBytes(3000, 31));
  tree.File("src/EMPTY.COM", "");
  tree.File("src/GAMES/PLAY.COM", infected);
  tree.File("src/GAMES/NULL.TXT", "");
  tree.File("src/GAMES/DEEP/MORE.COM", infected);
  tree.File("src/GAMES/ZED/LAST.COM", infected);
  ASSERT_EQ(Sh("ln -s ../CLEAN.COM " + (tree / "src/GAMES/LINK.COM")), 0);
  tree.Directory("drive");
  std::string image = tree / "drive/CD.ISO";
  ASSERT_EQ(Sh("genisoimage -quiet -R -o " + image + " " + (tree / "src")), 0);
  const std::string good = ReadBytes(image);
  const auto goodListing = Listed(image, "");
  RunResult before = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
  ASSERT_NE(before.out.find("D:\\CD.ISO\\GAMES\\ZED\r\n            LAST.COM  <--- "),
            std::string::npos)
      << before.out;
  ASSERT_EQ(before.status, 2);

  auto patched = [&](const std::string& name, std::size_t offset, const std::string& bytes) {
    std::size_t at = name.empty() ? 0 : RecordOf(good, name);
    EXPECT_NE(at, std::string::npos) << name;
    std::string s = good;
    s.replace(at + offset, bytes.size(), bytes);
    return s;
  };
  const std::size_t pvdRoot = 16 * 2048 + 156;
  const std::size_t rootAt = 2048 * (static_cast<unsigned char>(good[pvdRoot + 2]) |
                                     static_cast<unsigned char>(good[pvdRoot + 3]) << 8);
  std::string odd = patched("", pvdRoot, std::string("\x44", 1));
  odd.replace(pvdRoot + 18, 7, std::string(7, '\0'));
  odd.replace(rootAt + 18, 7, std::string("\xff\x0d\x28\x19\x3d\x3d\x00", 7));
  odd.replace(rootAt + static_cast<unsigned char>(odd[rootAt]) + 18, 7, std::string(7, '\0'));
  const std::string past = Both32(0xFFFFFFF0);
  struct Case {
    const char* title;
    std::string image;
    std::vector<std::string> lines;  // none: the walk prints what it prints for the good image
  } cases[] = {
      {"an empty file whose extent field points past the end", patched("EMPTY.COM;1", 2, past), {}},
      {"a Rock Ridge link whose extent field points past the end",
       patched("LINK.COM;1", 2, past),
       {}},
      {"the root record in the descriptor with another length, and dates out of range", odd, {}},
      {"a root directory whose length ends inside its sector",
       patched("", pvdRoot + 10, Both32(100)),
       {}},
      {"a file whose extent lies off the image",
       patched("PLAY.COM;1", 2, past),
       {"            LINK.COM  is too small to be a `1701 virus'.\r\n            PLAY.COM  could "
        "not be checked: the CD image is damaged: an extent lies past its end.\r\n\r\n"
        "D:\\CD.ISO\\GAMES\\DEEP\r\n            MORE.COM  <--- ",
        "D:\\CD.ISO\\GAMES\\ZED\r\n            LAST.COM  <--- "}},
      {"two subdirectories of one extent",
       patched("ZED", 2, good.substr(RecordOf(good, "DEEP") + 2, 16)),
       {"D:\\CD.ISO\\GAMES\\DEEP\r\n            MORE.COM  <--- A `1701 VIRUS'.  Not healed: the "
        "drive is read-only.\r\n\r\nCannot enter directory D:\\CD.ISO\\GAMES\\ZED: the CD image is "
        "damaged: a directory is reached a second time.\r\n"}},
      {"a subdirectory whose extent lies off the image",
       patched("DEEP", 2, past),
       {"            PLAY.COM  <--- A `1701 VIRUS'.  Not healed: the drive is read-only.\r\n"
        "\r\nCannot enter directory D:\\CD.ISO\\GAMES\\DEEP: the CD image is damaged: an extent "
        "lies past its end.\r\nD:\\CD.ISO\\GAMES\\ZED\r\n            LAST.COM  <--- "}},
  };
  for (const Case& c : cases) {
    tree.File("drive/CD.ISO", c.image);
    RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(run.status, 2) << c.title << "\n" << run.out;
    if (c.lines.empty()) {
      // isoinfo reads the whole image, and so does the walk.
      EXPECT_EQ(Listed(image, ""), goodListing) << c.title;
      EXPECT_EQ(run.out, before.out) << c.title;
    }
    for (const std::string& line : c.lines)
      EXPECT_NE(run.out.find(line), std::string::npos) << c.title << "\n"
                                                       << line << "\n"
                                                       << run.out;
    EXPECT_TRUE(ReadBytes(image) == c.image) << c.title;
  }
}

// A file compressed by zisofs whose block table or blocks are broken gives its
// own line; the rest is read.
TEST(CdRecords, ABrokenCompressedFileGivesItsLine) {
  if (std::system("command -v mkzftree genisoimage >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs mkzftree and genisoimage";
  TempTree tree;
  std::string text;
  while (text.size() < 100000) text += "This program prints its own text. ";
  tree.File("src/A.COM", InfectedCopy(text));
  tree.File("src/B.COM", InfectedCopy(text + "B"));
  tree.Directory("drive");
  std::string image = tree / "drive/CD.ISO";
  ASSERT_EQ(Sh("mkzftree " + (tree / "src") + " " + (tree / "packed") +
               " && genisoimage -quiet -z -R -o " + image + " " + (tree / "packed")),
            0);
  const std::string good = ReadBytes(image);
  const std::string magic = "\x37\xE4\x53\x96\xC9\xDB\xD6\x07";
  std::size_t first = good.find(magic);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(good.find(magic, first + 1), std::string::npos);
  // The last block, where the check reads: its end off the file, or its
  // bytes changed.
  std::uint32_t size = U32(good, first + 8), shift = static_cast<unsigned char>(good[first + 13]);
  std::size_t blocks = (size + (1u << shift) - 1) >> shift;
  std::size_t last = first + 16 + 4 * (blocks - 1);
  std::string tableOff = good, blockBad = good;
  tableOff.replace(last + 4, 4, "\xff\xff\xff\x7f");
  std::size_t block = first + U32(good, last);
  blockBad[block + 8] = static_cast<char>(blockBad[block + 8] ^ 0x55);
  const std::pair<std::string, const char*> cases[] = {
      {tableOff, "could not be checked: the CD image is damaged: a compressed file is broken."},
      {blockBad, "could not be read, so it was not checked."},
  };
  for (const auto& [bad, line] : cases) {
    tree.File("drive/CD.ISO", bad);
    RunResult run = RunBinary({"--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("D:\\CD.ISO\r\n               A.COM  " + std::string(line) +
                           "\r\n               B.COM  <--- A `1701 VIRUS'.  Not healed: the "
                           "drive is read-only.\r\n"),
              std::string::npos)
        << run.out;
  }
}

// A file that only the Joliet tree names, under a name the primary tree
// gives another file (xorriso hides each from the other tree), is shown
// beside it and checked: as names that fold alike are shown where they
// differ in case, and under a name of its own where they do not (the
// Joliet name's bytes made upper case, as isoinfo then lists it).
TEST(CdJoliet, AFileOnlyJolietNamesIsShownBesideTheOneThePrimaryTreeNamesSo) {
  if (!HaveCdTools()) GTEST_SKIP() << "needs genisoimage, xorriso, bsdtar and isoinfo";
  TempTree tree;
  tree.File("src/GAME.COM", ProgramBytes(3000, 43));
  tree.File("src/game.com", InfectedCopy(ProgramBytes(4000, 44)));
  tree.Directory("drive");
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && xorriso -outdev ../CD.ISO -joliet on " +
               "-map GAME.COM /GAME.COM -map game.com /game.com -hide joliet /GAME.COM -- " +
               "-hide iso_rr /game.com -- 2>/dev/null"),
            0);
  std::string made = ReadBytes(tree / "CD.ISO");
  const std::string lower("\0g\0a\0m\0e\0.\0c\0o\0m", 16), upper("\0G\0A\0M\0E\0.\0C\0O\0M", 16);
  std::size_t at = made.find(lower);
  ASSERT_NE(at, std::string::npos);
  std::string same = made;
  same.replace(at, upper.size(), upper);
  struct Case {
    std::string image;
    const char* joliet;  // as isoinfo lists it
    const char* shown;   // as klaricom shows it
  };
  for (const Case& c : {Case{made, "game.com", "game.com"}, Case{same, "GAME.COM", "GAME~1.COM"}}) {
    tree.File("drive/CD.ISO", c.image);
    EXPECT_NE(Capture("isoinfo -J -l -i " + (tree / "drive/CD.ISO")).find(c.joliet),
              std::string::npos)
        << c.joliet;
    RunResult run =
        RunBinary({"--report-only", "--drive", "D=" + (tree / "drive"), "D:"}, tree.Path());
    std::string field = std::string(20 - std::string(c.shown).size(), ' ') + c.shown + "  ";
    EXPECT_NE(run.out.find(Crlf("D:\\CD.ISO\n            GAME.COM  is ok.\n" + field +
                                "<--- A `1701 VIRUS'.  Left as it is (report only).\n")),
              std::string::npos)
        << c.shown << "\n"
        << run.out;
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(ReadBytes(tree / "drive/CD.ISO") == c.image);
  }
}

}  // namespace

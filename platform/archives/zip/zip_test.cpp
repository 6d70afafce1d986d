// The ZIP records and the unpacking of every method, on archives held in
// memory: real PKZIP 1.x archives, archives Debian's zip makes, and archives
// the tests write themselves (checked by Debian's unzip first).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "platform/archives/zip/zip_format.h"
#include "platform/dos.h"
#include "platform/drive/drive.h"
#include "testing/archive_bytes.h"
#include "testing/fat_image.h"
#include "testing/info_zip_forms.h"
#include "testing/sample.h"
#include "testing/tree.h"
#include "testing/zip_maker.h"

namespace {

using namespace testing_support;
using namespace host::zip;

// Every member's name and unpacked bytes, or the error where one failed.
std::vector<std::pair<std::string, std::string>> UnpackAll(const std::string& archive,
                                                           std::string& error) {
  StringBytes bytes(archive);
  host::zip::ArchiveRecords zip;
  std::vector<std::pair<std::string, std::string>> out;
  error.clear();
  if (!ReadArchive(bytes, zip)) {
    error = DosErrorText();
    return out;
  }
  for (const MemberRecord& m : zip.members) {
    std::string data;
    std::uint64_t budget = 1u << 30;
    if (!Unpack(bytes, m, budget, [&](const char* p, std::size_t n) {
          data.append(p, n);
          return true;
        })) {
      error = DosErrorText();
      return out;
    }
    out.emplace_back(m.name, data);
  }
  return out;
}

// Real PKZIP 1.x archives, kept with the tests (testing/pkzip1/README.md).
std::string SharedSample(const std::string& name) {
  return std::string(KLARICOM_SOURCE) + "/testing/pkzip1/" + name;
}

TEST(Pkzip1, RealArchivesOfEachOldMethodUnpackToTheirText) {
  ASSERT_TRUE(Exists(SharedSample("first.txt"))) << "the PKZIP 1.x samples are missing";
  std::string text = ReadBytes(SharedSample("first.txt"));
  // The sum pins the reference text itself. A changed first.txt stops the test here instead of
  // looking like a fault in three decoders.
  ASSERT_EQ(Crc32(text), 0x22957a6eu);
  for (const char* name : {"shrink.zip", "reduce.zip", "implode.zip"}) {
    std::string error;
    auto members = UnpackAll(ReadBytes(SharedSample(name)), error);
    ASSERT_EQ(error, "") << name;
    ASSERT_EQ(members.size(), 1u) << name;
    EXPECT_EQ(members[0].second, text) << name;
  }
}

// What the tests' own encoders make, checked by unzip and then unpacked.
TEST(Pkzip1, ShrunkAndImplodedMembersUnpackAsUnzipReadsThem) {
  // The shell gives a status other than 0 where unzip is not found, and the test is skipped, since
  // nothing could then vouch for the encoders.
  if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unzip";
  std::string text;
  // The lines come round again after 97: ten of 19 bytes and 87 of 20, so the same text returns
  // 1930 bytes later and gives the encoders long matches to find.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 97) + " of the text\n";
  std::string program = InfectedCopy(ProgramBytes(5000, 7));
  std::vector<ZipMember> members;
  for (int method : {1, 6}) {
    // Bits 1 and 2 are options of imploding, and 0, 2, 4 and 6 are their four combinations.
    // Shrinking has no such options, so method 1 goes through once. With two sources that makes 2
    // + 8 = 10 members.
    for (int flags : {0, 2, 4, 6}) {
      if (method == 1 && flags != 0) continue;
      for (const std::string* data : {&text, &program}) {
        ZipMember m;
        // The count so far makes the names M0.DAT to M9.DAT, so no two members share one.
        m.name = "M" + std::to_string(members.size()) + ".DAT";
        m.data = *data;
        m.method = method;
        m.flags = static_cast<std::uint16_t>(flags);
        members.push_back(m);
      }
    }
  }
  // Runs far longer than any match, and a match as long as one can be.
  ZipMember runs;
  runs.name = "RUNS.DAT";
  runs.data = std::string(3000, 'a') + std::string(400, 'b') + "ab" + std::string(700, 'a');
  runs.method = 6;
  runs.flags = 6;
  members.push_back(runs);
  std::string archive = MakeZip(members);
  TempTree tree;
  tree.File("OLD.ZIP", archive);
  // If the encoders wrote something wrong, unzip says so here, and a failure further down can then
  // be laid to the unpacking.
  ASSERT_EQ(Sh("unzip -tq " + (tree / "OLD.ZIP")), 0);
  std::string error;
  auto unpacked = UnpackAll(archive, error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(unpacked.size(), members.size());
  // Members are compared by position, which also holds the reader to the order in which they were
  // written.
  for (std::size_t i = 0; i < members.size(); ++i)
    EXPECT_EQ(unpacked[i].second, members[i].data) << members[i].name;
}

TEST(Pkzip1, DamagedOldStreamsEndWithALineNeverACrash) {
  std::string program = ProgramBytes(4000, 3);
  // Each method gets two kinds of damage: a cut, which also moves the records behind it, and
  // changed bytes, which leave the records whole and reach the decoder.
  for (int method : {1, 6}) {
    ZipMember m;
    m.name = "X.COM";
    m.data = program;
    m.method = method;
    m.flags = method == 6 ? 6 : 0;
    ZipLayout layout;
    std::string whole = MakeZip({m}, "", &layout);
    // A local header is 30 fixed bytes and then the name. With the 5 letters of X.COM and no extra
    // field, the data start 35 bytes past the header.
    std::size_t data = layout.local[0] + 30 + m.name.size();
    // Cut short, and with bytes turned over in its middle.
    std::string cut = whole;
    // The first 40 bytes of data and the last 10 before the central directory stay. The end record
    // survives, but the places it and the directory give are those of the longer file, so any
    // error will do here.
    cut.erase(data + 40, layout.central[0] - data - 40 - 10);
    std::string error;
    UnpackAll(cut, error);
    EXPECT_NE(error, "") << method;
    std::string flipped = whole;
    // Bytes 20 to 59 of the data are inverted. The length and both headers are untouched, so the
    // error has to come from unpacking or from the CRC, and it must say "damaged".
    for (std::size_t k = data + 20; k < data + 60; ++k) flipped[k] = static_cast<char>(~flipped[k]);
    UnpackAll(flipped, error);
    EXPECT_NE(error.find("damaged"), std::string::npos) << method << ": " << error;
  }
}

// Archives that Debian's zip makes, in each of its forms.
TEST(ZipRecords, InfoZipArchivesOfEveryFormAreRead) {
  if (std::system("command -v zip unzip unzipsfx >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zip";
  TempTree tree;
  std::string text;
  for (int i = 0; i < 500; ++i) text += "text " + std::to_string(i) + "\n";
  tree.File("src/A.COM", ProgramBytes(3000, 1));
  tree.File("src/D/B.TXT", text);
  std::string src = tree / "src";
  for (std::size_t i = 0; i < InfoZipForms().size(); ++i) {
    const InfoZipForm& form = InfoZipForms()[i];
    std::string file = "F" + std::to_string(i) + (form.selfExtracting ? ".EXE" : ".ZIP");
    // The command runs inside src, so the members are named A.COM and D/B.TXT with no leading
    // directory, while the archive is read back from the top of the tree.
    ASSERT_EQ(Sh("cd " + src + " && (" + InfoZipCommand(form, file) + ")"), 0) << form.title;
    std::string error;
    auto members = UnpackAll(ReadBytes(tree / file), error);
    ASSERT_EQ(error, "") << form.title;
    // The order in which zip stores the files does not matter once they are looked up by name. A
    // missing member comes out of the map as an empty string and fails its comparison.
    std::map<std::string, std::string> byName(members.begin(), members.end());
    EXPECT_EQ(byName["A.COM"], ProgramBytes(3000, 1)) << form.title;
    EXPECT_EQ(byName["D/B.TXT"], text) << form.title;
    StringBytes bytes(ReadBytes(tree / file));
    // An end record is 22 bytes and its comment at most 0xFFFF, 65557 together, which reaches the
    // furthest place the record can start before the end of the file. The next check passes a much
    // shorter reach, 1046 bytes.
    EXPECT_TRUE(MeantAsArchive(bytes, 22 + 0xFFFF)) << form.title;
    EXPECT_TRUE(LooksLikeArchive(bytes, 22 + 1024)) << form.title;
    // This form is there for the sizes that come after the data, so zipinfo is asked whether the
    // archive really has them. Otherwise the case could pass without testing that.
    if (std::string(form.title) == "zip to a pipe") {
      // Written through a pipe, the sizes follow each member's data.
      EXPECT_NE(Capture("zipinfo -v " + (tree / file))
                    .find("extended local header:                          yes"),
                std::string::npos);
    }
  }
}

// Deflated members whose last output zlib still holds when it has taken the
// last byte of input: sizes at and just past multiples of its 64 KiB window,
// ending in zeros, as zip -9 packs them.
TEST(ZipRecords, DeflatedMembersThatEndInZerosUnpackWhole) {
  if (std::system("command -v zip unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zip";
  TempTree tree;
  std::map<std::string, std::string> files;
  std::string program = ProgramBytes(3000, 5);
  for (std::size_t size : {65536u, 65537u, 131072u, 131073u, 196608u, 1u << 20}) {
    files["Z" + std::to_string(size) + ".DAT"] = std::string(size, '\0');
    // The zeros fill what the program leaves, so the total is exactly size and the end of the data
    // falls where the window does.
    files["P" + std::to_string(size) + ".DAT"] = program + std::string(size - program.size(), '\0');
  }
  for (const auto& [name, data] : files) tree.File("src/" + name, data);
  ASSERT_EQ(Sh("cd " + (tree / "src") + " && zip -q -9 ../A.ZIP *.DAT"), 0);
  // The archive is known to be good before our own reading of it is judged.
  ASSERT_EQ(Sh("unzip -tq " + (tree / "A.ZIP")), 0);
  std::string error;
  auto members = UnpackAll(ReadBytes(tree / "A.ZIP"), error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(members.size(), files.size());
  // The strings are compared inside EXPECT_TRUE because a failed EXPECT_EQ would print both sides,
  // up to 1 MiB each.
  for (const auto& [name, data] : members) EXPECT_TRUE(data == files[name]) << name;
}

// An archive whose first member is gap bytes of zeros: the bytes before it
// (head), the zeros, and everything after them (rest) held in memory.
class GapBytes : public Bytes {
 public:
  GapBytes(std::string head, std::uint64_t gap, std::string rest)
      : head_(std::move(head)), gap_(gap), rest_(std::move(rest)) {}
  std::uint64_t Size() const override { return head_.size() + gap_ + rest_.size(); }
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override {
    // The position is tested first, so the subtraction cannot wrap below zero, and comparing count
    // with what remains avoids a sum that could overflow. Reading 0 bytes right at the end
    // succeeds.
    if (position > Size() || count > Size() - position) return false;
    char* to = static_cast<char*>(into);
    for (; count > 0; --count, ++position, ++to) {
      if (position < head_.size()) {
        *to = head_[position];
      } else if (position < head_.size() + gap_) {
        // A run of zeros ends with the request or with the gap, whichever comes first. It is at
        // least 1, since the position lies in the gap and count is above 0.
        std::uint64_t zeros = std::min<std::uint64_t>(count, head_.size() + gap_ - position);
        std::memset(to, 0, zeros);
        // The loop's own step moves one byte on, so the run counts for one less here: after 100
        // zeros these lines move by 99 and the loop by 1.
        to += zeros - 1;
        position += zeros - 1;
        count -= zeros - 1;
      } else {
        *to = rest_[position - head_.size() - gap_];
      }
    }
    return true;
  }

 private:
  std::string head_;
  std::uint64_t gap_;
  std::string rest_;
};

// A file written in order that keeps what is written from keep on.
class TailFile : public host::File {
 public:
  explicit TailFile(std::uint64_t keep) : keep_(keep) {}
  // The stamp is left as the caller had it.
  bool StampOf(host::Stamp&) override { return true; }
  // This is the furthest end written so far, dropped bytes included, and not the size of kept.
  std::int64_t Length() override { return static_cast<std::int64_t>(length_); }
  int Read(std::int64_t, void*, unsigned) override { return -1; }
  int Write(std::int64_t position, const void* bytes, unsigned count) override {
    const char* from = static_cast<const char*>(bytes);
    std::uint64_t at = static_cast<std::uint64_t>(position);
    // A write may go back over earlier bytes, and that must not shorten the file.
    length_ = std::max<std::uint64_t>(length_, at + count);
    // A write that ends at or before keep is dropped but reported as done, so gigabytes can pass
    // through without being held.
    if (at + count <= keep_) return static_cast<int>(count);
    // Only the part from keep on is stored. With keep 100, a write of 30 bytes at 90 skips 10 and
    // puts the other 20 at the start of kept.
    std::uint64_t skip = at < keep_ ? keep_ - at : 0;
    std::size_t k = static_cast<std::size_t>(at + skip - keep_);
    // The buffer grows but never shrinks, so a later write over an earlier place changes just its
    // own bytes.
    if (kept.size() < k + count - skip) kept.resize(k + count - skip);
    std::memcpy(kept.data() + k, from + skip, count - skip);
    return static_cast<int>(count);
  }
  bool Flush() override { return true; }
  bool Resize(std::uint32_t) override { return false; }
  bool Close() override { return true; }
  std::string kept;

 private:
  std::uint64_t keep_;
  std::uint64_t length_ = 0;
};

// The lowest byte goes first: 0x04034b50 in 4 bytes becomes 50 4B 03 04, which begins with the
// letters PK.
void Le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A Zip64 archive written from the format's description: BIG.DAT, stored,
// big bytes of zeros, then PLAY.COM; every Zip64 value that may be in a
// Zip64 field is, and the end record's fields are all ones. Renaming
// PLAY.COM must change its name and nothing else, where its offset fits in
// 32 bits and where it does not.
TEST(ZipRecords, RenamingInAZip64ArchiveChangesTheNameAlone) {
  for (std::uint64_t big : {std::uint64_t{5000}, (std::uint64_t{1} << 32) + 100}) {
    SCOPED_TRACE(big);
    std::string head, rest;
    const std::string data = "a small program";
    auto local = [](std::string& out, const std::string& name, std::uint32_t crc,
                    std::uint64_t size) {
      Le(out, 0x04034b50, 4);
      Le(out, 45, 2);
      Le(out, 0, 2);
      Le(out, 0, 2);
      Le(out, 0x6000, 2);
      Le(out, 0x1021, 2);
      Le(out, crc, 4);
      Le(out, 0xFFFFFFFF, 4);
      Le(out, 0xFFFFFFFF, 4);
      Le(out, name.size(), 2);
      Le(out, 20, 2);
      out += name;
      Le(out, 1, 2);
      Le(out, 16, 2);
      Le(out, size, 8);
      Le(out, size, 8);
    };
    auto central = [](std::string& out, const std::string& name, std::uint32_t crc,
                      std::uint64_t size, std::uint64_t offset) {
      Le(out, 0x02014b50, 4);
      Le(out, 0x031E, 2);
      Le(out, 45, 2);
      Le(out, 0, 2);
      Le(out, 0, 2);
      Le(out, 0x6000, 2);
      Le(out, 0x1021, 2);
      Le(out, crc, 4);
      Le(out, 0xFFFFFFFF, 4);
      Le(out, 0xFFFFFFFF, 4);
      Le(out, name.size(), 2);
      Le(out, 28, 2);
      Le(out, 0, 2);
      Le(out, 0, 2);
      Le(out, 0, 2);
      Le(out, 0x20, 4);
      Le(out, 0xFFFFFFFF, 4);
      out += name;
      Le(out, 1, 2);
      Le(out, 24, 2);
      Le(out, size, 8);
      Le(out, size, 8);
      Le(out, offset, 8);
    };
    // The CRC of the zeros, as the format has it.
    std::uint32_t zeroCrc = 0;
    {
      std::string block(1 << 20, '\0');
      uLong crc = crc32(0, nullptr, 0);
      for (std::uint64_t left = big; left > 0;) {
        std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(block.data()), part);
        left -= part;
      }
      zeroCrc = static_cast<std::uint32_t>(crc);
    }
    local(head, "BIG.DAT", zeroCrc, big);
    std::uint64_t playAt = head.size() + big;
    local(rest, "PLAY.COM", Crc32(data), data.size());
    rest += data;
    std::uint64_t centralAt = playAt + rest.size();
    std::string dir;
    central(dir, "BIG.DAT", zeroCrc, big, 0);
    central(dir, "PLAY.COM", Crc32(data), data.size(), playAt);
    rest += dir;
    std::uint64_t zip64At = centralAt + dir.size();
    Le(rest, 0x06064b50, 4);
    Le(rest, 44, 8);
    Le(rest, 0x031E, 2);
    Le(rest, 45, 2);
    Le(rest, 0, 4);
    Le(rest, 0, 4);
    Le(rest, 2, 8);
    Le(rest, 2, 8);
    Le(rest, dir.size(), 8);
    Le(rest, centralAt, 8);
    Le(rest, 0x07064b50, 4);
    Le(rest, 0, 4);
    Le(rest, zip64At, 8);
    Le(rest, 1, 4);
    Le(rest, 0x06054b50, 4);
    Le(rest, 0, 4);
    Le(rest, 0xFFFFFFFF, 4);
    Le(rest, 0xFFFFFFFF, 4);
    Le(rest, 0xFFFFFFFF, 4);
    Le(rest, 0, 2);
    if (big < 1u << 20) {
      TempTree tree;
      tree.File("Z.ZIP", head + std::string(big, '\0') + rest);
      ASSERT_EQ(Sh("unzip -tq " + (tree / "Z.ZIP")), 0);
    }
    GapBytes bytes(head, big, rest);
    host::zip::ArchiveRecords archive;
    ASSERT_TRUE(ReadArchive(bytes, archive)) << DosErrorText();
    ASSERT_EQ(archive.members.size(), 2u);
    MemberChange change;
    change.index = 1;
    change.name = "PLAY.VIR";
    TailFile out(playAt);
    host::zip::ArchiveRecords written;
    ASSERT_TRUE(Rewrite(bytes, archive, change, out, written)) << DosErrorText();
    std::string renamed = rest;
    for (std::size_t at; (at = renamed.find("PLAY.COM")) != std::string::npos;)
      renamed.replace(at, 8, "PLAY.VIR");
    EXPECT_TRUE(out.kept == renamed);
    GapBytes now(head, big, out.kept);
    host::zip::ArchiveRecords reread;
    ASSERT_TRUE(ReadArchive(now, reread)) << DosErrorText();
    EXPECT_EQ(reread.members[1].name, "PLAY.VIR");
    EXPECT_EQ(reread.members[1].local, playAt);
  }
}

TEST(ZipRecords, EncryptedAndUnknownMethodsAreNamed) {
  MemberRecord m;
  m.flags = FlagEncrypted;
  EXPECT_EQ(CannotUnpack(m), "is encrypted");
  m.flags = 0;
  m.method = 98;
  EXPECT_EQ(CannotUnpack(m), "uses compression method 98, which klaricom cannot read");
  m.method = 7;
  EXPECT_EQ(CannotUnpack(m), "uses compression method 7, which klaricom cannot read");
}

// Records that cannot all be true, each with what is said of it.
TEST(ZipRecords, HostileRecordsAreRefusedWithTheirReason) {
  ZipMember a, b;
  a.name = "A.COM";
  a.data = ProgramBytes(3000, 1);
  b.name = "B.COM";
  b.data = ProgramBytes(2000, 2);
  b.method = 8;
  ZipLayout layout;
  const std::string good = MakeZip({a, b}, "", &layout);
  // The archive is taken by value, so good stays whole for the next case, and calls can be nested
  // to change two places in one copy.
  auto at = [&](std::string s, std::size_t offset, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) s[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return s;
  };
  // Where a case alters the central and the local record alike, the two still agree, and the check
  // it is meant for has to catch it.
  struct Case {
    const char* title;
    std::string archive;
    const char* said;  // part of the error, "" for none
  } cases[] = {
      {"whole", good, ""},
      {"central name differs from local",
       [&] {
         std::string s = good;
         // The name in a central entry follows 46 fixed bytes, so this turns B.COM into X.COM
         // there while the local header keeps B.COM.
         s[layout.central[1] + 46] = 'X';
         return s;
       }(),
       "disagrees"},
      {"central method differs", at(good, layout.central[1] + 10, 0, 2), "disagrees"},
      {"central CRC differs", at(good, layout.central[0] + 16, 1234, 4), "disagrees"},
      {"offset off the file", at(good, layout.central[1] + 42, 0x7FFFFFF0, 4), "not where"},
      {"both at one place", at(good, layout.central[1] + 42, 0, 4), "disagrees"},
      {"size past the central directory",
       at(at(good, layout.central[0] + 20, 0x100000, 4), layout.local[0] + 18, 0x100000, 4),
       "runs past"},
      {"end record counts too many",
       at(at(good, layout.end + 8, 60000, 2), layout.end + 10, 60000, 2), "counts more"},
      {"central directory off the file", at(good, layout.end + 16, 0x7FFFFFF0, 4), "not where"},
      {"spans disks", at(good, layout.end + 4, 1, 2), "spans several disks"},
      {"cut short", good.substr(0, layout.central[1]), "end record is missing"},
  };
  for (const Case& c : cases) {
    std::string error;
    UnpackAll(c.archive, error);
    // An empty text is found in any string, so the undamaged archive needs its own test that there
    // was no error at all.
    if (*c.said == 0) {
      EXPECT_EQ(error, "") << c.title;
    } else {
      EXPECT_NE(error.find(c.said), std::string::npos) << c.title << ": " << error;
    }
  }
}

TEST(ZipRecords, OverlappingMembersAreRefused) {
  // Two central entries for one local record: both read it as theirs.
  ZipMember a;
  a.name = "A.COM";
  a.data = ProgramBytes(3000, 1);
  ZipLayout layout;
  std::string one = MakeZip({a}, "", &layout);
  std::string central = one.substr(layout.central[0], layout.end - layout.central[0]);
  // The second copy of the entry goes between the directory and the end record, so the directory
  // still starts where the end record says.
  std::string twice = one.substr(0, layout.end) + central + one.substr(layout.end);
  std::size_t end = layout.end + central.size();
  // The end record has to match the doubled directory: both counts at 8 and 10 become 2, and the
  // size at 12 doubles. Otherwise the archive could be refused for those and not for the overlap.
  twice[end + 8] = twice[end + 10] = 2;
  twice[end + 12] = static_cast<char>(central.size() * 2);
  twice[end + 13] = static_cast<char>((central.size() * 2) >> 8);
  std::string error;
  UnpackAll(twice, error);
  EXPECT_NE(error.find("overlap"), std::string::npos) << error;
}

TEST(ZipRecords, ABombStopsAtItsDeclaredSizeAndAtTheBudget) {
  ZipMember bomb;
  bomb.name = "BOMB.COM";
  bomb.data = std::string(64u << 20, '\0');
  bomb.method = 8;
  ZipLayout layout;
  std::string honest = MakeZip({bomb}, "", &layout);
  StringBytes bytes(honest);
  host::zip::ArchiveRecords zip;
  ASSERT_TRUE(ReadArchive(bytes, zip));
  std::uint64_t budget = 1u << 20, given = 0;
  EXPECT_FALSE(Unpack(bytes, zip.members[0], budget, [&](const char*, std::size_t n) {
    given += n;
    return true;
  }));
  EXPECT_NE(std::string(DosErrorText()).find("--unpack-limit"), std::string::npos);
  EXPECT_LE(given, 1u << 20);
  // A size that lies: never more than it says is given.
  std::string lying = honest;
  for (std::size_t at : {layout.local[0] + 22, layout.central[0] + 24}) {
    lying[at] = 0x10;
    lying[at + 1] = lying[at + 2] = lying[at + 3] = 0;
  }
  std::string error;
  given = 0;
  StringBytes lies(lying);
  ASSERT_TRUE(ReadArchive(lies, zip));
  budget = 1u << 30;
  EXPECT_FALSE(Unpack(lies, zip.members[0], budget, [&](const char*, std::size_t n) {
    given += n;
    return true;
  }));
  EXPECT_NE(std::string(DosErrorText()).find("more than its declared size"), std::string::npos);
  EXPECT_LE(given, 16u);
}

// A deflated member that fits in memory is inflated whole, a larger one as a
// stream: damaged alike, both are refused with the same words. unzip refuses
// each damaged data too; a declared size that is not the data's it lets
// pass, where klaricom holds a member to its size. Each damage is made from
// the format's description of the headers (sizes and CRC-32 in the local
// header at 14, 18 and 22, in the central one at 16, 20 and 24).
TEST(ZipMethods, DamagedDeflatedMembersAreRefusedAlikeWholeAndStreamed) {
  if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unzip";
  auto put32 = [](std::string& zip, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) zip[at + k] = static_cast<char>(value >> (8 * k));
  };
  auto get32 = [](const std::string& zip, std::size_t at) {
    std::uint32_t value = 0;
    for (int k = 3; k >= 0; --k) value = value << 8 | static_cast<unsigned char>(zip[at + k]);
    return value;
  };
  const std::string damaged = "the archive is damaged: a member ";
  struct Case {
    const char* title;
    // Changes the archive; at is the local header's offset, central the central one's.
    std::function<void(std::string& zip, std::size_t at, std::size_t central)> damage;
    std::uint64_t budgetShort;  // the budget this many bytes short of the size, or 0
    bool unzipRefuses;
    std::string said;  // empty where the member unpacks
  } cases[] = {
      {"sound", [](std::string&, std::size_t, std::size_t) {}, 0, false, ""},
      {"its data cut to half",
       [&](std::string& zip, std::size_t at, std::size_t central) {
         put32(zip, at + 18, get32(zip, at + 18) / 2);
         put32(zip, central + 20, get32(zip, central + 20) / 2);
       },
       0, true, damaged + "ends before its deflated data does"},
      {"a first block of the reserved type",
       [&](std::string& zip, std::size_t at, std::size_t) {
         std::size_t data =
             at + 30 + (get32(zip, at + 26) & 0xFFFF) + (get32(zip, at + 28) & 0xFFFF);
         zip[data] = 0x07;  // the last block, of type 3
       },
       0, true, damaged + "holds deflated data that is not valid"},
      {"a size one byte short",
       [&](std::string& zip, std::size_t at, std::size_t central) {
         put32(zip, at + 22, get32(zip, at + 22) - 1);
         put32(zip, central + 24, get32(zip, central + 24) - 1);
       },
       0, false, damaged + "unpacks to more than its declared size"},
      {"a size one byte long",
       [&](std::string& zip, std::size_t at, std::size_t central) {
         put32(zip, at + 22, get32(zip, at + 22) + 1);
         put32(zip, central + 24, get32(zip, central + 24) + 1);
       },
       0, false, damaged + "unpacks to less than its declared size"},
      {"a CRC-32 that is not its data's",
       [&](std::string& zip, std::size_t at, std::size_t central) {
         put32(zip, at + 14, get32(zip, at + 14) ^ 1);
         put32(zip, central + 16, get32(zip, central + 16) ^ 1);
       },
       0, true, damaged + "fails its CRC check"},
      {"a budget one byte short", [](std::string&, std::size_t, std::size_t) {}, 1, false,
       "the archive unpacks to more than the limit for one archive (--unpack-limit)"},
  };
  TempTree tree;
  // Half random, half runs, as programs pack: the small one well within what
  // is held whole, the large one past it.
  for (std::size_t size : {std::size_t{6000}, std::size_t{(1u << 20) + 4096}}) {
    std::string data = ProgramBytes(size / 2, 3) + std::string(size - size / 2, 'x');
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.title) + ", " + std::to_string(size) + " bytes");
      ZipMember m;
      m.name = "A.COM";
      m.data = data;
      m.method = 8;
      ZipLayout layout;
      std::string zip = MakeZip({m}, "", &layout);
      c.damage(zip, layout.local[0], layout.central[0]);
      tree.File("A.ZIP", zip);
      EXPECT_EQ(Sh("unzip -tqq " + (tree / "A.ZIP") + " >/dev/null 2>&1") != 0, c.unzipRefuses);
      StringBytes bytes(zip);
      host::zip::ArchiveRecords read;
      ASSERT_TRUE(ReadArchive(bytes, read)) << DosErrorText();
      std::uint64_t budget = c.budgetShort != 0 ? size - c.budgetShort : 1u << 30;
      std::string out;
      bool unpacked = Unpack(bytes, read.members[0], budget, [&](const char* p, std::size_t n) {
        out.append(p, n);
        return true;
      });
      if (c.said.empty()) {
        EXPECT_TRUE(unpacked) << DosErrorText();
        EXPECT_TRUE(out == data);
      } else {
        EXPECT_FALSE(unpacked);
        EXPECT_EQ(DosErrorText(), c.said);
        EXPECT_LE(out.size(), size);
      }
    }
  }
}

// Bits as deflate stores them: a field's lowest bit first, a Huffman code's
// highest bit first.
class DeflateBits {
 public:
  DeflateBits& Field(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
    return *this;
  }
  DeflateBits& Code(std::uint32_t code, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((code >> i) & 1);
    return *this;
  }
  std::string Bytes() const { return bytes_; }

 private:
  void Bit(std::uint32_t bit) {
    if (used_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<char>(bytes_.back() | (bit << (used_ % 8)));
    ++used_;
  }
  std::string bytes_;
  int used_ = 0;
};

// Streams that ask for more memory than a member is given, or that reach
// back before their own start, are refused before they are unpacked: each
// written here from its format's description, with the member's declared
// size set as the case says.
TEST(ZipMethods, StreamsPastTheirBoundsAreRefusedWithTheirReason) {
  // Fixed codes (block type 1): the length symbols 256 to 279 are the 7-bit
  // codes 0 to 23, the literals 0 to 143 the 8-bit codes 0x30 to 0xBF, and
  // each distance a 5-bit code.
  std::string matchFirst = DeflateBits()
                               .Field(1, 1)
                               .Field(1, 2)
                               .Code(257 - 256, 7)  // a length of 3
                               .Code(0, 5)          // at a distance of 1
                               .Code(0, 7)          // the block's end
                               .Bytes();
  std::string pastOneByte = DeflateBits()
                                .Field(1, 1)
                                .Field(1, 2)
                                .Code(0x30 + 'a', 8)
                                .Code(257 - 256, 7)
                                .Code(1, 5)  // a distance of 2
                                .Code(0, 7)
                                .Bytes();
  // An LZMA member: the LZMA SDK's version, the length of the properties (5),
  // and the properties (lc 3, lp 0, pb 2; a dictionary of 128 MiB).
  std::string lzma("\x10\x02\x05\x00\x5D\x00\x00\x00\x08", 9);
  lzma += std::string(16, '\0');
  // A Zstandard frame whose window (2^(10 + 17) bytes) its header gives, and
  // one raw block of "abc" that is its last.
  std::string zstd(
      "\x28\xB5\x2F\xFD\x00\x88\x19\x00\x00"
      "abc",
      12);
  struct Case {
    const char* title;
    int method;
    std::string packed;
    std::string data;
    std::uint32_t declared;  // the size the headers give, or 0 for data's
    const char* said;
  } cases[] = {
      {"Deflate64, a match at the start", 9, matchFirst, "aaa", 0,
       "data reaches back before its start"},
      {"Deflate64, a match two back after one byte", 9, pastOneByte, "aaaa", 0,
       "data reaches back before its start"},
      {"LZMA with a dictionary of 128 MiB for 128 MiB", 14, lzma, "abc", 128u << 20,
       "needs more memory to unpack than klaricom gives one member (64 MiB)"},
      {"Zstandard with a window of 128 MiB", 93, zstd, "abc", 0,
       "needs more memory to unpack than klaricom gives one member (64 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ZipMember m;
    m.name = "A.COM";
    m.data = c.data;
    m.method = c.method;
    m.packed = c.packed;
    ZipLayout layout;
    std::string archive = MakeZip({m}, "", &layout);
    if (c.declared != 0) {
      for (std::size_t at : {layout.local[0] + 22, layout.central[0] + 24})
        for (int k = 0; k < 4; ++k) archive[at + k] = static_cast<char>(c.declared >> (8 * k));
    }
    std::string error;
    UnpackAll(archive, error);
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
}

}  // namespace

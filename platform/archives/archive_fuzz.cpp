// Fuzzes the kinds that live in a file of a drive: the ZIP records, each
// method's unpacking, the rewrite of a remedy, and the CD image reader. An
// input is an archive; a first byte of 0xFF makes the rest the packed data of
// one member instead, unpacked by each of the old methods in turn (its second
// byte picks the flags and factor); a first byte of 0xFE makes the rest
// patches (two bytes of place, one of value) to a CD image that genisoimage
// made once (an infected file in it), from its volume descriptors on; a first byte of 0xFD makes
// the rest a disk image (partition tables, VHD), walked as a file of the drive and again as the
// member of an archive; a first byte of 0xFC makes the rest a set of
// volumes (a count, each volume's length in four bytes, then the volumes'
// bytes one after the other), read as ARJ and ZIP read a set's volumes
// joined (and RAR too, and each volume as a cabinet of a set, whose sets
// hold each cabinet once): every member that unpacks gives exactly the size it declares,
// and each stored one lies within the bytes; the first that may be written
// anew is healed, and the set with that one volume written anew reads back
// with it healed.
//
// An archive is read and every member unpacked in memory, then put on a
// drive and healed by a whole run, and again quarantined by another, each
// with --backup. After every run: the run left nothing beside the archive;
// an archive that changed still reads as one, and by the test's own reading
// of the format (below) holds the same members in the same order, every one
// that needed no remedy byte for byte as it was, a quarantined one renamed
// and nothing more, and a healed one exactly healed (inflated by zlib itself,
// its size and CRC checked here); a CD image never changes and a disk image
// keeps its size, its partition tables and every byte but those of the
// files remedied, as the FAT says (testing/fat_oracle.h); and every backup
// is an infected file.
// Every input is read as an ARJ, an ARC and an LZH archive too, every member
// unpacked, and the first that unpacks healed and again renamed in memory:
// a rewrite of an archive that read is written, reads back, and unpacks to
// what it was given.
// An archive that begins with its format's mark, in which libarchive itself
// finds a COM member that reads, is either shown down to that member by the
// run or named by one of its lines.
// Any other outcome aborts.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "platform/archives/arc/arc_format.h"
#include "platform/archives/arj/arj_format.h"
#include "platform/archives/libarchive/cpio_headers.h"
#include "platform/archives/libarchive/libarchive_format.h"
#include "platform/archives/libarchive/seven_zip_coders.h"
#include "platform/archives/lzh/lzh_format.h"
#include "platform/archives/tar/tar_format.h"
#include "platform/archives/zip/pkzip1.h"
#include "platform/archives/zip/zip_archive.h"
#include "platform/archives/zip/zip_format.h"
#include "platform/archives/zoo/zoo_format.h"
#include "platform/containers/cabinet_sets.h"
#include "platform/drive/drive.h"
#include "testing/archive_bytes.h"
#include "testing/fat_oracle.h"
#include "testing/fuzz_scratch.h"
#include "testing/sample.h"

namespace {

using testing_support::MemoryFile;
using testing_support::ViewBytes;
using testing_support::ViewPacked;

std::string Scratch;

void OldMethods(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  std::uint8_t choice = data[1];
  std::uint64_t length = 1 + (static_cast<std::uint64_t>(choice) << 6);
  auto put = [](const char*, std::size_t) { return true; };
  std::string why;
  ViewPacked shrunk(data + 2, size - 2);
  host::zip::Unshrink(shrunk, length, put, why);
  ViewPacked reduced(data + 2, size - 2);
  host::zip::Unreduce(reduced, length, 1 + (choice & 3), put, why);
  ViewPacked imploded(data + 2, size - 2);
  host::zip::Explode(imploded, length, static_cast<std::uint16_t>(choice & 6), put, why);
}

// The CD image that patches apply to, made once.
std::string CdTemplate;

void MakeCdTemplate() {
  std::string source = Scratch + "/cd";
  std::string image = Scratch + "/template.iso";
  std::string program(3000, 'p');
  std::string infected = testing_support::InfectedCopy(testing_support::ProgramBytes(1300, 1701));
  ::mkdir(source.c_str(), 0755);
  ::mkdir((source + "/GAMES").c_str(), 0755);
  ::mkdir((source + "/GAMES/DEEP").c_str(), 0755);
  testing_support::WriteFuzzFile(source + "/GAMES/PLAY.COM", infected.data(), infected.size());
  testing_support::WriteFuzzFile(source + "/GAMES/DEEP/MORE.COM", program.data(), program.size());
  if (std::system(("genisoimage -quiet -o " + image + " " + source + " 2>/dev/null").c_str()) != 0)
    return;
  FILE* file = std::fopen(image.c_str(), "rb");
  if (file == nullptr) return;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    CdTemplate.append(buffer, got);
  std::fclose(file);
}

// The test's own reading of an archive, from the format's description alone,
// to judge a rewrite by: the end record (Zip64's too, and an offset shift
// where bytes lie before the archive), every central header and the local
// header it points to.
struct Entry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed = 0, size = 0;
  std::uint64_t local = 0, data = 0;  // the local header, and the data after it
};

std::uint64_t Le(const std::string& b, std::uint64_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(b[at + i]);
  return value;
}

bool Has(const std::string& b, std::uint64_t at, std::uint64_t length) {
  return at <= b.size() && length <= b.size() - at;
}

bool ReadZip(const std::string& b, std::vector<Entry>& entries) {
  entries.clear();
  if (b.size() < 22) return false;
  std::uint64_t end = std::string::npos;
  for (std::uint64_t at = b.size() - 22 + 1; at-- > 0 && b.size() - at <= 22 + 65535 + 64;) {
    if (Le(b, at, 4) == 0x06054b50 && at + 22 + Le(b, at + 20, 2) <= b.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return false;
  std::uint64_t count = Le(b, end + 10, 2), cdSize = Le(b, end + 12, 4), cdAt = Le(b, end + 16, 4);
  std::uint64_t cdEnd = end;
  if ((count == 0xFFFF || cdSize == 0xFFFFFFFF || cdAt == 0xFFFFFFFF) && end >= 20 &&
      Le(b, end - 20, 4) == 0x07064b50) {
    std::uint64_t record = Le(b, end - 12, 8);
    if (!Has(b, record, 56) || Le(b, record, 4) != 0x06064b50) return false;
    count = Le(b, record + 32, 8);
    cdSize = Le(b, record + 40, 8);
    cdAt = Le(b, record + 48, 8);
    cdEnd = record;
  }
  if (cdSize > cdEnd || cdAt > cdEnd - cdSize || count > cdSize / 46) return false;
  std::uint64_t shift = cdEnd - cdSize - cdAt;
  std::uint64_t at = cdAt + shift;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!Has(b, at, 46) || Le(b, at, 4) != 0x02014b50) return false;
    Entry e;
    e.method = static_cast<std::uint16_t>(Le(b, at + 10, 2));
    e.crc = static_cast<std::uint32_t>(Le(b, at + 16, 4));
    e.packed = Le(b, at + 20, 4);
    e.size = Le(b, at + 24, 4);
    e.local = Le(b, at + 42, 4);
    std::uint64_t nameLength = Le(b, at + 28, 2), extraLength = Le(b, at + 30, 2);
    std::uint64_t commentLength = Le(b, at + 32, 2);
    if (!Has(b, at + 46, nameLength + extraLength + commentLength)) return false;
    e.name = b.substr(at + 46, nameLength);
    for (std::uint64_t x = at + 46 + nameLength; x + 4 <= at + 46 + nameLength + extraLength;) {
      std::uint64_t id = Le(b, x, 2), length = Le(b, x + 2, 2);
      if (x + 4 + length > at + 46 + nameLength + extraLength) break;
      if (id == 1) {  // Zip64: the 64-bit values of the fields that overflowed, in order
        std::uint64_t y = x + 4, stop = x + 4 + length;
        for (std::uint64_t* field : {&e.size, &e.packed, &e.local}) {
          if (*field != 0xFFFFFFFF) continue;
          if (y + 8 > stop) return false;
          *field = Le(b, y, 8);
          y += 8;
        }
      }
      x += 4 + length;
    }
    e.local += shift;
    if (!Has(b, e.local, 30) || Le(b, e.local, 4) != 0x04034b50) return false;
    e.data = e.local + 30 + Le(b, e.local + 26, 2) + Le(b, e.local + 28, 2);
    if (!Has(b, e.data, e.packed)) return false;
    entries.push_back(e);
    at += 46 + nameLength + extraLength + commentLength;
  }
  return true;
}

std::uint32_t Crc(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// A member's bytes, stored or deflated (zlib itself inflates), checked
// against its declared size and CRC; false for any other method, or if the
// bytes are not what the headers say.
bool Contents(const std::string& archive, const Entry& e, std::string& out) {
  std::string packed = archive.substr(e.data, e.packed);
  if (e.size > (64u << 20)) return false;
  if (e.method == 0) {
    out = packed;
  } else if (e.method == 8) {
    out.assign(e.size + 1, '\0');
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) std::abort();
    z.next_in = reinterpret_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    if (status != Z_STREAM_END) return false;
  } else {
    return false;
  }
  return out.size() == e.size && Crc(out) == e.crc;
}

bool Infected(const std::string& file) {
  return file.size() > 1701 && file.compare(file.size() - 1674, 7, "141$FLu") == 0;
}

bool HealOf(const std::string& before, const std::string& after) {
  std::size_t length = before.size() - 1701 < 3 ? 3 : before.size() - 1701;
  return after.size() == length &&
         after.compare(0, 3, testing_support::StoredFirstThree(before)) == 0 &&
         (length == 3 || after.compare(3, length - 3, before, 3, length - 3) == 0);
}

bool EndsWithFolded(const std::string& name, const char* tail) {
  std::size_t n = std::strlen(tail);
  if (name.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[name.size() - n + i])) != tail[i])
      return false;
  }
  return true;
}

[[noreturn]] void Broken(const std::string& what, const std::string& name) {
  std::fprintf(stderr, "archive_fuzz: %s: '%s'\n", what.c_str(), name.c_str());
  std::abort();
}

// A rewrite, judged by the test's own reading: the same members in the same
// order; every member whose data did not change keeps its local header; a
// quarantine renames a COM member to VIR and changes no data; a heal changes
// only an infected member's data, to exactly its healed form, stored or
// deflated with the right size and CRC; an archive inside obeys the same
// rules, and an image inside keeps its size.
void CheckRewrite(const std::string& before, const std::string& after, bool quarantine, int depth) {
  std::vector<Entry> old, now;
  if (!ReadZip(before, old)) return;  // not ours to judge: the program's reader decided
  if (!ReadZip(after, now)) Broken("the rewritten archive does not read", "");
  if (old.size() != now.size()) Broken("the rewrite changed the number of members", "");
  for (std::size_t i = 0; i < old.size(); ++i) {
    const Entry& o = old[i];
    const Entry& n = now[i];
    if (o.name != n.name) {
      if (!quarantine || !EndsWithFolded(n.name, ".VIR")) Broken("a member's name changed", o.name);
    }
    std::string oldData = before.substr(o.data, o.packed), newData = after.substr(n.data, n.packed);
    if (oldData == newData && o.method == n.method && o.crc == n.crc && o.size == n.size) {
      if (o.name == n.name &&
          before.compare(o.local, o.data - o.local, after, n.local, n.data - n.local) != 0)
        Broken("an unchanged member's local header changed", o.name);
      continue;
    }
    if (o.name != n.name) Broken("a quarantined member's data changed", o.name);
    std::string was, is;
    if (!Contents(after, n, is)) Broken("a rewritten member fails its size or CRC", n.name);
    if (!Contents(before, o, was)) continue;  // an old method: only the new bytes can be judged
    if (Infected(was)) {
      if (quarantine || !HealOf(was, is)) Broken("a member is not its healed form", o.name);
      continue;
    }
    // What the program takes for an archive or an image, it takes by the
    // name first: so does the judge.
    bool archive = EndsWithFolded(o.name, ".ZIP") || EndsWithFolded(o.name, ".EXE");
    bool image = false;
    for (const char* kind : {".IMG", ".IMA", ".VFD", ".FLP", ".DSK", ".HDD", ".VHD", ".ISO"})
      image = image || EndsWithFolded(o.name, kind);
    std::vector<Entry> inner;
    if (archive && depth < 6 && ReadZip(was, inner)) {
      CheckRewrite(was, is, quarantine, depth + 1);
    } else if (image ? was.size() != is.size() || EndsWithFolded(o.name, ".ISO") : !archive) {
      Broken("a member changed that holds nothing to remedy, or an image changed its size", o.name);
    } else if (image) {
      std::string problem = testing_support::fat_oracle::CheckRawDisk(was, is);
      if (!problem.empty()) Broken("an image member: " + problem, o.name);
    }
  }
}

// A stored archive of one member, written here from the format's records.
std::string ZipHolding(const std::string& name, const std::string& data) {
  auto put16 = [](std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  };
  std::uint32_t crc = Crc(data);
  std::string common;
  put16(common, 10);
  put16(common, 0);
  put16(common, 0);
  put16(common, 0);
  put16(common, 0x21);
  put32(common, crc);
  put32(common, static_cast<std::uint32_t>(data.size()));
  put32(common, static_cast<std::uint32_t>(data.size()));
  put16(common, static_cast<unsigned>(name.size()));
  put16(common, 0);
  std::string out;
  put32(out, 0x04034b50);
  out += common + name + data;
  std::string central;
  put32(central, 0x02014b50);
  put16(central, 20);
  central += common;
  put16(central, 0);
  put16(central, 0);
  put16(central, 0);
  put32(central, 0);
  put32(central, 0);
  central += name;
  std::uint32_t at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, at);
  put16(out, 0);
  return out;
}

// Every file below the backup directory is an infected file: the original
// of a remedy, copied whole before it.
void CheckBackups(const std::string& backups) {
  ::nftw(
      backups.c_str(),
      [](const char* path, const struct stat*, int kind, struct FTW*) {
        if (kind == FTW_F) {
          std::string bytes;
          if (!testing_support::ReadFuzzFile(path, bytes) || !Infected(bytes))
            Broken("a backup is not an infected file", path);
        } else if (kind != FTW_D && kind != FTW_DP) {
          Broken("a backup directory holds something odd", path);
        }
        return 0;
      },
      16, FTW_PHYS);
  testing_support::RemoveFuzzTree(backups);
}

// An input that begins with the signature of a format libarchive reads, and
// in which libarchive itself (not our reader of it) finds a member named
// *.COM whose data reads whole: that member's name, else empty. What it
// reads is capped, to keep the target's rate.
std::string ComMemberBehindSignature(const std::string& input) {
  auto starts = [&](std::size_t at, const char* mark, std::size_t length) {
    return input.size() >= at + length && input.compare(at, length, mark, length) == 0;
  };
  // ZIP members are judged by the ZIP checks above: libarchive, asked here
  // without the caps the run keeps, would set aside a ZIP member's LZMA
  // dictionary as large as its header says.
  bool marked = starts(0, "7z\xBC\xAF\x27\x1C", 6) || starts(0, "Rar!\x1A\x07", 6) ||
                starts(0, "MSCF", 4) || starts(0, "07070", 5) || starts(0, "\xC7\x71", 2) ||
                starts(257, "ustar", 5) || starts(2, "-lh", 3) || starts(0, "\x1F\x8B", 2) ||
                starts(0, "BZh", 3) || starts(0, "\xFD\x37zXZ", 5);
  if (!marked) return "";
  // libarchive sets aside room for a cpio name, or a 7z header's coders, as
  // large as the archive says; the run refuses such an archive with a line
  // before libarchive reads it, so it is not asked here either.
  {
    ViewBytes bytes(input.data(), input.size());
    if ((starts(0, "07070", 5) && !host::archives::CpioHeadersWithinBound(bytes)) ||
        (starts(0, "7z\xBC\xAF\x27\x1C", 6) && !host::archives::SevenZipCodersWithinBound(bytes)))
      return "";
  }
  archive* reader = archive_read_new();
  archive_read_support_filter_all(reader);
  archive_read_support_format_all(reader);
  std::string found;
  if (archive_read_open_memory(reader, input.data(), input.size()) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    for (int headers = 0; headers < 16 && archive_read_next_header(reader, &entry) == ARCHIVE_OK;
         ++headers) {
      const char* name = archive_entry_pathname(entry);
      if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG ||
          !EndsWithFolded(name, ".COM") || archive_entry_size(entry) > (64 << 10))
        continue;
      char buffer[65536];
      la_ssize_t got = 0;
      std::int64_t total = 0;
      while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0) total += got;
      if (got == 0 && total == archive_entry_size(entry)) {
        found = name;
        // A ZIP's end record found behind another format's start: the
        // run, given the name A.ZIP, reads the ZIP, as a program with an
        // archive behind it is read, and the ZIP's checks judge it.
        ViewBytes bytes(input.data(), input.size());
        host::zip::ArchiveRecords records;
        bool zip = (archive_format(reader) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
        if (host::zip::ReadArchive(bytes, records)) {
          if (!zip) found.clear();
          // A ZIP member that only a local header names, and not the
          // central directory that unzip reads, is not in the archive as
          // unzip extracts it.
          bool listed = false;
          for (const host::zip::MemberRecord& record : records.members)
            listed = listed || record.name == found;
          if (zip && !listed) found.clear();
        }
        break;
      }
    }
  }
  archive_read_free(reader);
  std::size_t cut = found.find_last_of("/\\");
  return cut == std::string::npos ? found : found.substr(cut + 1);
}

// The run's standard output shows the member by its name, or gives a line
// that names the archive: a problem with it, or its own line.
bool ShowsOrNames(const std::string& output, const std::string& member) {
  std::string folded;
  for (char c : member) folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t at = 0, end; at < output.size(); at = end + 1) {
    end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    std::string upper;
    for (char c : line) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find(folded) != std::string::npos) return true;
    if (line.find("A.ZIP") != std::string::npos && line.find("D:\\A.ZIP") != 0) return true;
  }
  return false;
}

void RunOver(const std::string& archive, bool quarantine, const char* name = "A.ZIP") {
  std::string drive = Scratch + "/drive";
  ::mkdir(drive.c_str(), 0755);
  std::string path = drive + "/" + name;
  testing_support::WriteFuzzFile(path, archive.data(), archive.size());
  std::string map = "D=" + drive;
  std::string limit = "64";
  std::string backups = Scratch + "/backups";
  // One thread for most runs: workers reading ahead make each run start
  // and stop threads, at several times the cost of the run itself. A heal
  // of one archive in four (by its length) has a worker that reads the
  // archive ahead of the walk, which must then take it as the walk would.
  bool ahead = !quarantine && archive.size() % 4 == 0;
  char* words[] = {const_cast<char*>("klaricom"),
                   const_cast<char*>("--jobs"),
                   const_cast<char*>(ahead ? "2" : "1"),
                   const_cast<char*>("--unpack-limit"),
                   limit.data(),
                   const_cast<char*>("--backup"),
                   backups.data(),
                   const_cast<char*>("--drive"),
                   map.data(),
                   const_cast<char*>(quarantine ? "/Q" : "/H"),
                   const_cast<char*>("D:"),
                   nullptr};
  // An archive in which libarchive finds a COM member: the first run shows
  // the member or names the archive with a line.
  std::string member =
      !quarantine && std::string(name) == "A.ZIP" ? ComMemberBehindSignature(archive) : "";
  if (member.empty()) {
    RunKlaricom(11, words);
  } else {
    std::string shown = Scratch + "/shown";
    std::fflush(stdout);
    int saved = ::dup(1);
    int into = ::open(shown.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || into < 0 || ::dup2(into, 1) < 0) std::abort();
    ::close(into);
    RunKlaricom(11, words);
    std::fflush(stdout);
    if (::dup2(saved, 1) < 0) std::abort();
    ::close(saved);
    std::string output;
    if (!testing_support::ReadFuzzFile(shown, output)) std::abort();
    ::unlink(shown.c_str());
    if (!ShowsOrNames(output, member))
      Broken("the run neither shows a COM member nor names the archive", member);
  }
  CheckBackups(backups);
  // Nothing beside the archive: a rewrite that failed left no new file.
  DIR* dir = ::opendir(drive.c_str());
  if (dir == nullptr) std::abort();
  while (const dirent* entry = ::readdir(dir)) {
    std::string there = entry->d_name;
    if (there != "." && there != ".." && there != name) std::abort();
  }
  ::closedir(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) std::abort();
  std::string after(static_cast<std::size_t>(st.st_size), '\0');
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr || std::fread(after.data(), 1, after.size(), file) != after.size())
    std::abort();
  std::fclose(file);
  // A CD is never written, and a disk image never grows.
  if (std::string(name) == "CD.ISO" && after != archive) std::abort();
  if (std::string(name) == "DISK.IMG") {
    if (after.size() != archive.size()) std::abort();
    // Only a remedied file's bytes changed, and every other file reads
    // as it did.
    std::string problem = testing_support::fat_oracle::CheckRawDisk(archive, after);
    if (!problem.empty()) Broken("the disk image: " + problem, name);
    ::unlink(path.c_str());
    return;
  }
  if (after != archive) {
    // An input that is no ZIP may be another format that its contents
    // show, whatever its name, healed as that format: the ZIP's checks are
    // for a ZIP alone.
    ViewBytes before(archive.data(), archive.size());
    host::zip::ArchiveRecords read;
    if (host::zip::ReadArchive(before, read)) {
      ViewBytes bytes(after.data(), after.size());
      host::zip::ArchiveRecords reread;
      if (!host::zip::ReadArchive(bytes, reread)) std::abort();
      CheckRewrite(archive, after, quarantine, 0);
    }
  }
  ::unlink(path.c_str());
}

// An archive of the old archivers' formats (ARJ, ARC, LZH, ZOO): read, every member
// unpacked, and the first that unpacks healed and, again, renamed. A rewrite
// of an archive that read must be written and must read back.
void OldFormat(const host::archives::Format& format, const std::uint8_t* data, std::size_t size) {
  ViewBytes bytes(data, size);
  format.Recognise(bytes, "FUZZ.EXE");
  auto archive = format.Make();
  if (!archive->Read(bytes)) return;
  std::uint64_t budget = 64u << 20;
  std::size_t first = archive->Members().size();
  for (std::size_t i = 0; i < archive->Members().size(); ++i) {
    bool unpacked =
        archive->Unpack(bytes, i, budget, [](const char*, std::size_t) { return true; });
    // A member of no name is never shown, so never healed or renamed.
    const std::string& name = archive->Members()[i].name;
    bool shown = name.find_first_not_of("/\\.") != std::string::npos;
    if (unpacked && shown && !archive->Members()[i].directory && first == archive->Members().size())
      first = i;
  }
  if (first == archive->Members().size() || !archive->CannotRewrite().empty()) return;
  for (bool rename : {false, true}) {
    auto fresh = format.Make();
    if (!fresh->Read(bytes)) std::abort();
    host::archives::Change change;
    change.index = first;
    if (rename) {
      // Within its directory, as the archive kind renames a member.
      const std::string& was = fresh->Members()[first].name;
      std::size_t cut = was.find_last_of("/\\");
      change.name = (cut == std::string::npos ? std::string() : was.substr(0, cut + 1)) + "X.VIR";
    } else {
      change.contents = [](const host::archives::Put& put) { return put("healed", 6); };
    }
    MemoryFile out;
    if (!fresh->Rewrite(bytes, change, out)) {
      if (DosError() == ErrorCannotRead) continue;  // a name too long for the format
      std::abort();
    }
    ViewBytes now(out.bytes.data(), out.bytes.size());
    if (!fresh->CheckRewrite(bytes, now, change)) std::abort();
    if (!rename) {
      std::string healed;
      std::uint64_t left = 6;
      if (!fresh->Unpack(now, first, left,
                         [&](const char* p, std::size_t n) {
                           healed.append(p, n);
                           return true;
                         }) ||
          healed != "healed")
        std::abort();
    }
  }
}

// Each byte that a visit to an archive unpacks counts once against its
// budget: every member unpacked in the archive's order takes no more than
// the bytes they gave, and a second round over them all (which starts a
// solid stream again) gives each the same bytes and takes nothing more.
void CountedOnce(const host::archives::Format& format, const std::uint8_t* data, std::size_t size) {
  ViewBytes bytes(data, size);
  format.Recognise(bytes, "FUZZ.EXE");
  auto archive = format.Make();
  constexpr std::uint64_t kBudget = 64u << 20;
  std::uint64_t budget = kBudget;
  if (!archive->ReadWithin(bytes, budget)) return;
  std::size_t count = archive->Members().size();
  std::vector<std::string> first(count);
  std::vector<bool> unpacked(count);
  std::uint64_t given = 0;
  bool every = true;
  for (std::size_t i = 0; i < count; ++i) {
    unpacked[i] = archive->Unpack(bytes, i, budget, [&](const char* piece, std::size_t length) {
      first[i].append(piece, length);
      return true;
    });
    if (unpacked[i]) given += first[i].size();
    every = every && (unpacked[i] || !archive->Members()[i].cannotUnpack.empty());
  }
  std::uint64_t once = kBudget - budget;
  if (every && once > given) Broken("the budget counted more than the members gave", "");
  for (std::size_t i = 0; i < count; ++i) {
    if (!unpacked[i]) continue;
    std::string again;
    if (!archive->Unpack(bytes, i, budget, [&](const char* piece, std::size_t length) {
          again.append(piece, length);
          return true;
        }))
      Broken("a member that unpacked does not unpack again", archive->Members()[i].name);
    if (again != first[i])
      Broken("a member unpacks otherwise the second time", archive->Members()[i].name);
  }
  if (kBudget - budget != once) Broken("unpacking again counted against the budget again", "");
}

// A set's volumes joined: data is a count, each volume's length (four
// bytes, little-endian), then the bytes; the lengths are cut to what is there.
void VolumeSet(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  std::size_t count = 1 + data[1] % 8;
  std::size_t at = 2 + 4 * count;
  if (at > size) return;
  std::vector<std::uint64_t> starts;
  std::uint64_t start = 0, total = size - at;
  for (std::size_t k = 0; k < count; ++k) {
    starts.push_back(start);
    std::uint64_t length =
        Le(std::string(reinterpret_cast<const char*>(data + 2 + 4 * k), 4), 0, 4);
    start = std::min(total, start + length);
  }
  class SetBytes : public ViewBytes {
   public:
    SetBytes(const void* bytes, std::size_t size, std::vector<std::uint64_t> starts)
        : ViewBytes(bytes, size), starts_(std::move(starts)) {}
    const std::vector<std::uint64_t>& VolumeStarts() const override { return starts_; }

   private:
    std::vector<std::uint64_t> starts_;
  } bytes(data + at, static_cast<std::size_t>(total), starts);
  const std::string old(reinterpret_cast<const char*>(data + at), static_cast<std::size_t>(total));
  // The first member that may be written anew healed: every volume but its
  // own byte for byte, those after it shifted by what its own grew or
  // shrank, and the set read again with its starts so moved holds it healed.
  auto healOne = [&](const host::archives::Format& format, host::archives::Archive& read) {
    std::size_t first = 0;
    while (first < read.Members().size() &&
           (read.Members()[first].directory || !read.CannotRewriteMember(first).empty()))
      ++first;
    if (first == read.Members().size() || !read.CannotRewrite().empty()) return;
    auto fresh = format.Make();
    if (!fresh->Read(bytes)) std::abort();
    host::archives::Change change;
    change.index = first;
    change.contents = [](const host::archives::Put& put) { return put("healed", 6); };
    MemoryFile out;
    if (!fresh->Rewrite(bytes, change, out)) return;
    std::size_t v = static_cast<std::size_t>(
        std::upper_bound(starts.begin(), starts.end(), read.Members()[first].data) -
        starts.begin() - 1);
    std::uint64_t end = v + 1 < starts.size() ? starts[v + 1] : total;
    if (out.bytes.size() < starts[v] + (total - end) ||
        out.bytes.compare(0, starts[v], old, 0, starts[v]) != 0 ||
        out.bytes.compare(out.bytes.size() - (total - end), total - end, old, end, total - end) !=
            0)
      return;  // a rewrite that changes another volume, which the set's writer refuses
    std::vector<std::uint64_t> moved = starts;
    for (std::size_t k = v + 1; k < moved.size(); ++k)
      moved[k] = moved[k] - end + (out.bytes.size() - (total - end));
    SetBytes now(out.bytes.data(), out.bytes.size(), moved);
    if (!fresh->CheckRewrite(bytes, now, change)) return;
    auto again = format.Make();
    std::string healed;
    std::uint64_t left = 6;
    if (!again->Read(now) || again->Members().size() != read.Members().size() ||
        !again->Unpack(now, first, left,
                       [&](const char* p, std::size_t n) {
                         healed.append(p, n);
                         return true;
                       }) ||
        healed != "healed")
      std::abort();
  };
  // Each volume read as a cabinet too: the sets they make hold each
  // cabinet at most once, and a whole one names every cabinet it holds.
  class VolumeFile : public MemoryFile {
   public:
    int Read(std::int64_t position, void* into, unsigned count) override {
      if (position < 0 || static_cast<std::size_t>(position) > bytes.size()) return -1;
      std::size_t n =
          std::min<std::size_t>(count, bytes.size() - static_cast<std::size_t>(position));
      std::memcpy(into, bytes.data() + position, n);
      return static_cast<int>(n);
    }
  };
  std::vector<host::Cabinet> cabinets;
  for (std::size_t k = 0; k < count; ++k) {
    VolumeFile volume;
    std::uint64_t end = k + 1 < count ? starts[k + 1] : total;
    volume.bytes.assign(reinterpret_cast<const char*>(data + at + starts[k]), end - starts[k]);
    host::Cabinet cabinet;
    cabinet.name = "C" + std::to_string(k) + ".CAB";
    if (host::ReadCabinetLinks(volume, cabinet)) cabinets.push_back(cabinet);
  }
  std::vector<int> held(cabinets.size(), 0);
  for (const host::CabinetSet& set : host::CabinetSets(cabinets)) {
    if (set.first >= cabinets.size() || ++held[set.first] > 1) std::abort();
    for (std::size_t other : set.others)
      if (other >= cabinets.size() || ++held[other] > 1) std::abort();
    if (set.missing.empty() && set.names.size() != 1 + set.others.size()) std::abort();
  }
  for (const host::archives::Format* format :
       {&host::archives::ArjFormat(), &host::archives::ZipFormat(), &host::archives::RarFormat()}) {
    format->Recognise(bytes, "FUZZ");
    auto archive = format->Make();
    if (!archive->Read(bytes)) continue;
    std::uint64_t budget = 64u << 20;
    for (std::size_t i = 0; i < archive->Members().size(); ++i) {
      const host::archives::Member& member = archive->Members()[i];
      if (member.stored && (member.data > total || member.size > total - member.data)) std::abort();
      std::uint64_t given = 0;
      bool unpacked = archive->Unpack(bytes, i, budget, [&given](const char*, std::size_t n) {
        given += n;
        return true;
      });
      if (unpacked && !member.directory && given != member.size) std::abort();
    }
    healOne(*format, *archive);
  }
}

}  // namespace

// The run's set-up, once: the scratch directory and the CD template.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Scratch = testing_support::MakeFuzzScratch();
  MakeCdTemplate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0xFF) {
    OldMethods(data, size);
    return 0;
  }
  if (size > 0 && data[0] == 0xFD) {
    std::string disk(reinterpret_cast<const char*>(data + 1), size - 1);
    for (bool quarantine : {false, true}) {
      RunOver(disk, quarantine, "DISK.IMG");
      RunOver(ZipHolding("IN.IMG", disk), quarantine);
    }
    return 0;
  }
  if (size > 0 && data[0] == 0xFC) {
    VolumeSet(data, size);
    return 0;
  }
  if (size > 0 && data[0] == 0xFE) {
    if (CdTemplate.size() <= 32768) return 0;
    std::string image = CdTemplate;
    for (std::size_t i = 1; i + 3 <= size; i += 3) {
      std::size_t at = 32768 + ((data[i] << 8) | data[i + 1]) % (image.size() - 32768);
      image[at] = static_cast<char>(data[i + 2]);
    }
    RunOver(image, false, "CD.ISO");
    RunOver(image, true, "CD.ISO");
    return 0;
  }
  OldFormat(host::archives::ArjFormat(), data, size);
  OldFormat(host::archives::ArcFormat(), data, size);
  // TAR, healed and renamed by its own rewrite, and the formats libarchive
  // reads, which only list and unpack.
  for (const host::archives::Format* format :
       {&host::archives::TarFormat(), &host::archives::SevenZipFormat(),
        &host::archives::RarFormat(), &host::archives::CabFormat(), &host::archives::CpioFormat(),
        &host::archives::SevenZipSfxFormat(), &host::archives::RarSfxFormat(),
        &host::archives::CabSfxFormat(), &host::archives::GzipTarFormat(),
        &host::archives::Bzip2TarFormat(), &host::archives::XzTarFormat()}) {
    OldFormat(*format, data, size);
    if (format != &host::archives::TarFormat()) CountedOnce(*format, data, size);
  }
  OldFormat(host::archives::LzhFormat(), data, size);
  OldFormat(host::archives::ZooFormat(), data, size);
  ViewBytes bytes(data, size);
  host::zip::ArchiveRecords archive;
  if (host::zip::ReadArchive(bytes, archive)) {
    std::uint64_t budget = 64u << 20;
    for (const host::zip::MemberRecord& member : archive.members)
      host::zip::Unpack(bytes, member, budget, [](const char*, std::size_t) { return true; });
  }
  RunOver(std::string(reinterpret_cast<const char*>(data), size), false);
  RunOver(std::string(reinterpret_cast<const char*>(data), size), true);
  return 0;
}

// The containers recognised but not opened, each by its magic bytes and the
// check its header carries.
#include "platform/containers/container_formats.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/archives/libarchive/recognise.h"
#include "platform/archives/program_end.h"
#include "platform/base/little_endian.h"
#include "platform/containers/archive_formats.h"

namespace host {

namespace {

// The bytes of a file: those read at its start (or behind a program) at hand,
// any others read when asked for.
struct FileStart {
  File& file;
  std::uint64_t length;
  std::string_view extension;
  std::uint64_t base = 0;  // where the bytes at hand start in the file
  std::vector<std::uint8_t> held;

  // count bytes at position of the file; false if it ends first or a read fails.
  bool Get(std::uint64_t position, std::size_t count, std::uint8_t* into) const {
    if (position >= base && position - base <= held.size() &&
        count <= held.size() - (position - base)) {
      std::memcpy(into, held.data() + (position - base), count);
      return true;
    }
    if (position + count > length) return false;
    return ReadExactly(file, position, into, count) == 1;
  }
};

std::uint32_t Crc32(const std::uint8_t* p, std::size_t count) {
  return static_cast<std::uint32_t>(::crc32(0, p, static_cast<uInt>(count)));
}

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

// An extension such as "A01", "R00": a volume of a set after the first.
bool Numbered(std::string_view extension, char letter) {
  return extension.size() == 3 && extension[0] == letter && Digit(extension[1]) &&
         Digit(extension[2]);
}

enum class Shows { Nothing, Whole, Volume };

// The marks of the formats read through libarchive, asked through the
// archive formats' view of bytes.
class MarkBytes : public archives::Bytes {
 public:
  explicit MarkBytes(const FileStart& b) : b_(b) {}
  std::uint64_t Size() const override { return b_.length; }
  bool ReadAt(std::uint64_t position, void* into, std::size_t count) override {
    return b_.Get(position, count, static_cast<std::uint8_t*>(into));
  }

 private:
  const FileStart& b_;
};

Shows Marked(archives::marks::Mark mark, bool numbered) {
  if (mark == archives::marks::Mark::None) return Shows::Nothing;
  return mark == archives::marks::Mark::Volume || numbered ? Shows::Volume : Shows::Whole;
}

Shows SevenZip(const FileStart& b, std::uint64_t at) {
  MarkBytes bytes(b);
  return Marked(archives::marks::SevenZip(bytes, at), false);
}

Shows Rar(const FileStart& b, std::uint64_t at) {
  MarkBytes bytes(b);
  return Marked(archives::marks::Rar(bytes, at), Numbered(b.extension, 'R'));
}

Shows Cab(const FileStart& b, std::uint64_t at) {
  MarkBytes bytes(b);
  return Marked(archives::marks::Cab(bytes, at), false);
}

Shows Gzip(const FileStart& b, std::uint64_t at) {
  std::uint8_t h[4];
  bool gzip =
      b.Get(at, sizeof h, h) && h[0] == 0x1F && h[1] == 0x8B && h[2] == 8 && (h[3] & 0xE0) == 0;
  return gzip ? Shows::Whole : Shows::Nothing;
}

Shows Bzip2(const FileStart& b, std::uint64_t at) {
  std::uint8_t h[10];
  if (!b.Get(at, sizeof h, h) || std::memcmp(h, "BZh", 3) != 0 || h[3] < '1' || h[3] > '9')
    return Shows::Nothing;
  // A block, or the end of an empty stream.
  bool block = std::memcmp(h + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
               std::memcmp(h + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0;
  return block ? Shows::Whole : Shows::Nothing;
}

Shows Xz(const FileStart& b, std::uint64_t at) {
  std::uint8_t h[12];
  if (!b.Get(at, sizeof h, h) || std::memcmp(h,
                                             "\xFD"
                                             "7zXZ\0",
                                             6) != 0)
    return Shows::Nothing;
  bool flags = h[6] == 0 && (h[7] & 0xF0) == 0 && Crc32(h + 6, 2) == Get32(h + 8);
  return flags ? Shows::Whole : Shows::Nothing;
}

// The first volume of a split ZIP archive: its mark, then a local header.
Shows SplitZip(const FileStart& b, std::uint64_t at) {
  std::uint8_t h[8];
  bool split = b.Get(at, sizeof h, h) && std::memcmp(h, "PK\x07\x08PK\x03\x04", 8) == 0;
  return split ? Shows::Volume : Shows::Nothing;
}

// A ZIP archive's first local header, behind a program whose archive the ZIP
// reader did not find whole.
Shows ZipLocal(const FileStart& b, std::uint64_t at) {
  std::uint8_t h[30];
  if (!b.Get(at, sizeof h, h) || std::memcmp(h, "PK\x03\x04", 4) != 0) return Shows::Nothing;
  bool local =
      Get16(h + 4) <= 100 && Get16(h + 8) <= 99 && Get16(h + 26) >= 1 && Get16(h + 26) <= 1024;
  return local ? Shows::Whole : Shows::Nothing;
}

// Archivers of the time that klaricom does not read, told by their marks
// at the start and, where the mark is short, the plausibility of the first
// header's fields.
Shows Ace(const FileStart& b, std::uint64_t at) {
  // The main header: its CRC and size, type 0, flags, then "**ACE**".
  std::uint8_t h[14];
  bool ace = b.Get(at, sizeof h, h) && h[4] == 0 && std::memcmp(h + 7, "**ACE**", 7) == 0 &&
             Get16(h + 2) >= 20;
  return ace ? Shows::Whole : Shows::Nothing;
}

Shows MarkAt(const FileStart& b, std::uint64_t at, std::string_view mark) {
  std::uint8_t h[8];
  bool marked = mark.size() <= sizeof h && b.Get(at, mark.size(), h) &&
                std::memcmp(h, mark.data(), mark.size()) == 0;
  return marked ? Shows::Whole : Shows::Nothing;
}

Shows Uc2(const FileStart& b, std::uint64_t at) {
  return MarkAt(b, at, "UC2\x1A");
}

Shows Sqz(const FileStart& b, std::uint64_t at) {
  return MarkAt(b, at, "HLSQZ");
}

Shows Hyp(const FileStart& b, std::uint64_t at) {
  Shows packed = MarkAt(b, at, "\x1AHP%");
  return packed != Shows::Nothing ? packed : MarkAt(b, at, "\x1AST%");
}

// RAR 1.3 and 1.4: "RE~^", then the archive header's size, which the file
// holds.
Shows OldRar(const FileStart& b, std::uint64_t at) {
  std::uint8_t h[6];
  bool rar = b.Get(at, sizeof h, h) && std::memcmp(h, "RE~^", 4) == 0 && Get16(h + 4) >= 7 &&
             Get16(h + 4) <= 1024 && at + Get16(h + 4) <= b.length;
  return rar ? Shows::Whole : Shows::Nothing;
}

// HA: "HA", the number of files, then the first header: its method (a
// version in the high half, 0 to 2, and a method that exists) and packed
// size, which the file holds.
Shows Ha(const FileStart& b, std::uint64_t at) {
  std::uint8_t h[13];
  if (!b.Get(at, sizeof h, h) || h[0] != 'H' || h[1] != 'A' || Get16(h + 2) == 0)
    return Shows::Nothing;
  unsigned method = h[4] & 0x0F, version = h[4] >> 4;
  bool known = method <= 2 || method == 14 || method == 15;
  std::uint64_t packed = Get32(h + 5), original = Get32(h + 9);
  bool fits = at + 4 + 17 + packed <= b.length && (method != 0 || packed == original);
  return version <= 2 && known && fits ? Shows::Whole : Shows::Nothing;
}

// A RAR 5 archive whose headers are encrypted: its mark, then the archive
// encryption header (type 4) with a right CRC-32.
Shows Rar5Encrypted(const FileStart& b, std::uint64_t at) {
  std::uint8_t h[8 + 4 + 3];
  if (!b.Get(at, sizeof h, h) || std::memcmp(h, "Rar!\x1A\x07\x01\x00", 8) != 0)
    return Shows::Nothing;
  // The header's size and type, each a variable-length number of one byte.
  std::size_t size = h[12];
  if (size < 2 || size > 0x7F || h[13] != 4) return Shows::Nothing;
  std::vector<std::uint8_t> header(1 + size);
  if (!b.Get(at + 12, header.size(), header.data())) return Shows::Nothing;
  return Crc32(header.data(), header.size()) == Get32(h + 8) ? Shows::Whole : Shows::Nothing;
}

// One format that klaricom does not read: how it is named, and how its
// contents are told. A format that klaricom comes to read leaves this table
// for a reader of its own.
struct Unread {
  const char* what;    // the whole container, in a line
  const char* kind;    // "ARJ archive": a volume of it, a self-extractor of it
  bool atStart;        // told at a file's start
  bool behindProgram;  // told behind a program, as a self-extractor
  Shows (*shows)(const FileStart&, std::uint64_t);
};

constexpr Unread Unreads[] = {
    {"a 7z archive", "7z archive", true, true, SevenZip},
    {"a RAR archive", "RAR archive", true, true, Rar},
    {"a CAB archive", "CAB archive", true, true, Cab},
    {"a gzip-compressed file", "", true, false, Gzip},
    {"a bzip2-compressed file", "", true, false, Bzip2},
    {"an xz-compressed file", "", true, false, Xz},
    {"a ZIP archive", "ZIP archive", true, false, SplitZip},
    {"a ZIP archive", "ZIP archive", false, true, ZipLocal},
    {"a RAR archive whose names are encrypted", "RAR archive", true, true, Rar5Encrypted},
    {"an ACE archive", "ACE archive", true, true, Ace},
    {"a UC2 archive", "UC2 archive", true, false, Uc2},
    {"an SQZ archive", "SQZ archive", true, false, Sqz},
    {"a HYP archive", "HYP archive", true, false, Hyp},
    {"a RAR 1.3 archive", "RAR archive", true, false, OldRar},
    {"an HA archive", "HA archive", true, false, Ha},
};

std::string Described(const Unread& format, Shows shows, bool behindProgram) {
  if (behindProgram) return std::string("a self-extracting ") + format.kind;
  if (shows == Shows::Volume) return std::string("one volume of a multi-volume ") + format.kind;
  return format.what;
}

// What a format that klaricom reads tells of bytes its reader did not open
// (where at is 0, or where a program ends), in a line; empty if nothing.
std::string ToldByReader(const archives::Format& format, const FileStart& b, std::uint64_t at,
                         bool behindProgram) {
  if (format.TellNotOpened == nullptr) return std::string();
  MarkBytes bytes(b);
  archives::NotOpened told = format.TellNotOpened(bytes, at, b.extension);
  if (told == archives::NotOpened::Nothing) return std::string();
  std::string kind = format.name;
  kind += " archive";
  std::string line;
  if (behindProgram) {
    line = "a self-extracting ";
  } else if (told == archives::NotOpened::Volume) {
    line = "one volume of a multi-volume ";
  } else {
    return format.whole;
  }
  line += kind;
  return line;
}

// How far behind a program's image its archive may begin (alignment, a
// stub's own data), and how much of a file's start is read at once.
constexpr std::size_t Reach = 4096;

std::vector<std::uint8_t> Read(File& file, std::uint64_t at, std::uint64_t length) {
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(Reach, length - at)));
  if (ReadExactly(file, at, bytes.data(), bytes.size()) != 1) bytes.clear();
  return bytes;
}

}  // namespace

bool MayBeUnopened(std::string_view e) {
  switch (e.size()) {
    case 2:
      return e == "GZ" || e == "XZ" || e == "7Z" || e == "HA";
    case 3:
      if (Digit(e[1]) && Digit(e[2])) return e[0] == 'A' || e[0] == 'R' || e[0] == 'Z';
      for (std::string_view name : {"ARJ", "LZH", "LHA", "ARC", "PAK", "ZOO", "RAR", "CAB", "TAR",
                                    "TGZ", "TAZ", "BZ2", "TBZ", "TXZ", "ACE", "UC2", "SQZ", "HYP"})
        if (e == name) return true;
      return false;
    default:
      return false;
  }
}

std::string UnopenedContainer(File& file, std::string_view extension) {
  std::int64_t length = file.Length();
  if (length <= 0) return std::string();
  FileStart bytes{file, static_cast<std::uint64_t>(length), extension, 0, Read(file, 0, length)};
  if (bytes.held.empty()) return std::string();
  if (extension != "EXE") {
    for (const archives::Format* format : ArchiveFormats())
      if (std::string told = ToldByReader(*format, bytes, 0, false); !told.empty()) return told;
    for (const Unread& format : Unreads) {
      if (!format.atStart) continue;
      Shows shows = format.shows(bytes, 0);
      if (shows != Shows::Nothing) return Described(format, shows, false);
    }
    return std::string();
  }
  // A self-extractor: an archive where the program ends, or a little after.
  std::uint64_t end = archives::ProgramEnd(bytes.held);
  if (end == 0 || end >= bytes.length) return std::string();
  bytes.base = end;
  bytes.held = Read(file, end, bytes.length);
  for (std::size_t i = 0; i < bytes.held.size(); ++i) {
    for (const archives::Format* format : ArchiveFormats())
      if (std::string told = ToldByReader(*format, bytes, end + i, true); !told.empty())
        return told;
    for (const Unread& format : Unreads) {
      if (!format.behindProgram) continue;
      Shows shows = format.shows(bytes, end + i);
      if (shows != Shows::Nothing) return Described(format, shows, true);
    }
  }
  return std::string();
}

}  // namespace host

// ARJ's headers, as its published format description gives them. Each
// header is the id 0x60 0xEA, the size of its basic header (0 ends the
// archive, at most 2600), the basic header, its CRC-32, and extended headers
// (a size, 0 for none, the header and its CRC-32 each). The first header is
// the archive's own (file type 2); each later one is a file's, its packed
// bytes after it. The basic header's first byte is the length of its fixed
// part; the name and the comment follow it, each ended by a zero.
#include "platform/archives/arj/arj_format.h"

#include <zlib.h>

#include <memory>

#include "platform/archives/arj/unarj.h"
#include "platform/archives/old_archive_io.h"
#include "platform/base/dos_time.h"
#include "platform/base/little_endian.h"

namespace host {

namespace {

using namespace old;

constexpr std::size_t MostBasic = 2600;
constexpr std::size_t FixedPart = 30;       // the shortest fixed part
constexpr unsigned char MostHost = 11;      // the hosts the format names: MS-DOS to WIN32
constexpr unsigned char MostVersion = 100;  // far past any archiver's version

// The fields of a basic header, from its start.
enum Field : std::size_t {
  FirstSize = 0,
  Version = 1,  // of the archiver that made it
  Needed = 2,   // the least version that extracts it
  HostOs = 3,
  Flags = 4,
  Method = 5,
  FileType = 6,
  Stamp = 8,
  PackedSize = 12,
  OriginalSize = 16,
  FileCrc = 20,
  AccessMode = 26,
  ExtFilePosition = 30,  // of a file continued from the volume before: where this part starts
  VolumeSize = 42,       // in a fixed part of 46 bytes or more: the whole file's size
};

enum FlagBit : unsigned char {
  Garbled = 0x01,
  Volume = 0x04,     // of the main header: one volume of a set; of a file's: it goes on in the next
  ExtFile = 0x08,    // of a file's: it began in the volume before
  Protected = 0x08,  // of the main header: recovery records follow the archive
  Secured = 0x40,    // of the main header: sealed with a signature over the archive
};

enum FileTypes : unsigned char { Binary = 0, Text = 1, MainType = 2, Folder = 3 };

std::uint32_t Crc32(const std::string& s, std::size_t at, std::size_t count) {
  return static_cast<std::uint32_t>(crc32_z(0, U8(s, at), count));
}

// One header as it lies in the file.
struct Header {
  std::uint64_t at = 0;        // its id
  std::string basic;           // its basic header
  std::uint64_t extended = 0;  // its extended headers
  std::uint64_t data = 0;      // past them: its packed bytes
  bool last = false;           // the end of the archive
};

// Reads the header at, checking its CRCs. False, with ErrorDamaged set, if
// it is not a whole header.
bool ReadHeader(archives::Bytes& bytes, std::uint64_t at, Header& h) {
  h = Header();
  h.at = at;
  std::string head;
  if (!ReadIn(bytes, at, 4, head)) return false;
  if (Get16(U8(head)) != 0xEA60) return Damaged("a header is missing where one should start");
  std::size_t size = Get16(U8(head, 2));
  if (size == 0) {
    h.last = true;
    h.extended = h.data = at + 4;
    return true;
  }
  if (size > MostBasic) return Damaged("a header is longer than the format allows");
  std::string basic;
  if (!ReadIn(bytes, at + 4, size + 4, basic)) return false;
  if (Crc32(basic, 0, size) != Get32(U8(basic, size)))
    return Damaged("a header fails its CRC check");
  basic.resize(size);
  std::size_t first = U8(basic)[FirstSize];
  if (first < FixedPart || first > size) return Damaged("a header's fixed part does not fit in it");
  std::size_t name = basic.find('\0', first);
  if (name == std::string::npos || basic.find('\0', name + 1) == std::string::npos)
    return Damaged("a header's name or comment runs past its end");
  h.basic = std::move(basic);
  h.extended = at + 4 + size + 4;
  std::uint64_t position = h.extended;
  while (true) {
    std::string length;
    if (!ReadIn(bytes, position, 2, length)) return false;
    std::size_t extra = Get16(U8(length));
    position += 2;
    if (extra == 0) break;
    std::string block;
    if (!ReadIn(bytes, position, extra + 4, block)) return false;
    if (Crc32(block, 0, extra) != Get32(U8(block, extra)))
      return Damaged("an extended header fails its CRC check");
    position += extra + 4;
  }
  h.data = position;
  return true;
}

std::string NameOf(const Header& h) {
  std::size_t first = U8(h.basic)[FirstSize];
  return std::string(h.basic.c_str() + first);
}

// Whether a main header lies at: its id, a size that fits, its fields
// plausible (file type 2, a known host, versions, a name and a comment that
// end inside it) and, where crc says so, its CRC. Reads what it needs only.
bool MainHeaderAt(archives::Bytes& bytes, std::uint64_t at, bool crc,
                  unsigned char* flags = nullptr) {
  unsigned char head[4];
  if (at > bytes.Size() || bytes.Size() - at < 4 + FixedPart + 6) return false;
  if (!bytes.ReadAt(at, head, 4) || head[0] != 0x60 || head[1] != 0xEA) return false;
  std::size_t size = Get16(head + 2);
  if (size < FixedPart + 2 || size > MostBasic || bytes.Size() - at - 4 < size + 4) return false;
  std::string basic(size + 4, '\0');
  if (!bytes.ReadAt(at + 4, basic.data(), basic.size())) return false;
  if (crc && Crc32(basic, 0, size) != Get32(U8(basic, size))) return false;
  const unsigned char* b = U8(basic);
  std::size_t first = b[FirstSize];
  if (first < FixedPart || first + 2 > size || b[FileType] != MainType) return false;
  if (b[HostOs] > MostHost || b[Version] == 0 || b[Version] > MostVersion || b[Needed] == 0 ||
      b[Needed] > MostVersion)
    return false;
  std::size_t name = basic.find('\0', first);
  if (name >= size || basic.find('\0', name + 1) >= size) return false;
  if (flags != nullptr) *flags = b[Flags];
  return true;
}

// How far into a self-extractor its archive is looked for.
constexpr std::uint64_t Reach = 512 * 1024;

// Where the archive starts: at the start of the file, or for a program, at
// the first main header after it. False if none is found.
// Whether what follows the archive's end, at end, is the padding of a
// transfer by XMODEM: fewer than 128 bytes of 0x1A (up to a 128-byte
// boundary as the transfer left it, or past it once a heal wrote the
// archive anew before them).
bool PaddedToItsEnd(archives::Bytes& bytes, std::uint64_t end) {
  constexpr std::uint64_t Record = 128;
  std::uint64_t size = bytes.Size();
  if (end >= size || size - end >= Record) return false;
  std::string tail(static_cast<std::size_t>(size - end), '\0');
  return bytes.ReadAt(end, tail.data(), tail.size()) &&
         tail.find_first_not_of('\x1A') == std::string::npos;
}

bool FindStart(archives::Bytes& bytes, bool program, std::uint64_t& start) {
  // At the file's start the marks suffice, so that an archive whose main
  // header is damaged is told as one; behind a program the CRC must hold.
  if (MainHeaderAt(bytes, 0, false)) {
    start = 0;
    return true;
  }
  if (!program) return false;
  std::uint64_t end = std::min<std::uint64_t>(bytes.Size(), Reach);
  std::string piece(1 << 16, '\0');
  for (std::uint64_t at = 0; at + 1 < end;) {
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - at));
    if (!bytes.ReadAt(at, piece.data(), count)) return false;
    for (std::size_t i = 0; i + 1 < count; ++i) {
      if (piece[i] == '\x60' && piece[i + 1] == '\xEA' && MainHeaderAt(bytes, at + i, true)) {
        start = at + i;
        return true;
      }
    }
    at += count - 1;  // an id across two pieces
  }
  return false;
}

bool EndsWith(const std::string& name, const char* extension) {
  std::size_t n = std::strlen(extension);
  if (name.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = name[name.size() - n + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != extension[i]) return false;
  }
  return true;
}

// The DOS time and date of a header's stamp: a DOS stamp, or where the host
// keeps its own time (UNIX and NeXT), seconds since 1970.
void StampOf(const Header& h, archives::Member& m) {
  const unsigned char* b = U8(h.basic);
  std::uint32_t stamp = Get32(b + Stamp);
  if (b[HostOs] == 2 || b[HostOs] == 8) return DosStampOf(stamp, m.date, m.time);
  m.time = static_cast<std::uint16_t>(stamp & 0xFFFF);
  m.date = static_cast<std::uint16_t>(stamp >> 16);
}

std::uint8_t AttributeOf(const Header& h) {
  const unsigned char* b = U8(h.basic);
  std::uint16_t mode = Get16(b + AccessMode);
  bool dos = b[HostOs] == 0 || b[HostOs] == 5 || b[HostOs] == 10 || b[HostOs] == 11;
  if (dos) return static_cast<std::uint8_t>(mode & 0x27);
  std::uint8_t attribute = b[FileType] == Folder ? 0x10 : 0x20;
  if ((mode & 0200) == 0) attribute |= 0x01;
  return attribute;
}

class ArjArchive : public archives::Archive {
 public:
  bool Read(archives::Bytes& bytes) override;
  const std::vector<archives::Member>& Members() const override { return members_; }
  std::unique_ptr<archives::Archive> CopyReading() const override {
    return std::make_unique<ArjArchive>(*this);
  }
  bool Unpack(archives::Bytes& bytes, std::size_t index, std::uint64_t& budget,
              const archives::Put& put) override;
  std::string CannotRewrite() const override {
    if ((mainFlags_ & Secured) != 0) return "it is sealed with an ARJ security signature";
    if ((mainFlags_ & Protected) != 0) return "it holds ARJ recovery records";
    return std::string();
  }
  std::string CannotRewriteMember(std::size_t index) const override {
    bool across = !continued_.at(index).empty() ||
                  (U8(entries_[shown_.at(index)].header.basic)[Flags] & Volume) != 0;
    return across ? "the member lies across volumes of a set" : std::string();
  }
  bool Rewrite(archives::Bytes& old, const archives::Change& change, File& out) override;
  bool CheckRewrite(archives::Bytes& old, archives::Bytes& now,
                    const archives::Change& change) override;

 private:
  struct Entry {
    Header header;
    std::uint64_t end = 0;  // past its packed bytes
  };
  // The headers of the volume that starts at start and ends at end; a
  // set's later volumes (set) go on with the members the one before left.
  bool ReadVolume(archives::Bytes& bytes, std::uint64_t start, std::uint64_t end, bool set);

  std::vector<Entry> entries_;      // the file headers, in order
  std::vector<std::size_t> shown_;  // the entry of each member
  // Of each member, the entries of its parts after the first, one a
  // volume, where a set's volumes are read joined.
  std::vector<std::vector<std::size_t>> continued_;
  std::vector<archives::Member> members_;
  std::uint64_t start_ = 0;  // the main header
  std::uint64_t end_ = 0;    // past the end of the archive
  unsigned char mainFlags_ = 0;
  // What the last rewrite wrote of its member.
  std::uint64_t writtenEnd_ = 0;
  std::uint32_t writtenCrc_ = 0;
};

// The archive at the start of the file, or where it is not, behind a program.
bool ArjArchive::Read(archives::Bytes& bytes) {
  entries_.clear();
  shown_.clear();
  members_.clear();
  continued_.clear();
  const std::vector<std::uint64_t>& starts = bytes.VolumeStarts();
  if (starts.size() > 1) {
    // A set's volumes joined: each one an archive of its own, every one but
    // the last marked as going on in the next.
    start_ = 0;
    for (std::size_t v = 0; v < starts.size(); ++v) {
      std::uint64_t end = v + 1 < starts.size() ? starts[v + 1] : bytes.Size();
      if (!ReadVolume(bytes, starts[v], end, v > 0)) return false;
      bool more = (mainFlags_ & Volume) != 0;
      if (more != (v + 1 < starts.size()))
        return Damaged(more ? "its last volume says that another follows it"
                            : "a volume before the last says that none follows it");
      if (end_ != end) return Damaged("a volume holds more than its archive");
    }
    if (!entries_.empty() && (U8(entries_.back().header.basic)[Flags] & Volume) != 0)
      return Damaged("its last member goes on past its last volume");
    return true;
  }
  if (!FindStart(bytes, true, start_)) return Damaged("its main header is missing");
  if (!ReadVolume(bytes, start_, bytes.Size(), false)) return false;
  if ((mainFlags_ & Volume) != 0) {
    SetError(ErrorNotAllowed, "it is one volume of a multi-volume ARJ archive");
    return false;
  }
  // A self-extractor's archive ends its file (but for recovery records, which
  // bar a rewrite): one that does not is a member of something else, such
  // as an archive stored in another program's archive, and writing it anew
  // would break what holds it.
  if (start_ > 0 && end_ != bytes.Size() && (mainFlags_ & Protected) == 0 &&
      !PaddedToItsEnd(bytes, end_))
    return Damaged("the archive behind the program does not reach the end of the file");
  return true;
}

bool ArjArchive::ReadVolume(archives::Bytes& bytes, std::uint64_t start, std::uint64_t end,
                            bool set) {
  Header main;
  if (!ReadHeader(bytes, start, main)) return false;
  if (main.last) return Damaged("its main header is missing");
  mainFlags_ = U8(main.basic)[Flags];
  // Whether the member before goes on in this volume.
  bool goesOn = set && !entries_.empty() && (U8(entries_.back().header.basic)[Flags] & Volume) != 0;
  std::uint64_t at = main.data;
  while (true) {
    Entry e;
    if (!ReadHeader(bytes, at, e.header)) return false;
    if (e.header.last) {
      end_ = e.header.data;
      break;
    }
    const unsigned char* b = U8(e.header.basic);
    std::uint64_t packed = Get32(b + PackedSize);
    if (packed > end - e.header.data)
      return Damaged("a member's data runs past the end of the file");
    e.end = e.header.data + packed;
    at = e.end;
    bool continues = set && (b[Flags] & ExtFile) != 0;
    if (continues != goesOn && set) {
      return Damaged(continues ? "a member goes on from a volume that did not leave it"
                               : "a member left in the volume before does not go on in the next");
    }
    goesOn = false;
    if (continues) {
      std::size_t index = members_.size() - 1;
      archives::Member& m = members_[index];
      if (NameOf(e.header) != m.name || U8(e.header.basic)[FirstSize] < ExtFilePosition + 4 ||
          Get32(b + ExtFilePosition) != m.size)
        return Damaged("a member's part in the next volume does not go on where it stopped");
      entries_.push_back(e);
      continued_[index].push_back(entries_.size() - 1);
      m.size += Get32(b + OriginalSize);
      m.stored = false;
      goesOn = (b[Flags] & Volume) != 0;
      continue;
    }
    entries_.push_back(e);
    if (b[FileType] != Binary && b[FileType] != Text && b[FileType] != Folder) continue;
    archives::Member m;
    m.name = NameOf(e.header);
    m.directory = b[FileType] == Folder;
    m.attribute = AttributeOf(e.header);
    StampOf(e.header, m);
    m.size = m.directory ? 0 : Get32(b + OriginalSize);
    m.data = e.header.data;
    if ((b[Flags] & Garbled) != 0) {
      m.cannotUnpack = "is encrypted";
      m.cannotUnpackVerdict = VerdictEncrypted;
    } else if (!set && (mainFlags_ & Volume) == 0 && (b[Flags] & (Volume | ExtFile)) != 0) {
      m.cannotUnpack = "is split across the volumes of a multi-volume archive";
      m.cannotUnpackVerdict = VerdictVolumeOfASet;
    } else if (b[Method] > 4) {
      m.cannotUnpack =
          "uses compression method " + std::to_string(b[Method]) + ", which klaricom cannot read";
    } else {
      m.stored = b[Method] == 0 && packed == m.size;
    }
    shown_.push_back(entries_.size() - 1);
    members_.push_back(std::move(m));
    continued_.emplace_back();
    goesOn = (b[Flags] & Volume) != 0;
  }
  return true;
}

bool ArjArchive::Unpack(archives::Bytes& bytes, std::size_t index, std::uint64_t& budget,
                        const archives::Put& put) {
  const archives::Member& m = members_.at(index);
  if (!Unpackable(m)) return false;
  if (m.directory) return true;
  // Each part of a member continued across volumes is packed and checked
  // on its own.
  std::vector<std::size_t> parts = {shown_[index]};
  parts.insert(parts.end(), continued_[index].begin(), continued_[index].end());
  for (std::size_t part : parts) {
    const Entry& e = entries_[part];
    const unsigned char* b = U8(e.header.basic);
    std::uint64_t packed = e.end - e.header.data;
    std::uint64_t size = parts.size() == 1 ? m.size : Get32(b + OriginalSize);
    if (b[Method] == 0 && packed != size)
      return Damaged("a member has a stored size that is not its size");
    uLong crc = crc32(0, nullptr, 0);
    Meter meter(size, budget, put, [&crc](const char* p, std::size_t n) {
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(p), n);
    });
    PackedRange in(bytes, e.header.data, packed);
    std::string why;
    bool decoded = b[Method] <= 4 && UnpackArj(b[Method], in, size, meter.Taker(), why);
    if (!meter.Finish(decoded, why, in)) return false;
    if (static_cast<std::uint32_t>(crc) != Get32(b + FileCrc))
      return Damaged("a member fails its CRC check");
  }
  return true;
}

// The header's bytes as they lie in the file, its basic header's CRC anew.
std::string HeaderBytes(const std::string& basic) {
  std::string out;
  Append16(out, 0xEA60);
  Append16(out, basic.size());
  out += basic;
  Append32(out, Crc32(basic, 0, basic.size()));
  return out;
}

bool ArjArchive::Rewrite(archives::Bytes& old, const archives::Change& change, File& out) {
  const Entry& e = entries_[shown_.at(change.index)];
  if (std::string why = CannotRewriteMember(change.index); !why.empty()) {
    SetError(ErrorNotAllowed, why);
    return false;
  }
  std::string basic = e.header.basic;
  if (!change.name.empty()) {
    std::size_t first = U8(basic)[FirstSize];
    std::size_t nameEnd = basic.find('\0', first);
    basic.replace(first, nameEnd - first, change.name);
    if (basic.size() > MostBasic) {
      SetError(ErrorCannotRead, "the new name is too long for an ARJ header");
      return false;
    }
  }
  Writer to(out);
  if (!Copy(old, 0, e.header.at, to)) return false;
  std::uint64_t headerAt = to.Position();
  if (!to.Put(HeaderBytes(basic)) || !Copy(old, e.header.extended, e.header.data, to)) return false;
  writtenCrc_ = Get32(U8(basic, FileCrc));
  if (!change.contents) {
    if (!Copy(old, e.header.data, e.end, to)) return false;
  } else {
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t size = 0;
    auto sum = [&crc](const char* p, std::size_t n) {
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(p), n);
    };
    if (!PutContents(change, to, sum, "an ARJ archive", size)) return false;
    unsigned char* b = reinterpret_cast<unsigned char*>(basic.data());
    b[Method] = 0;
    Set32(b + PackedSize, static_cast<std::uint32_t>(size));
    Set32(b + OriginalSize, static_cast<std::uint32_t>(size));
    Set32(b + FileCrc, static_cast<std::uint32_t>(crc));
    if (b[FirstSize] >= VolumeSize + 4 && Get32(b + VolumeSize) != 0)
      Set32(b + VolumeSize, static_cast<std::uint32_t>(size));
    writtenCrc_ = static_cast<std::uint32_t>(crc);
    if (!to.Again(headerAt, HeaderBytes(basic))) return false;
  }
  writtenEnd_ = to.Position();
  return Copy(old, e.end, old.Size(), to) && to.Drain();
}

bool ArjArchive::CheckRewrite(archives::Bytes& old, archives::Bytes& now,
                              const archives::Change& change) {
  const Entry was = entries_[shown_.at(change.index)];
  std::string name = change.name.empty() ? members_[change.index].name : change.name;
  ArjArchive reread;
  if (!reread.Read(now)) return false;
  auto differs = [] { return Damaged("the new archive did not read back as it was written"); };
  if (reread.entries_.size() != entries_.size() || reread.members_.size() != members_.size() ||
      reread.start_ != start_)
    return differs();
  const Entry& is = reread.entries_[shown_[change.index]];
  const archives::Member& member = reread.members_[change.index];
  if (is.header.at != was.header.at || is.end != writtenEnd_ || member.name != name ||
      Get32(U8(is.header.basic, FileCrc)) != writtenCrc_)
    return differs();
  if (!Same(old, 0, was.header.at, now, 0) ||
      !Same(old, was.header.extended, was.header.data, now, is.header.extended) ||
      !SameToEnd(old, was.end, now, is.end))
    return false;
  if (!change.contents) {
    if (!Same(old, was.header.data, was.end, now, is.header.data)) return false;
  } else {
    std::uint64_t budget = member.size;
    if (!reread.Unpack(now, change.index, budget, [](const char*, std::size_t) { return true; }))
      return false;
  }
  *this = std::move(reread);
  return true;
}

bool Recognise(archives::Bytes& bytes, const std::string& name) {
  std::uint64_t start = 0;
  if (!FindStart(bytes, EndsWith(name, ".EXE"), start)) return false;
  unsigned char flags = 0;
  if (start > 0) return ArjArchive().Read(bytes);  // behind a program: whole, to its end
  // A volume alone is told by the recogniser of what is not opened; a set's
  // volumes joined are read as one.
  return MainHeaderAt(bytes, start, false, &flags) &&
         ((flags & Volume) == 0 || bytes.VolumeStarts().size() > 1);
}

std::unique_ptr<archives::Archive> Make() {
  return std::make_unique<ArjArchive>();
}

// One volume of a set, alone: its main header says so, or its name
// ("GAMES.A01", a volume after the first).
archives::NotOpened TellNotOpened(archives::Bytes& bytes, std::uint64_t at,
                                  std::string_view extension) {
  unsigned char flags = 0;
  if (!MainHeaderAt(bytes, at, true, &flags)) return archives::NotOpened::Nothing;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool numbered =
      extension.size() == 3 && extension[0] == 'A' && digit(extension[1]) && digit(extension[2]);
  return (flags & Volume) != 0 || numbered ? archives::NotOpened::Volume
                                           : archives::NotOpened::Nothing;
}

// A main header at the start, or a program before one.
bool Marked(const archives::Ends& ends) {
  return (ends.head[0] == 0x60 && ends.head[1] == 0xEA) || archives::StartsAsProgram(ends);
}

}  // namespace

const archives::Format& archives::ArjFormat() {
  static const archives::Format format{.name = "ARJ",
                                       .extensions = "ARJ EXE",
                                       .Recognise = Recognise,
                                       .Make = Make,
                                       .unpacksAnyMember = true,
                                       .TellNotOpened = TellNotOpened,
                                       .whole = "an ARJ archive",
                                       .Marked = Marked,
                                       .volumes = {.letter = 'A', .plainFirst = true}};
  return format;
}

}  // namespace host

// ARC's headers, as its format description gives them: each member is 0x1A,
// its method (0 ends the archive), its name in 13 bytes ended by a zero, its
// packed size, DOS date and time, the CRC-16 of its contents and, but for
// method 1 (ARC's first, whose header is 4 bytes shorter), its size; its
// packed bytes follow. PAK adds methods 10 and 11, and comments after the
// end mark.
#include "platform/archives/arc/arc_format.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/archives/arc/unarc.h"
#include "platform/archives/old_archive_io.h"
#include "platform/archives/program_end.h"
#include "platform/base/little_endian.h"

namespace host {

namespace {

using namespace old;

constexpr std::size_t Header = 29;
constexpr std::size_t OldHeader = 25;  // method 1's
constexpr std::size_t NameLength = 13;
constexpr int MostMethod = 11;  // PAK's last; past it, no member of either

enum Field : std::size_t {
  Mark = 0,
  Method = 1,
  Name = 2,
  PackedSize = 15,
  Date = 19,
  Time = 21,
  Crc = 23,
  Size = 25
};

std::size_t HeaderLength(int method) {
  return method == 1 ? OldHeader : Header;
}

// Whether the 13 bytes of a header's name hold a name: printable bytes,
// ended by a zero.
// A DOS name: no control character, blank or DEL, but the bytes of a code
// page above 0x7F ("\x90TUDE.COM" in code page 437), as arc itself keeps.
bool NameFits(const std::string& header) {
  std::size_t end = 0;
  while (end < NameLength && header[Name + end] != '\0') {
    unsigned char c = U8(header)[Name + end];
    if (c <= ' ' || c == 0x7F) return false;
    ++end;
  }
  return end > 0 && end < NameLength;
}

// Whether a member's header starts at at: the mark, a method and a name.
bool HeaderAt(archives::Bytes& bytes, std::uint64_t at) {
  std::string h(Header, '\0');
  if (bytes.Size() - at < OldHeader || !bytes.ReadAt(at, h.data(), 2) || h[Mark] != '\x1A')
    return false;
  int method = U8(h)[Method];
  if (method < 1 || method > MostMethod) return false;
  std::size_t length = HeaderLength(method);
  h.resize(length);
  return bytes.Size() - at >= length && bytes.ReadAt(at, h.data(), length) && NameFits(h);
}

// Where the archive starts: at the file's start, or right behind a DOS
// program's image, as a self-extractor keeps it (within 4 KiB of where the
// program's headers say the image ends); 0 where it is at the start or
// there is none behind a program.
std::uint64_t BehindProgram(archives::Bytes& bytes) {
  constexpr std::uint64_t Reach = 4096;
  std::vector<std::uint8_t> start(static_cast<std::size_t>(std::min(Reach, bytes.Size())));
  if (start.size() < 64 || !bytes.ReadAt(0, start.data(), start.size())) return 0;
  std::uint64_t end = archives::ProgramEnd(start);
  for (std::uint64_t at = end; end != 0 && at < bytes.Size() && at < end + Reach; ++at)
    if (HeaderAt(bytes, at)) return at;
  return 0;
}

class ArcArchive : public archives::Archive {
 public:
  bool Read(archives::Bytes& bytes) override;
  const std::vector<archives::Member>& Members() const override { return members_; }
  std::unique_ptr<archives::Archive> CopyReading() const override {
    return std::make_unique<ArcArchive>(*this);
  }
  bool Unpack(archives::Bytes& bytes, std::size_t index, std::uint64_t& budget,
              const archives::Put& put) override;
  bool Rewrite(archives::Bytes& old, const archives::Change& change, File& out) override;
  bool CheckRewrite(archives::Bytes& old, archives::Bytes& now,
                    const archives::Change& change) override;

 private:
  struct Entry {
    std::uint64_t at = 0;  // its header
    std::string header;
    std::uint64_t data = 0;
    std::uint64_t end = 0;  // past its packed bytes
  };
  std::vector<Entry> entries_;
  std::vector<archives::Member> members_;
  std::uint64_t end_ = 0;  // past the end mark
  std::uint64_t writtenEnd_ = 0;
  std::uint16_t writtenCrc_ = 0;
};

bool ArcArchive::Read(archives::Bytes& bytes) {
  entries_.clear();
  members_.clear();
  std::uint64_t start = bytes.Size() >= 2 && HeaderAt(bytes, 0) ? 0 : BehindProgram(bytes);
  std::uint64_t at = start;
  while (true) {
    std::string head;
    if (!ReadIn(bytes, at, 2, head)) return false;
    if (head[Mark] != '\x1A') return Damaged("a header is missing where one should start");
    int method = U8(head)[Method];
    if (method == 0) {
      end_ = at + 2;
      break;
    }
    Entry e;
    e.at = at;
    if (!ReadIn(bytes, at, HeaderLength(method), e.header)) return false;
    if (!NameFits(e.header)) return Damaged("a header's name is not a name");
    std::uint64_t packed = Get32(U8(e.header, PackedSize));
    e.data = at + e.header.size();
    if (packed > bytes.Size() - e.data)
      return Damaged("a member's data runs past the end of the file");
    e.end = e.data + packed;
    at = e.end;
    archives::Member m;
    m.name = e.header.c_str() + Name;
    m.attribute = 0x20;
    m.date = Get16(U8(e.header, Date));
    m.time = Get16(U8(e.header, Time));
    m.size = method == 1 ? packed : Get32(U8(e.header, Size));
    m.data = e.data;
    if (method == 10 || method == 11) {
      m.cannotUnpack =
          "uses PAK compression method " + std::to_string(method) + ", which klaricom cannot read";
    } else if (!ArcMethodRead(method)) {
      m.cannotUnpack =
          "uses compression method " + std::to_string(method) + ", which klaricom cannot read";
    } else {
      m.stored = method <= 2 && packed == m.size;
    }
    entries_.push_back(std::move(e));
    members_.push_back(std::move(m));
  }
  // A self-extractor's archive ends its file; one that does not is a part
  // of something else, which writing it anew would break.
  if (start > 0 && end_ != bytes.Size())
    return Damaged("the archive behind the program does not reach the end of the file");
  return true;
}

bool ArcArchive::Unpack(archives::Bytes& bytes, std::size_t index, std::uint64_t& budget,
                        const archives::Put& put) {
  const archives::Member& m = members_.at(index);
  if (!Unpackable(m)) return false;
  const Entry& e = entries_[index];
  int method = U8(e.header)[Method];
  std::uint64_t packed = e.end - e.data;
  if (method <= 2 && packed != m.size)
    return Damaged("a member has a stored size that is not its size");
  std::uint16_t crc = 0;
  Meter meter(m.size, budget, put,
              [&crc](const char* p, std::size_t n) { crc = Crc16(crc, p, n); });
  PackedRange in(bytes, e.data, packed);
  std::string why;
  bool decoded = UnpackArc(method, in, m.size, meter.Taker(), why);
  if (!meter.Finish(decoded, why, in)) return false;
  if (crc != Get16(U8(e.header, Crc))) return Damaged("a member fails its CRC check");
  return true;
}

bool ArcArchive::Rewrite(archives::Bytes& old, const archives::Change& change, File& out) {
  const Entry& e = entries_.at(change.index);
  std::string header = e.header;
  if (!change.name.empty()) {
    if (change.name.size() >= NameLength) {
      SetError(ErrorCannotRead, "the new name is too long for an ARC header");
      return false;
    }
    std::string field = change.name;
    field.resize(NameLength, '\0');
    header.replace(Name, NameLength, field);
  }
  Writer to(out);
  if (!Copy(old, 0, e.at, to)) return false;
  writtenCrc_ = Get16(U8(header, Crc));
  if (!change.contents) {
    if (!to.Put(header) || !Copy(old, e.data, e.end, to)) return false;
  } else {
    if (header.size() == OldHeader) header.append(4, '\0');
    header[Method] = 2;
    std::uint64_t headerAt = to.Position();
    std::uint16_t crc = 0;
    std::uint64_t size = 0;
    if (!to.Put(header)) return false;
    auto sum = [&crc](const char* p, std::size_t n) { crc = Crc16(crc, p, n); };
    if (!PutContents(change, to, sum, "an ARC archive", size)) return false;
    unsigned char* h = reinterpret_cast<unsigned char*>(header.data());
    Set32(h + PackedSize, static_cast<std::uint32_t>(size));
    Set32(h + Size, static_cast<std::uint32_t>(size));
    Set16(h + Crc, crc);
    writtenCrc_ = crc;
    if (!to.Again(headerAt, header)) return false;
  }
  writtenEnd_ = to.Position();
  return Copy(old, e.end, old.Size(), to) && to.Drain();
}

bool ArcArchive::CheckRewrite(archives::Bytes& old, archives::Bytes& now,
                              const archives::Change& change) {
  const Entry was = entries_.at(change.index);
  std::string name = change.name.empty() ? members_[change.index].name : change.name;
  ArcArchive reread;
  if (!reread.Read(now)) return false;
  auto differs = [] { return Damaged("the new archive did not read back as it was written"); };
  if (reread.entries_.size() != entries_.size()) return differs();
  const Entry& is = reread.entries_[change.index];
  const archives::Member& member = reread.members_[change.index];
  if (is.at != was.at || is.end != writtenEnd_ || member.name != name ||
      Get16(U8(is.header, Crc)) != writtenCrc_)
    return differs();
  if (!Same(old, 0, was.at, now, 0) || !SameToEnd(old, was.end, now, is.end)) return false;
  if (!change.contents) {
    if (!Same(old, was.data, was.end, now, is.data)) return false;
  } else {
    std::uint64_t budget = member.size;
    if (!reread.Unpack(now, change.index, budget, [](const char*, std::size_t) { return true; }))
      return false;
  }
  *this = std::move(reread);
  return true;
}

// The first header, its mark, a method and a name that fits: cheap, and
// rare in a file that is not an archive.
bool Recognise(archives::Bytes& bytes, const std::string&) {
  // Where the next header is not where this one says (its packed size
  // wrong), reading it says the archive is damaged.
  if (bytes.Size() >= OldHeader && HeaderAt(bytes, 0)) return true;
  // Behind a program, the whole archive, to the file's end.
  return BehindProgram(bytes) != 0 && ArcArchive().Read(bytes);
}

std::unique_ptr<archives::Archive> Make() {
  return std::make_unique<ArcArchive>();
}

// A header's mark and method at the start, or a program before one.
bool Marked(const archives::Ends& ends) {
  return (ends.head[0] == 0x1A && ends.head[1] >= 1 && ends.head[1] <= 30) ||
         archives::StartsAsProgram(ends);
}

}  // namespace

const archives::Format& archives::ArcFormat() {
  static const archives::Format format{.name = "ARC",
                                       .extensions = "ARC PAK EXE",
                                       .Recognise = Recognise,
                                       .Make = Make,
                                       .unpacksAnyMember = true,
                                       .Marked = Marked};
  return format;
}

}  // namespace host

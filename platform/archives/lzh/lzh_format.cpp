// An LZH archive read member by member, its members unpacked by liblhasa's
// decoders, and written anew with one member stored or renamed.
#include "platform/archives/lzh/lzh_format.h"

#include <algorithm>

#include "platform/archives/crc16.h"
#include "platform/archives/lha_decoders.h"
#include "platform/archives/lzh/lzh_headers.h"
#include "platform/archives/old_archive_io.h"
#include "platform/base/dos_time.h"
#include "platform/base/errors.h"
#include "platform/base/little_endian.h"
#include "platform/drive/drive.h"

namespace host::archives {

namespace {

using lzh::Extended;
using lzh::Header;
using lzh::Parsed;

// How far into a self-extractor its archive is looked for.
constexpr std::uint64_t ProgramReach = 64 << 10;

bool MemberDamaged(const std::string& why) {
  return Damaged("a member " + why);
}

bool ReadString(Bytes& bytes, std::uint64_t at, std::size_t count, std::string& out) {
  out.resize(count);
  return count == 0 || bytes.ReadAt(at, out.data(), count);
}

bool StoredMethod(const std::string& method) {
  return method == "-lh0-" || method == "-lz4-" || method == "-pm0-";
}

// A header at `at`, read whole and parsed; false with why set if there is
// none there, or with the error set if the bytes could not be read.
bool ReadHeader(Bytes& bytes, std::uint64_t at, Parsed& parsed, std::string& why, bool& failed) {
  failed = false;
  std::uint64_t size = bytes.Size();
  std::string held;
  std::uint64_t want = std::min<std::uint64_t>(22, size - at);
  for (;;) {
    if (!ReadString(bytes, at, static_cast<std::size_t>(want), held)) {
      failed = true;
      return false;
    }
    std::uint64_t more =
        lzh::HeaderLength(reinterpret_cast<const unsigned char*>(held.data()), held.size(), why);
    if (!why.empty()) return false;
    if (more == 0) break;
    if (more > size - at) {
      why = "a header runs past the end of the file";
      return false;
    }
    want = more;
  }
  return lzh::ParseHeader(held, parsed, why);
}

// Where the archive starts: at the file's start, or behind a DOS program
// (a self-extractor), where the first header that checks lies. -1 if
// nowhere; -2 if the file could not be read.
std::int64_t FindStart(Bytes& bytes) {
  Parsed parsed;
  std::string why;
  bool failed = false;
  std::uint64_t size = bytes.Size();
  if (size < 22) return -1;
  if (ReadHeader(bytes, 0, parsed, why, failed)) return 0;
  if (failed) return -2;
  // A first header with an LZH method's marks that does not hold (its sum
  // or CRC wrong, a field off): an archive, damaged, as reading it says.
  char marks[7];
  if (bytes.ReadAt(0, marks, sizeof marks) && marks[2] == '-' && marks[3] == 'l' &&
      (marks[4] == 'h' || marks[4] == 'z') && marks[6] == '-')
    return 0;
  std::string start;
  if (!ReadString(bytes, 0, static_cast<std::size_t>(std::min(size, ProgramReach)), start))
    return -2;
  if (start.compare(0, 2, "MZ") != 0 && start.compare(0, 2, "ZM") != 0) return -1;
  for (std::size_t i = 2; i + 22 <= start.size(); ++i) {
    const char* h = start.data() + i;
    if (h[2] != '-' || h[3] != 'l' || (h[4] != 'h' && h[4] != 'z') || h[6] != '-') continue;
    why.clear();
    if (ReadHeader(bytes, i, parsed, why, failed)) return static_cast<std::int64_t>(i);
    if (failed) return -2;
  }
  return -1;
}

void DosStamp(const Header& h, Member& m) {
  if (h.level <= 1) {
    m.time = static_cast<std::uint16_t>(h.stamp);
    m.date = static_cast<std::uint16_t>(h.stamp >> 16);
    return;
  }
  DosStampOf(static_cast<std::int64_t>(h.stamp), m.date, m.time);
}

// Where each member lies, beside what the kind is shown of it.
struct Place {
  std::uint64_t at = 0;  // its header
  std::uint64_t length = 0;
  std::uint64_t packed = 0;  // its data follow the header
  std::uint16_t crc = 0;
  std::string method;
  std::uint64_t End() const { return at + length + packed; }
};

// The last part of a name, after its last separator.
std::size_t LastPart(const std::string& name) {
  std::size_t at = name.find_last_of("/\\\xFF");
  return at == std::string::npos ? 0 : at + 1;
}

class LzhArchive : public Archive {
 public:
  bool Read(Bytes& bytes) override {
    members_.clear();
    places_.clear();
    std::int64_t start = FindStart(bytes);
    if (start == -2) return false;
    if (start < 0) return Damaged("it holds no LZH header where one belongs");
    std::uint64_t size = bytes.Size(), at = static_cast<std::uint64_t>(start);
    while (at < size) {
      char first = 0;
      if (!bytes.ReadAt(at, &first, 1)) return false;
      if (first == 0) break;  // the end of the archive; what follows is kept
      Parsed parsed;
      std::string why;
      bool failed = false;
      if (!ReadHeader(bytes, at, parsed, why, failed)) return failed ? false : Damaged(why);
      Place place;
      place.at = at;
      place.length = parsed.length;
      place.packed = parsed.packed;
      place.crc = parsed.header.crc;
      place.method = parsed.header.method;
      if (parsed.packed > size - at - parsed.length)
        return MemberDamaged("runs past the end of the file");
      members_.push_back(Shown(parsed, at));
      places_.push_back(std::move(place));
      at = places_.back().End();
    }
    if (places_.empty()) return Damaged("it holds no members");
    return true;
  }

  const std::vector<Member>& Members() const override { return members_; }
  std::unique_ptr<Archive> CopyReading() const override {
    return std::make_unique<LzhArchive>(*this);
  }

  bool Unpack(Bytes& bytes, std::size_t index, std::uint64_t& budget, const Put& put) override {
    const Member& m = members_[index];
    const Place& p = places_[index];
    if (!old::Unpackable(m)) return false;
    std::uint16_t crc = 0;
    Meter meter(m.size, budget, put,
                [&crc](const char* piece, std::size_t count) { crc = Crc16(crc, piece, count); });
    Put counted = meter.Taker();
    std::uint64_t data = p.at + p.length;
    bool ok = true, failed = false;
    if (m.directory) {
      return true;
    } else if (m.stored) {
      if (p.packed != m.size) return MemberDamaged("has a stored size that is not its size");
      PackedRange in(bytes, data, p.packed);
      ok = PutStored(in, counted);
      if (in.Failed()) return false;
    } else {
      ok = DecodeLha(p.method.c_str(), bytes, data, p.packed, m.size, counted, failed);
    }
    if (failed || meter.Stopped()) return false;
    if (meter.TooLong()) return MemberDamaged("unpacks to more than its declared size");
    if (!meter.Whole()) return MemberDamaged("unpacks to less than its declared size");
    if (!ok) return false;
    if (crc != p.crc) return MemberDamaged("fails its CRC check");
    return true;
  }

  bool Rewrite(Bytes& old, const Change& change, File& out) override {
    const Place& p = places_[change.index];
    std::string bytes, why;
    Parsed parsed;
    bool failed = false;
    if (!ReadHeader(old, p.at, parsed, why, failed)) return failed ? false : Damaged(why);
    Header h = parsed.header;
    if (!change.name.empty() && !Renamed(change, h)) return false;
    old::Writer writer(out);
    if (!old::Copy(old, 0, p.at, writer)) return false;
    std::uint64_t headerAt = writer.Position();
    written_ = Written();
    if (!change.contents) {
      if (!lzh::MakeHeader(h, bytes, why)) return Refused(why);
      written_.crc = h.crc;
      written_.size = parsed.size;
      if (!writer.Put(bytes.data(), bytes.size()) ||
          !old::Copy(old, p.at + p.length, p.at + p.length + p.packed, writer))
        return false;
    } else {
      // The header's length does not depend on its sizes and CRC: a
      // stand-in is written first, and the header once the data are in.
      h.method = "-lh0-";
      if (!lzh::MakeHeader(h, bytes, why)) return Refused(why);
      if (!writer.Put(bytes.data(), bytes.size())) return false;
      std::uint64_t size = 0;
      std::uint16_t crc = 0;
      bool putFailed = false;
      Put put = [&](const char* piece, std::size_t count) {
        if (!writer.Put(piece, count)) return putFailed = true, false;
        size += count;
        crc = Crc16(crc, piece, count);
        return true;
      };
      if (!change.contents(put) || putFailed) return false;
      if (!SetSizes(h, size)) return false;
      h.crc = crc;
      std::string final;
      if (!lzh::MakeHeader(h, final, why)) return Refused(why);
      if (final.size() != bytes.size())
        return Refused("the member's header would change its length");
      if (!writer.Again(headerAt, final)) return false;
      written_.crc = crc;
      written_.size = size;
    }
    written_.at = headerAt;
    written_.end = writer.Position();
    return old::Copy(old, p.End(), old.Size(), writer) && writer.Drain();
  }

  bool CheckRewrite(Bytes& old, Bytes& now, const Change& change) override {
    LzhArchive fresh;
    if (!fresh.Read(now)) return false;
    const Place& p = places_[change.index];
    if (fresh.places_.size() != places_.size() || change.index >= fresh.places_.size() ||
        fresh.places_[change.index].at != written_.at ||
        fresh.places_[change.index].End() != written_.end)
      return Differs();
    const Member& m = fresh.members_[change.index];
    std::string expected = change.name.empty() ? members_[change.index].name : change.name;
    if (m.name != expected || m.size != written_.size ||
        fresh.places_[change.index].crc != written_.crc)
      return Differs();
    if (now.Size() - written_.end != old.Size() - p.End()) return Differs();
    if (!old::Same(old, 0, p.at, now, 0) || !old::Same(old, p.End(), old.Size(), now, written_.end))
      return false;
    if (change.contents) {
      std::uint64_t budget = UINT64_MAX;
      if (!fresh.Unpack(now, change.index, budget, [](const char*, std::size_t) { return true; }))
        return false;
    } else {
      const Place& q = fresh.places_[change.index];
      if (q.packed != p.packed ||
          !old::Same(old, p.at + p.length, p.at + p.length + p.packed, now, q.at + q.length))
        return Differs();
    }
    members_ = std::move(fresh.members_);
    places_ = std::move(fresh.places_);
    return true;
  }

 private:
  // What a rewrite wrote of the changed member.
  struct Written {
    std::uint64_t at = 0, end = 0, size = 0;
    std::uint16_t crc = 0;
  };

  static bool Refused(const std::string& why) {
    SetError(ErrorCannotRead, why);
    return false;
  }

  static bool Differs() { return Damaged("the new archive did not read back as it was written"); }

  // The new name put where the header keeps its last part; the directories
  // before it stay.
  bool Renamed(const Change& change, Header& h) {
    const std::string& was = members_[change.index].name;
    std::size_t keep = LastPart(was), cut = LastPart(change.name);
    if (keep != cut || change.name.compare(0, cut, was, 0, keep) != 0 || cut == change.name.size())
      return Refused("a member is renamed only within its directory");
    std::string* field = &h.name;
    for (Extended& e : h.extended)
      if (e.type == lzh::ExtensionName) field = &e.data;
    field->replace(LastPart(*field), std::string::npos, change.name, cut, std::string::npos);
    return true;
  }

  // The sizes of the data now stored in it.
  static bool SetSizes(Header& h, std::uint64_t size) {
    bool wide = false;
    for (Extended& e : h.extended) {
      if (e.type == lzh::ExtensionSizes && e.data.size() >= 16) {
        for (int i = 0; i < 8; ++i) {
          e.data[i] = static_cast<char>(size >> (8 * i));
          e.data[8 + i] = static_cast<char>(size >> (8 * i));
        }
        wide = true;
      }
    }
    // Level 1 counts its extended headers as packed data.
    std::uint64_t chain = 0;
    if (h.level == 1)
      for (const Extended& e : h.extended) chain += 1 + e.data.size() + 2;
    if (!wide && size + chain > 0xFFFFFFFF)
      return Refused("the member is too large for its header");
    h.packedField = static_cast<std::uint32_t>(size + chain);
    h.sizeField = static_cast<std::uint32_t>(size);
    return true;
  }

  static Member Shown(const Parsed& parsed, std::uint64_t at) {
    const Header& h = parsed.header;
    Member m;
    m.name = parsed.path;
    m.directory = h.method == "-lhd-";
    m.size = m.directory ? 0 : parsed.size;
    m.attribute = h.level <= 1 ? h.attribute : 0;
    for (const Extended& e : h.extended)
      if (e.type == lzh::ExtensionAttribute && !e.data.empty())
        m.attribute = static_cast<std::uint8_t>(e.data[0]);
    DosStamp(h, m);
    m.stored = !m.directory && StoredMethod(h.method);
    m.data = at + parsed.length;
    if (!m.directory && !m.stored) {
      if (!LhaDecodes(h.method.c_str()))
        m.cannotUnpack = "uses compression method " + h.method + ", which klaricom cannot read";
    }
    return m;
  }

  std::vector<Member> members_;
  std::vector<Place> places_;
  Written written_;
};

bool Recognise(Bytes& bytes, const std::string&) {
  return FindStart(bytes) >= 0;
}

std::unique_ptr<Archive> Make() {
  return std::make_unique<LzhArchive>();
}

// A header that bears LZH's marks and passes the check its level carries
// (the sum of a level 0 or 1 header, the CRC-16 of a level 2 one) but that
// the reader refuses.
NotOpened TellNotOpened(Bytes& bytes, std::uint64_t at, std::string_view) {
  auto get = [&bytes, at](std::uint64_t from, std::size_t count, std::uint8_t* into) {
    return at <= bytes.Size() && from <= bytes.Size() - at && count <= bytes.Size() - at - from &&
           bytes.ReadAt(at + from, into, count);
  };
  std::uint8_t h[22];
  if (!get(0, sizeof h, h)) return NotOpened::Nothing;
  bool method = h[2] == '-' && h[3] == 'l' && (h[4] == 'h' || h[4] == 'z') && h[6] == '-' &&
                ((h[5] >= '0' && h[5] <= '9') || (h[5] >= 'a' && h[5] <= 'z'));
  if (!method) return NotOpened::Nothing;
  unsigned level = h[20];
  if (level <= 1) {
    // The header's length and the sum of its bytes lead it.
    unsigned size = h[0];
    if (size < (level == 0 ? 22u : 25u) + h[21]) return NotOpened::Nothing;
    std::vector<std::uint8_t> header(size);
    if (!get(2, size, header.data())) return NotOpened::Nothing;
    unsigned sum = 0;
    for (std::uint8_t byte : header) sum += byte;
    return (sum & 0xFF) == h[1] ? NotOpened::Whole : NotOpened::Nothing;
  }
  if (level == 2) {
    // The whole header's length first; its common extended header, where
    // there is one, holds the CRC-16 of the header with that field as 0.
    std::size_t total = Get16(h);
    if (total < 26) return NotOpened::Nothing;
    std::vector<std::uint8_t> header(total);
    if (!get(0, total, header.data())) return NotOpened::Nothing;
    std::size_t position = 26, size = Get16(header.data() + 24), crcAt = 0;
    while (size != 0) {
      if (size < 3 || position + size > total) return NotOpened::Nothing;
      if (header[position] == 0 && size >= 5) crcAt = position + 1;
      std::size_t next = Get16(header.data() + position + size - 2);
      position += size;
      size = next;
    }
    if (crcAt == 0) return NotOpened::Whole;
    std::uint16_t stored = Get16(header.data() + crcAt);
    header[crcAt] = header[crcAt + 1] = 0;
    return Crc16(0, header.data(), total) == stored ? NotOpened::Whole : NotOpened::Nothing;
  }
  // Level 3: its word size, 4, in place of a length.
  return level == 3 && Get16(h) == 4 ? NotOpened::Whole : NotOpened::Nothing;
}

// A method such as "-lh5-" in the first header, or a program before one.
bool Marked(const Ends& ends) {
  return (ends.head[2] == '-' && ends.head[3] == 'l' && ends.head[6] == '-') ||
         StartsAsProgram(ends);
}

}  // namespace

const Format& LzhFormat() {
  static const Format format{.name = "LZH",
                             .extensions = "LZH LHA EXE",
                             .Recognise = Recognise,
                             .Make = Make,
                             .unpacksAnyMember = true,
                             .TellNotOpened = TellNotOpened,
                             .whole = "an LZH archive",
                             .Marked = Marked};
  return format;
}

}  // namespace host::archives

// ZOO's layout, as its published description gives it, all numbers little
// endian. The archive's header: 20 bytes of text, the tag 0xFDC4A7DC, the
// first directory entry's place and that place negated, two version bytes;
// from version 2 on, where the first entry lies past 42, a header type, the
// archive comment's place and length. Each directory entry: the tag, its
// type (1, or 2 with a variable part), the method, the next entry's place,
// the data's place, the DOS date and time, the data's CRC-16, the unpacked
// and packed sizes, two version bytes, a deleted flag, a structure byte,
// the comment's place and length, and a 13-byte DOS name (51 bytes). Type 2
// goes on with the variable part's length, a time zone, the entry's own
// CRC-16 (56 bytes), then the long name's and directory's lengths and those
// names. The chain ends at an entry whose next place is 0.
#include "platform/archives/zoo/zoo_format.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/archives/lha_decoders.h"
#include "platform/archives/old_archive_io.h"
#include "platform/archives/parts.h"
#include "platform/archives/zoo/unzoo.h"
#include "platform/base/little_endian.h"

namespace host {

namespace {

using namespace old;

constexpr std::uint32_t Tag = 0xFDC4A7DC;
constexpr std::size_t HeaderSize = 34;
constexpr std::size_t LongHeaderSize = 42;
constexpr std::size_t EntrySize = 51;      // type 1
constexpr std::size_t LongEntrySize = 56;  // type 2, before its variable part

// The fields of a directory entry, from its start.
enum Field : std::size_t {
  Type = 4,
  Method = 5,
  Next = 6,
  Offset = 10,
  Date = 14,
  Time = 16,
  FileCrc = 18,
  OriginalSize = 20,
  PackedSize = 24,
  Deleted = 30,
  Comment = 32,
  CommentSize = 36,
  ShortName = 38,
  VariableSize = 51,
  EntryCrc = 54,
  NameLength = 56,
  DirectoryLength = 57,
  LongName = 58,
};

// The archive header's fields.
enum HeaderField : std::size_t { Start = 24, Minus = 28, ArchiveComment = 35 };

const unsigned char* U(const std::string& s, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

std::uint16_t EntryCrcOf(std::string entry) {
  entry[EntryCrc] = entry[EntryCrc + 1] = 0;
  return Crc16(0, entry.data(), entry.size());
}

// A text field up to its first zero.
std::string Text(const std::string& s, std::size_t at, std::size_t count) {
  std::string t = s.substr(at, count);
  return t.substr(0, t.find('\0'));
}

// One directory entry as it lies in the file.
struct Entry {
  std::uint64_t at = 0;
  std::string bytes;  // all of it, the variable part too
  bool Long() const { return bytes[Type] == 2; }
  std::uint32_t Get(std::size_t field) const { return Get32(U(bytes, field)); }
  std::uint64_t End() const { return at + bytes.size(); }
};

// A field to be written anew: at its place in the old file, its bytes.
struct Patch {
  std::uint64_t at;
  std::string bytes;
};

// The runs of bytes where now differs from was, which lies at in the file.
void Differences(std::uint64_t at, const std::string& was, const std::string& now,
                 std::vector<Patch>& patches) {
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i] == was[i]) continue;
    std::size_t j = i;
    while (j < now.size() && now[j] != was[j]) ++j;
    patches.push_back({at + i, now.substr(i, j - i)});
    i = j;
  }
}

class ZooArchive : public archives::Archive {
 public:
  bool Read(archives::Bytes& bytes) override;
  const std::vector<archives::Member>& Members() const override { return members_; }
  std::unique_ptr<archives::Archive> CopyReading() const override {
    return std::make_unique<ZooArchive>(*this);
  }
  bool Unpack(archives::Bytes& bytes, std::size_t index, std::uint64_t& budget,
              const archives::Put& put) override;
  bool Rewrite(archives::Bytes& old, const archives::Change& change, File& out) override;
  bool CheckRewrite(archives::Bytes& old, archives::Bytes& now,
                    const archives::Change& change) override;
  // Written anew, its header's check field would be made right: a change
  // outside the member, which is not made.
  std::string CannotRewrite() const override {
    return checkWrong_ ? "the archive is damaged: its header's check of where its first entry "
                         "lies is wrong, so it is only read"
                       : std::string();
  }

 private:
  // The whole of a rewrite: the old file with the changed member's data
  // [from, to) replaced by length new bytes, and the patches over the rest.
  struct Plan {
    std::uint64_t from = 0, to = 0, length = 0;
    std::vector<Patch> patches;
    std::uint64_t Moved(std::uint64_t at) const { return at < to ? at : at + length - (to - from); }
  };
  bool Places(const archives::Change& change, std::uint64_t length, std::uint16_t crc,
              Plan& plan) const;
  bool Renamed(const archives::Change& change, std::string& entry) const;
  bool Same(archives::Bytes& old, archives::Bytes& now, const Plan& plan) const;

  std::string header_;          // the archive's header
  std::vector<Entry> entries_;  // the chain, deleted entries and its end too
  std::vector<std::size_t> shown_;
  std::vector<archives::Member> members_;
  Plan written_;             // by the last rewrite
  bool checkWrong_ = false;  // the header's negated first place is not that
};

// A ZOO header: its tag, and the first entry's place beside that place
// negated; or, where that check field is wrong, the text ZOO's writers put
// first and a first place within the file past the header, as lsar reads on.
bool HeaderHolds(const unsigned char* h, std::uint64_t size, bool& checkWrong) {
  std::uint32_t start = Get32(h + Start);
  checkWrong = static_cast<std::uint32_t>(start + Get32(h + Minus)) != 0;
  if (Get32(h + 20) != Tag) return false;
  return !checkWrong || (std::memcmp(h, "ZOO ", 4) == 0 && start >= HeaderSize && start < size);
}

bool ZooArchive::Read(archives::Bytes& bytes) {
  entries_.clear();
  shown_.clear();
  members_.clear();
  if (!ReadIn(bytes, 0, HeaderSize, header_)) return false;
  std::uint32_t start = Get32(U(header_, Start));
  if (!HeaderHolds(U(header_, 0), bytes.Size(), checkWrong_))
    return Damaged("its header is not a ZOO archive's");
  if (start < HeaderSize) return Damaged("its first entry lies in its header");
  bool longHeader = start >= LongHeaderSize;
  if (longHeader && !ReadIn(bytes, 0, LongHeaderSize, header_)) return false;
  // Every part the archive's places point at, to be checked for overlaps.
  std::vector<archives::Part> parts = {{0, header_.size()}};
  auto within = [&](std::uint64_t at, std::uint64_t count) {
    return at <= bytes.Size() && count <= bytes.Size() - at;
  };
  if (longHeader) {
    std::uint32_t comment = Get32(U(header_, ArchiveComment));
    std::uint16_t length = Get16(U(header_, ArchiveComment + 4));
    if (comment != 0 && length != 0) {
      if (!within(comment, length)) return Damaged("its comment runs past the end of the file");
      parts.push_back({comment, comment + length});
    }
  }
  for (std::uint64_t at = start;;) {
    Entry e;
    e.at = at;
    if (!ReadIn(bytes, at, EntrySize, e.bytes)) return false;
    if (e.Get(0) != Tag) return Damaged("a directory entry is missing where one should start");
    if (e.bytes[Type] != 1 && e.bytes[Type] != 2)
      return Damaged("a directory entry is of a type the format does not know");
    if (e.Long()) {
      std::string more;
      if (!ReadIn(bytes, at + EntrySize, 2, more)) return false;
      std::size_t variable = Get16(U(more));
      if (!ReadIn(bytes, at, LongEntrySize + variable, e.bytes)) return false;
      if (variable >= 2 && U(e.bytes)[NameLength] + U(e.bytes)[DirectoryLength] + 2u > variable)
        return Damaged("a directory entry's names run past its end");
    }
    parts.push_back({e.at, e.End()});
    std::uint32_t next = e.Get(Next);
    entries_.push_back(e);
    if (next == 0) break;
    if (next < e.End()) return Damaged("a directory entry leads back into the archive");
    at = next;
    if (e.bytes[Deleted] != 0) continue;
    std::uint32_t data = e.Get(Offset), packed = e.Get(PackedSize);
    if (!within(data, packed)) return Damaged("a member's data runs past the end of the file");
    parts.push_back({data, data + packed});
    std::uint32_t comment = e.Get(Comment);
    std::uint16_t commentSize = Get16(U(e.bytes, CommentSize));
    if (comment != 0 && commentSize != 0) {
      if (!within(comment, commentSize))
        return Damaged("a member's comment runs past the end of the file");
      parts.push_back({comment, comment + commentSize});
    }
    archives::Member m;
    m.name = Text(e.bytes, ShortName, 13);
    if (e.Long() && Get16(U(e.bytes, VariableSize)) >= 2) {
      std::size_t name = U(e.bytes)[NameLength], directory = U(e.bytes)[DirectoryLength];
      if (name > 0) m.name = Text(e.bytes, LongName, name);
      std::string path = Text(e.bytes, LongName + name, directory);
      if (!path.empty()) m.name = path + "/" + m.name;
    }
    m.date = Get16(U(e.bytes, Date));
    m.time = Get16(U(e.bytes, Time));
    m.attribute = 0x20;
    m.size = e.Get(OriginalSize);
    m.data = data;
    int method = U(e.bytes)[Method];
    if (method > 2)
      m.cannotUnpack =
          "uses compression method " + std::to_string(method) + ", which klaricom cannot read";
    m.stored = method == 0 && packed == m.size;
    shown_.push_back(entries_.size() - 1);
    members_.push_back(std::move(m));
  }
  // Nothing the places point at may lie over another part.
  if (archives::PartsOverlap(std::move(parts))) return Damaged("two parts of the archive overlap");
  return true;
}

bool ZooArchive::Unpack(archives::Bytes& bytes, std::size_t index, std::uint64_t& budget,
                        const archives::Put& put) {
  const archives::Member& m = members_.at(index);
  if (!Unpackable(m)) return false;
  const Entry& e = entries_[shown_[index]];
  int method = U(e.bytes)[Method];
  std::uint64_t packed = e.Get(PackedSize);
  if (method == 0 && packed != m.size)
    return Damaged("a member has a stored size that is not its size");
  std::uint16_t crc = 0;
  Meter meter(m.size, budget, put,
              [&crc](const char* p, std::size_t n) { crc = Crc16(crc, p, n); });
  PackedRange in(bytes, m.data, packed);
  std::string why;
  bool decoded = false;
  if (method == 2) {
    bool failed = false;
    decoded = archives::DecodeLha("-lh5-", bytes, m.data, packed, m.size, meter.Taker(), failed);
    if (failed) return false;
  } else if (method == 1) {
    decoded = zoo::UnpackLzw(in, m.size, meter.Taker(), why);
  } else {
    decoded = archives::PutStored(in, meter.Taker());
  }
  if (!meter.Finish(decoded, why, in)) return false;
  if (crc != Get16(U(e.bytes, FileCrc))) return Damaged("a member fails its CRC check");
  return true;
}

// The new name put in the DOS name and, where the entry has one, the long
// name: same length, the directory the same.
bool ZooArchive::Renamed(const archives::Change& change, std::string& entry) const {
  const std::string& was = members_[change.index].name;
  std::size_t cut = was.rfind('/') + 1;
  if (change.name.size() != was.size() || change.name.compare(0, cut, was, 0, cut) != 0) {
    SetError(ErrorCannotRead,
             "a ZOO member is renamed only within its directory, to a name as long");
    return false;
  }
  std::string last = change.name.substr(cut);
  std::string shortName = Text(entry, ShortName, 13);
  if (shortName.size() == last.size()) entry.replace(ShortName, last.size(), last);
  if (entry[Type] == 2 && Get16(U(entry, VariableSize)) >= 2 && U(entry)[NameLength] > 0) {
    std::string longName = Text(entry, LongName, U(entry)[NameLength]);
    if (longName.size() == last.size()) entry.replace(LongName, last.size(), last);
  }
  return true;
}

// Where everything lands once the changed member's data are length bytes
// with the CRC crc: each place in the header and the chain that points past
// those data moved, and the changed entry's own fields.
bool ZooArchive::Places(const archives::Change& change, std::uint64_t length, std::uint16_t crc,
                        Plan& plan) const {
  const Entry& changed = entries_[shown_.at(change.index)];
  plan = Plan();
  plan.from = changed.Get(Offset);
  plan.to = change.contents ? plan.from + changed.Get(PackedSize) : plan.from;
  plan.length = change.contents ? length : 0;
  bool fits = true;
  // A place moved, where it points past the changed data.
  auto moved = [&](std::uint32_t value, bool zeroIsNone) {
    if (zeroIsNone && value == 0) return value;
    std::uint64_t to = plan.Moved(value);
    if (to > 0xFFFFFFFFu) fits = false;
    return static_cast<std::uint32_t>(to);
  };
  std::string header = header_;
  unsigned char* h = reinterpret_cast<unsigned char*>(header.data());
  std::uint32_t start = moved(Get32(h + Start), false);
  Set32(h + Start, start);
  Set32(h + Minus, static_cast<std::uint32_t>(-start));
  if (header.size() >= LongHeaderSize)
    Set32(h + ArchiveComment, moved(Get32(h + ArchiveComment), true));
  Differences(0, header_, header, plan.patches);
  for (const Entry& e : entries_) {
    std::string entry = e.bytes;
    unsigned char* b = reinterpret_cast<unsigned char*>(entry.data());
    Set32(b + Next, moved(e.Get(Next), true));
    if (&e != &changed) Set32(b + Offset, moved(e.Get(Offset), false));
    Set32(b + Comment, moved(e.Get(Comment), true));
    if (&e == &changed) {
      if (!change.name.empty() && !Renamed(change, entry)) return false;
      b = reinterpret_cast<unsigned char*>(entry.data());
      if (change.contents) {
        b[Method] = 0;
        Set16(b + FileCrc, crc);
        Set32(b + OriginalSize, static_cast<std::uint32_t>(length));
        Set32(b + PackedSize, static_cast<std::uint32_t>(length));
      }
    }
    // The entry's own CRC, where it holds one that checks, made anew.
    if (e.Long() && entry != e.bytes && Get16(U(e.bytes, EntryCrc)) == EntryCrcOf(e.bytes))
      Set16(b + EntryCrc, EntryCrcOf(entry));
    Differences(e.at, e.bytes, entry, plan.patches);
  }
  if (!fits) {
    SetError(ErrorCannotRead, "the new member is too large for a ZOO archive");
    return false;
  }
  std::sort(plan.patches.begin(), plan.patches.end(),
            [](const Patch& a, const Patch& b) { return a.at < b.at; });
  return true;
}

bool ZooArchive::Rewrite(archives::Bytes& old, const archives::Change& change, File& out) {
  const Entry& changed = entries_[shown_.at(change.index)];
  std::uint64_t from = changed.Get(Offset), to = from + changed.Get(PackedSize);
  Writer writer(out);
  std::uint64_t length = 0;
  std::uint16_t crc = 0;
  if (!change.contents) {
    if (!Copy(old, 0, old.Size(), writer)) return false;
  } else {
    if (!Copy(old, 0, from, writer)) return false;
    auto sum = [&crc](const char* p, std::size_t n) { crc = Crc16(crc, p, n); };
    if (!PutContents(change, writer, sum, "a ZOO archive", length)) return false;
    if (!Copy(old, to, old.Size(), writer)) return false;
  }
  Plan plan;
  if (!Places(change, length, crc, plan)) return false;
  for (const Patch& p : plan.patches)
    if (!writer.Again(plan.Moved(p.at), p.bytes)) return false;
  written_ = std::move(plan);
  return writer.Drain();
}

// Whether now is old as the plan makes it: the bytes around the changed
// data, with the patches over them.
bool ZooArchive::Same(archives::Bytes& old, archives::Bytes& now, const Plan& plan) const {
  std::uint64_t size = old.Size() - (plan.to - plan.from) + plan.length;
  if (now.Size() != size) return Damaged("the new archive did not read back as it was written");
  std::vector<char> a(1 << 16), b(1 << 16);
  for (auto [start, end] :
       {std::pair{std::uint64_t{0}, plan.from}, std::pair{plan.to, old.Size()}}) {
    for (std::uint64_t at = start; at < end;) {
      std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, a.size()));
      if (!old.ReadAt(at, a.data(), part) || !now.ReadAt(plan.Moved(at), b.data(), part))
        return false;
      for (const Patch& p : plan.patches) {
        for (std::size_t k = 0; k < p.bytes.size(); ++k)
          if (p.at + k >= at && p.at + k < at + part) a[p.at + k - at] = p.bytes[k];
      }
      if (std::memcmp(a.data(), b.data(), part) != 0)
        return Damaged("the new archive did not read back as it was written");
      at += part;
    }
  }
  return true;
}

bool ZooArchive::CheckRewrite(archives::Bytes& old, archives::Bytes& now,
                              const archives::Change& change) {
  ZooArchive reread;
  if (!reread.Read(now)) return false;
  auto differs = [] { return Damaged("the new archive did not read back as it was written"); };
  if (reread.members_.size() != members_.size() || reread.entries_.size() != entries_.size())
    return differs();
  std::string name = change.name.empty() ? members_[change.index].name : change.name;
  if (reread.members_[change.index].name != name) return differs();
  if (!Same(old, now, written_)) return false;
  if (change.contents) {
    std::uint64_t budget = reread.members_[change.index].size;
    if (!reread.members_[change.index].stored ||
        !reread.Unpack(now, change.index, budget, [](const char*, std::size_t) { return true; }))
      return false;
  }
  *this = std::move(reread);
  return true;
}

bool Recognise(archives::Bytes& bytes, const std::string&) {
  unsigned char h[HeaderSize];
  if (bytes.Size() < HeaderSize || !bytes.ReadAt(0, h, sizeof h)) return false;
  bool checkWrong = false;
  return HeaderHolds(h, bytes.Size(), checkWrong);
}

std::unique_ptr<archives::Archive> Make() {
  return std::make_unique<ZooArchive>();
}

// The header's tag at its place.
bool Marked(const archives::Ends& ends) {
  return ends.head.size() >= 24 && Get32(ends.head.data() + 20) == Tag;
}

}  // namespace

const archives::Format& archives::ZooFormat() {
  static const archives::Format format{.name = "ZOO",
                                       .extensions = "ZOO",
                                       .Recognise = Recognise,
                                       .Make = Make,
                                       .unpacksAnyMember = true,
                                       .Marked = Marked};
  return format;
}

}  // namespace host

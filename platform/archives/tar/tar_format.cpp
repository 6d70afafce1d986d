// The TAR format: its headers read and checked, its members unpacked where
// they lie.
#include "platform/archives/tar/tar_format.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/archives/member_tree.h"
#include "platform/archives/packed_range.h"
#include "platform/archives/tar/tar_headers.h"
#include "platform/base/dos_time.h"
#include "platform/base/errors.h"

namespace host::archives {

namespace tar {

namespace {

// The longest pax or GNU name header read: far past any real one.
constexpr std::uint64_t MostExtended = 1u << 20;

constexpr std::size_t Chunk = 1 << 16;

std::string Text(const unsigned char* field, std::size_t size) {
  std::size_t length = 0;
  while (length < size && field[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(field), length);
}

bool Ustar(const Header& h) {
  return std::memcmp(h.data() + MagicAt, "ustar", 5) == 0 &&
         (h[MagicAt + 5] == 0 || h[MagicAt + 5] == ' ');
}

bool Zeros(const Header& h) {
  return std::all_of(h.begin(), h.end(), [](unsigned char c) { return c == 0; });
}

// The header's own name: a POSIX header's prefix and name joined by "/"
// (a GNU header keeps other fields where the prefix would be).
std::string HeaderName(const Header& h) {
  std::string name = Text(h.data() + NameAt, NameSize);
  bool posix = std::memcmp(h.data() + MagicAt, "ustar\0", 6) == 0;
  std::string prefix = posix ? Text(h.data() + PrefixAt, PrefixSize) : std::string();
  return prefix.empty() ? name : prefix + "/" + name;
}

// Reads the extended header's data (a pax header's records, a GNU long name).
bool ReadExtended(Bytes& bytes, std::uint64_t at, std::uint64_t size, std::string& data) {
  if (size > MostExtended) return Damaged("an extended header is larger than 1 MiB");
  data.resize(static_cast<std::size_t>(size));
  return size == 0 || bytes.ReadAt(at, data.data(), data.size());
}

}  // namespace

bool ChecksumHolds(const Header& h) {
  std::uint64_t stored = 0;
  const unsigned char* field = h.data() + SumAt;
  std::size_t i = 0;
  while (i < SumSize && field[i] == ' ') ++i;
  std::size_t digits = 0;
  for (; i < SumSize && field[i] >= '0' && field[i] <= '7'; ++i, ++digits)
    stored = stored * 8 + (field[i] - '0');
  if (digits == 0 || (i < SumSize && field[i] != 0 && field[i] != ' ')) return false;
  std::uint64_t sum = 0;
  std::int64_t signedSum = 0;
  for (std::size_t k = 0; k < Block; ++k) {
    unsigned char c = k >= SumAt && k < SumAt + SumSize ? ' ' : h[k];
    sum += c;
    signedSum += static_cast<signed char>(c);
  }
  return sum == stored || static_cast<std::uint64_t>(signedSum) == stored;
}

void SetChecksum(Header& h) {
  std::memset(h.data() + SumAt, ' ', SumSize);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits, a NUL and a space, as ustar writers have it.
  for (int i = 5; i >= 0; --i, sum >>= 3)
    h[SumAt + i] = static_cast<unsigned char>('0' + (sum & 7));
  h[SumAt + 6] = 0;
}

bool NumberOf(const unsigned char* field, std::size_t size, std::uint64_t& value) {
  value = 0;
  if ((field[0] & 0x80) != 0) {
    // Base-256, big-endian; a negative number (0xFF first) is no size.
    if (field[0] == 0xFF) return false;
    value = field[0] & 0x7F;
    for (std::size_t i = 1; i < size; ++i) {
      if (value >> 55 != 0) return false;
      value = value << 8 | field[i];
    }
    return true;
  }
  std::size_t i = 0;
  while (i < size && field[i] == ' ') ++i;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60 != 0) return false;
    value = value * 8 + (field[i] - '0');
  }
  for (; i < size; ++i)
    if (field[i] != 0 && field[i] != ' ') return false;
  return true;
}

bool SetNumber(unsigned char* field, std::size_t size, std::uint64_t value) {
  // size - 1 octal digits and a NUL, where it fits; base-256 past that.
  if (size - 1 >= 22 || value >> (3 * (size - 1)) == 0) {
    for (std::size_t i = size - 1; i-- > 0; value >>= 3)
      field[i] = static_cast<unsigned char>('0' + (value & 7));
    field[size - 1] = 0;
    return true;
  }
  if (size <= 8 && value >> (8 * (size - 1) - 1) != 0) return false;
  for (std::size_t i = size; i-- > 1; value >>= 8) field[i] = static_cast<unsigned char>(value);
  field[0] = 0x80;
  return true;
}

bool PaxRecords(const std::string& data, std::vector<PaxRecord>& records) {
  records.clear();
  std::size_t at = 0;
  while (at < data.size()) {
    // A run of NULs pads the data after its last record.
    if (data[at] == 0) {
      if (data.find_first_not_of('\0', at) != std::string::npos) return false;
      break;
    }
    std::size_t space = data.find(' ', at);
    if (space == std::string::npos || space == at || space - at > 12) return false;
    std::uint64_t length = 0;
    for (std::size_t i = at; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') return false;
      length = length * 10 + static_cast<std::uint64_t>(data[i] - '0');
    }
    if (length < space - at + 3 || length > data.size() - at || data[at + length - 1] != '\n')
      return false;
    std::string body = data.substr(space + 1, at + length - 1 - (space + 1));
    std::size_t equals = body.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    records.push_back({body.substr(0, equals), body.substr(equals + 1), data.substr(at, length)});
    at += length;
  }
  return true;
}

std::string PaxRecordOf(const std::string& key, const std::string& value) {
  // The length counts its own digits: the first count that holds itself.
  std::size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

namespace {

// A decimal number of a pax record: digits alone, no more than fit.
bool Decimal(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::stoull(text);
  return true;
}

// What a member's pax records say of it as a sparse file (GNU's formats
// 0.0, 0.1 and 1.0).
struct PaxSparse {
  bool any = false;
  bool mapInData = false;  // 1.0
  bool haveSize = false;
  std::uint64_t size = 0;
  std::string name;
  std::vector<std::uint64_t> numbers;  // offset, size, offset, size...
  bool bad = false;
  void Take(const PaxRecord& r) {
    any = true;
    std::uint64_t n = 0;
    std::string key = r.key.substr(11);
    if (key == "size" || key == "realsize") {
      haveSize = Decimal(r.value, size);
      bad |= !haveSize;
    } else if (key == "name") {
      name = r.value;
    } else if (key == "major") {
      mapInData = r.value == "1";
    } else if (key == "offset" || key == "numbytes") {
      // 0.0: each piece as its two records, in their order.
      bad |= !Decimal(r.value, n) || (numbers.size() % 2 == 0) != (key == "offset");
      numbers.push_back(n);
    } else if (key == "map") {
      for (std::size_t at = 0; at <= r.value.size() && !r.value.empty();) {
        std::size_t comma = std::min(r.value.find(',', at), r.value.size());
        bad |= !Decimal(r.value.substr(at, comma - at), n);
        numbers.push_back(n);
        at = comma + 1;
      }
    }
  }
};

// GNU's own sparse map: four pieces in the header, 21 in each block that
// follows while the one before says more follow. data is past the last.
bool OldSparseMap(Bytes& bytes, const Header& h, std::uint64_t& data,
                  std::vector<std::uint64_t>& numbers, const std::string& where) {
  auto take = [&](const unsigned char* entries, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      const unsigned char* entry = entries + 24 * k;
      if (entry[12] == 0) return true;  // an empty piece ends the list
      std::uint64_t at = 0, size = 0;
      if (!NumberOf(entry, 12, at) || !NumberOf(entry + 12, 12, size)) return false;
      numbers.push_back(at);
      numbers.push_back(size);
    }
    return true;
  };
  if (!take(h.data() + 386, 4)) return Damaged(where + " has a sparse map that holds no numbers");
  for (unsigned char more = h[482]; more != 0; data += Block) {
    Header map;
    if (bytes.Size() - data < Block || !bytes.ReadAt(data, map.data(), Block))
      return Damaged(where + " has its sparse map cut short");
    if (!take(map.data(), 21)) return Damaged(where + " has a sparse map that holds no numbers");
    more = map[504];
  }
  return true;
}

// GNU's pax format 1.0 keeps the map at the start of the data: the count of
// pieces and each piece's offset and size, one decimal a line, padded to a
// block.
bool MapInData(Bytes& bytes, Entry& e, std::vector<std::uint64_t>& numbers,
               const std::string& where) {
  std::string text;
  if (!ReadExtended(bytes, e.data, std::min(e.stored, MostExtended), text)) return false;
  std::size_t at = 0;
  auto number = [&](std::uint64_t& n) {
    std::size_t line = text.find('\n', at);
    if (line == std::string::npos || !Decimal(text.substr(at, line - at), n)) return false;
    at = line + 1;
    return true;
  };
  std::uint64_t count = 0;
  if (!number(count) || count > text.size() / 4)
    return Damaged(where + " has a sparse map that holds no numbers");
  for (std::uint64_t k = 0; k < 2 * count; ++k) {
    std::uint64_t n = 0;
    if (!number(n)) return Damaged(where + " has a sparse map that holds no numbers");
    numbers.push_back(n);
  }
  e.mapSize = (at + Block - 1) / Block * Block;
  if (e.mapSize > e.stored) return Damaged(where + " has a sparse map that does not fit its data");
  return true;
}

// The pieces of a sparse member from its map: in order, none over another,
// all within its size, and together the data stored.
bool SparsePieces(Entry& e, const std::vector<std::uint64_t>& numbers, std::uint64_t size,
                  const std::string& where) {
  if (numbers.size() % 2 != 0) return Damaged(where + " has a sparse map that holds no numbers");
  std::uint64_t reached = 0, stored = 0;
  for (std::size_t k = 0; k < numbers.size(); k += 2) {
    std::uint64_t at = numbers[k], length = numbers[k + 1];
    if (at < reached || at > size || length > size - at || length > e.stored - e.mapSize - stored)
      return Damaged(where + " has a sparse map that does not fit its member");
    e.pieces.push_back({at, length});
    reached = at + length;
    stored += length;
  }
  if (stored != e.stored - e.mapSize)
    return Damaged(where + " has a sparse map that does not fit its data");
  return true;
}

}  // namespace

bool ReadArchive(Bytes& bytes, Listing& archive) {
  archive = Listing();
  const std::uint64_t size = bytes.Size();
  std::uint64_t at = 0;
  Entry next;
  next.start = None;
  std::string paxPath, longName, paxLink, longLink;
  bool havePaxPath = false, havePaxSize = false, haveLongName = false, havePaxLink = false,
       haveLongLink = false;
  std::uint64_t paxSize = 0;
  std::int64_t paxTime = -1;
  PaxSparse sparse;
  // The last member so far at each place, which a hard link names: made at
  // the first link, so that an archive of none pays nothing for it.
  std::unordered_map<std::string, std::size_t> byPlace;
  bool linked = false;
  while (size - at >= Block) {
    Header h;
    if (!bytes.ReadAt(at, h.data(), Block)) return false;
    if (Zeros(h)) break;
    std::string where = "the header at byte " + std::to_string(at);
    if (!ChecksumHolds(h)) return Damaged(where + " fails its checksum");
    std::uint64_t stored = 0;
    if (!NumberOf(h.data() + SizeAt, SizeSize, stored)) return Damaged(where + " holds no size");
    unsigned char type = h[TypeAt];
    // GNU's old sparse header counts the blocks of its map as its own.
    std::uint64_t data = at + Block;
    std::vector<std::uint64_t> oldMap;
    if (type == 'S' && !OldSparseMap(bytes, h, data, oldMap, where)) return false;
    if (stored > size - data) return Damaged(where + " has more data than the file holds");
    std::uint64_t end = data + (stored + Block - 1) / Block * Block;
    if (end > size) end = size;  // the last block's padding cut off: its data is whole
    if (next.start == None) next.start = at;
    if (type == 'x' || type == 'X' || type == 'L' || type == 'K' || type == 'g' || type == 'V') {
      std::string extended;
      if (type == 'x' || type == 'X') {
        if (!ReadExtended(bytes, data, stored, extended)) return false;
        std::vector<PaxRecord> records;
        if (!PaxRecords(extended, records)) return Damaged(where + " holds no pax records");
        for (const PaxRecord& r : records) {
          if (r.key == "path") {
            paxPath = r.value;
            havePaxPath = true;
            next.paxPath = true;
          } else if (r.key == "linkpath") {
            paxLink = r.value;
            havePaxLink = true;
            next.paxLink = true;
          } else if (r.key == "size") {
            havePaxSize = Decimal(r.value, paxSize);
            if (!havePaxSize) return Damaged(where + " holds a size that is none");
          } else if (r.key == "mtime") {
            paxTime = std::atoll(r.value.c_str());
          } else if (r.key.rfind("GNU.sparse.", 0) == 0) {
            sparse.Take(r);
          }
        }
        if (sparse.bad) return Damaged(where + " has a sparse map that holds no numbers");
        next.pax = at;
        next.paxSize = stored;
      } else if (type == 'L' || type == 'K') {
        if (!ReadExtended(bytes, data, stored, extended)) return false;
        std::string text = extended.substr(0, extended.find('\0'));
        if (type == 'L') {
          longName = std::move(text);
          haveLongName = true;
          next.longName = at;
          next.longNameSize = stored;
        } else {
          longLink = std::move(text);
          haveLongLink = true;
          next.longLink = at;
          next.longLinkSize = stored;
        }
      }
      at = end;
      continue;
    }
    if (havePaxSize) {
      if (paxSize > size - data) return Damaged(where + " has more data than the file holds");
      stored = paxSize;
      end = std::min(size, data + (stored + Block - 1) / Block * Block);
    }
    next.header = at;
    next.data = data;
    next.stored = stored;
    next.end = end;
    next.headerName = HeaderName(h);
    Member m;
    m.name = havePaxPath ? paxPath : haveLongName ? longName : next.headerName;
    bool file = type == '0' || type == 0 || type == '7' || type == 'S';
    if (file && sparse.any && !sparse.name.empty()) {
      m.name = sparse.name;
      next.sparseName = sparse.name;
    }
    if (m.name.empty()) return Damaged(where + " names no member");
    m.directory = type == '5' || (file && type != 'S' && m.name.back() == '/' && stored == 0);
    std::uint64_t realSize = stored;
    if (m.directory) {
      file = false;
    } else if (type == '1') {
      next.linkName = havePaxLink    ? paxLink
                      : haveLongLink ? longLink
                                     : Text(h.data() + LinkAt, LinkSize);
    } else if (type == '2' || type == '3' || type == '4' || type == '6') {
      // What tar makes of these is no file of a drive, as on the host.
      m.listed = false;
    } else if (!file) {
      m.cannotUnpack = type == 'M'
                           ? "it continues from another volume, which klaricom does not read"
                           : "it is a kind of TAR member that klaricom does not read";
    } else if (type == 'S') {
      next.sparse = next.oldSparse = true;
      if (!NumberOf(h.data() + 483, 12, realSize)) return Damaged(where + " holds no size");
      if (!SparsePieces(next, oldMap, realSize, where)) return false;
    } else if (sparse.any) {
      next.sparse = true;
      std::vector<std::uint64_t>& numbers = sparse.numbers;
      if (sparse.mapInData && !MapInData(bytes, next, numbers, where)) return false;
      if (!sparse.haveSize) return Damaged(where + " holds a sparse member of no size");
      realSize = sparse.size;
      if (!SparsePieces(next, numbers, realSize, where)) return false;
    }
    std::uint64_t mtime = 0;
    std::int64_t seconds = paxTime;
    if (seconds < 0 && NumberOf(h.data() + MtimeAt, MtimeSize, mtime) && mtime < INT64_MAX)
      seconds = static_cast<std::int64_t>(mtime);
    DosStampOf(std::max<std::int64_t>(seconds, 0), m.date, m.time);
    std::size_t index = archive.entries.size();
    if (file) {
      next.holder = index;
      m.size = realSize;
      m.stored = !next.sparse;
      m.data = data + next.mapSize;
    } else if (!m.cannotUnpack.empty()) {
      // Its size, for its line where it is large enough to be infected.
      m.size = stored;
    } else if (type == '1') {
      // A hard link shows the data of the member it names, the last one of
      // that name before it, as tar links it; one that names none is
      // nothing tar can make.
      if (!linked) {
        linked = true;
        for (std::size_t i = 0; i < archive.members.size(); ++i)
          byPlace[PlaceOf(archive.members[i].name)] = i;
      }
      auto named = byPlace.find(PlaceOf(next.linkName));
      std::size_t holder =
          named == byPlace.end() ? SIZE_MAX : archive.entries[named->second].holder;
      if (holder == SIZE_MAX) {
        m.listed = false;
      } else {
        next.target = named->second;
        next.holder = holder;
        const Member& theirs = archive.members[holder];
        m.size = theirs.size;
        m.stored = theirs.stored;
        m.data = theirs.data;
        m.cannotUnpack = theirs.cannotUnpack;
        m.cannotUnpackVerdict = theirs.cannotUnpackVerdict;
      }
    }
    if (linked) byPlace[PlaceOf(m.name)] = index;
    archive.entries.push_back(next);
    archive.members.push_back(std::move(m));
    next = Entry();
    next.start = None;
    havePaxPath = havePaxSize = haveLongName = havePaxLink = haveLongLink = false;
    sparse = PaxSparse();
    paxTime = -1;
    at = end;
  }
  if (next.start != None && (next.pax != None || next.longName != None || next.longLink != None))
    return Damaged("an extended header at byte " + std::to_string(next.start) +
                   " is followed by no member");
  // A global header or a label after the last member is kept with the rest.
  archive.rest = archive.entries.empty() ? 0 : archive.entries.back().end;
  KeepLastCopies(archive.members);
  return true;
}

namespace {

// count bytes of the archive from at, given to put.
bool PutBytes(Bytes& bytes, std::uint64_t at, std::uint64_t count, const Put& put) {
  PackedRange in(bytes, at, count);
  return PutStored(in, put);
}

bool PutZeros(std::uint64_t count, const Put& put) {
  static const char zeros[Chunk] = {};
  for (std::uint64_t done = 0; done < count;) {
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, Chunk));
    if (!put(zeros, part)) return false;
    done += part;
  }
  return true;
}

// The member's contents: its data where it lies, or that of the member a
// hard link names; a sparse member's pieces with zeros between them.
bool Unpack(Bytes& bytes, const Listing& archive, std::size_t index, std::uint64_t& budget,
            const Put& put) {
  const Member& m = archive.members.at(index);
  if (!m.cannotUnpack.empty()) {
    SetError(ErrorCannotRead, m.cannotUnpack, m.cannotUnpackVerdict);
    return false;
  }
  if (m.size > budget) {
    SetError(ErrorDamaged,
             "the archive unpacks to more than the limit for one archive (--unpack-limit)",
             VerdictOverLimit);
    return false;
  }
  budget -= m.size;
  std::size_t holder = archive.entries[index].holder;
  const Entry& e = archive.entries[holder == SIZE_MAX ? index : holder];
  if (!e.sparse) return PutBytes(bytes, m.data, m.size, put);
  std::uint64_t reached = 0, from = m.data;
  for (const Entry::Piece& piece : e.pieces) {
    if (!PutZeros(piece.at - reached, put) || !PutBytes(bytes, from, piece.size, put)) return false;
    from += piece.size;
    reached = piece.at + piece.size;
  }
  return PutZeros(m.size - reached, put);
}

class TarArchive : public archives::Archive {
 public:
  bool Read(Bytes& bytes) override { return ReadArchive(bytes, tar_); }
  const std::vector<Member>& Members() const override { return tar_.members; }
  std::unique_ptr<archives::Archive> CopyReading() const override {
    return std::make_unique<TarArchive>(*this);
  }
  bool Unpack(Bytes& bytes, std::size_t index, std::uint64_t& budget, const Put& put) override {
    return tar::Unpack(bytes, tar_, index, budget, put);
  }
  bool Rewrite(Bytes& old, const Change& change, File& out) override {
    return tar::Rewrite(old, tar_, change, out, written_);
  }
  bool CheckRewrite(Bytes& old, Bytes& now, const Change& change) override {
    tar::Listing after;
    if (!tar::CheckRewrite(old, tar_, now, change, written_, after)) return false;
    tar_ = std::move(after);
    return true;
  }

 private:
  tar::Listing tar_;
  Written written_;
};

// A header of a tar from before ustar (V7): no magic, a name, octal mode,
// owner, size and time fields, and the type of a file, a link or a
// directory; with its checksum, other bytes match it by chance only rarely.
bool V7(const Header& h) {
  if (!std::all_of(h.begin() + MagicAt, h.begin() + MagicAt + 8,
                   [](unsigned char c) { return c == 0; }))
    return false;
  std::size_t name = 0;
  while (name < NameSize && h[NameAt + name] >= 0x20 && h[NameAt + name] != 0x7F) ++name;
  if (name == 0 || (name < NameSize && h[NameAt + name] != 0)) return false;
  unsigned char type = h[TypeAt];
  if (type != 0 && type != '0' && type != '1' && type != '2' && type != '5') return false;
  constexpr std::size_t ModeAt = 100, OwnerAt = 108, GroupAt = 116, IdSize = 8;
  std::uint64_t value = 0;
  for (std::size_t at : {ModeAt, OwnerAt, GroupAt})
    if (h[at] == 0 || (h[at] & 0x80) != 0 || !NumberOf(h.data() + at, IdSize, value)) return false;
  return h[SizeAt] != 0 && (h[SizeAt] & 0x80) == 0 &&
         NumberOf(h.data() + SizeAt, SizeSize, value) && h[MtimeAt] != 0 &&
         NumberOf(h.data() + MtimeAt, MtimeSize, value);
}

// A first header with the ustar magic and a right checksum, that does not
// continue a member from another volume, or a V7 one with a right checksum.
bool Recognise(Bytes& bytes, const std::string&) {
  Header h;
  if (bytes.Size() < Block || !bytes.ReadAt(0, h.data(), Block)) return false;
  return (Ustar(h) || V7(h)) && ChecksumHolds(h) && h[TypeAt] != 'M';
}

std::unique_ptr<archives::Archive> Make() {
  return std::make_unique<TarArchive>();
}

// A GNU volume after the first ('M', a member begun in the volume before),
// at a file's start.
NotOpened TellNotOpened(Bytes& bytes, std::uint64_t at, std::string_view) {
  Header h;
  if (at != 0 || bytes.Size() < Block || !bytes.ReadAt(0, h.data(), Block) || !Ustar(h) ||
      !ChecksumHolds(h))
    return NotOpened::Nothing;
  return h[TypeAt] == 'M' ? NotOpened::Volume : NotOpened::Whole;
}

}  // namespace

// A POSIX header's magic, or a V7 header: a name, no magic, and a checksum
// of octal digits.
bool Marked(const Ends& ends) {
  std::span<const std::uint8_t> h = ends.head;
  if (MarkAt(h, 257, "ustar")) return true;
  return h.size() >= 512 && h[0] > 0x20 &&
         std::string_view(" 01234567").find(static_cast<char>(h[148])) != std::string_view::npos &&
         std::all_of(h.begin() + 257, h.begin() + 263, [](std::uint8_t c) { return c == 0; });
}

}  // namespace tar

const Format& TarFormat() {
  static const Format format{.name = "TAR",
                             .extensions = "TAR",
                             .Recognise = tar::Recognise,
                             .Make = tar::Make,
                             .unpacksAnyMember = true,
                             .TellNotOpened = tar::TellNotOpened,
                             .whole = "a TAR archive",
                             .Marked = tar::Marked};
  return format;
}

}  // namespace host::archives

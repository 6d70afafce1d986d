// The ZIP format's records: the end records, the central directory and the
// local headers, read, checked and written anew.
#include "platform/zip_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/drive.h"
#include "platform/host.h"

namespace host::zip {

namespace {

constexpr std::uint32_t LocalSignature = 0x04034b50;
constexpr std::uint32_t CentralSignature = 0x02014b50;
constexpr std::uint32_t EndSignature = 0x06054b50;
constexpr std::uint32_t Zip64EndSignature = 0x06064b50;
constexpr std::uint32_t Zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t DescriptorSignature = 0x08074b50;
constexpr std::uint16_t Zip64Extra = 0x0001;
constexpr std::size_t LocalLength = 30;
constexpr std::size_t CentralLength = 46;
constexpr std::size_t EndLength = 22;
constexpr std::size_t Zip64EndLength = 56;
constexpr std::size_t LocatorLength = 20;
// The largest central directory read: some 500,000 members.
constexpr std::uint64_t MostCentral = 64u << 20;

// Takes unsigned bytes, so that one of 0x80 or more is not widened with its sign. The bytes 34 12
// read as 0x1234. Callers see to it that they are there.
std::uint16_t Get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Get64(const unsigned char* p) {
  return Get32(p) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}
const unsigned char* Bytes8(const std::string& s, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// Takes a 64-bit value and drops what is above its width, so a caller has to test or mark a value
// too large for the field.
void Put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint64_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, (v >> 16) & 0xFFFF);
}
void Put64(std::string& out, std::uint64_t v) {
  Put32(out, v & 0xFFFFFFFF);
  Put32(out, v >> 32);
}
void Set32(std::string& s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Set16(std::string& s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 2; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool Damaged(const std::string& why) {
  SetError(ErrorDamaged, "the archive is damaged: " + why);
  return false;
}

// A count of 0 does not read at all, so an empty part at the very end of the file is no error.
bool ReadString(Bytes& bytes, std::uint64_t position, std::size_t count, std::string& out) {
  out.resize(count);
  return count == 0 || bytes.ReadAt(position, out.data(), count);
}

// One extra field of a block of them: its place and length, or false.
struct Field {
  std::uint16_t id = 0;
  std::size_t at = 0;  // its data
  std::size_t length = 0;
};
// Moves at past the field on success alone. A field torn by the end of the block leaves at where
// the field began, and WithoutZip64 needs that to keep the rest.
bool NextField(const std::string& extra, std::size_t& at, Field& field) {
  if (at + 4 > extra.size()) return false;
  field.id = Get16(Bytes8(extra, at));
  field.length = Get16(Bytes8(extra, at + 2));
  field.at = at + 4;
  if (field.at + field.length > extra.size()) return false;
  at = field.at + field.length;
  return true;
}

// The Zip64 values that stand in for the 32-bit fields set to all ones, in
// the order the format gives them; false if the field is too short for them.
bool ReadZip64(const std::string& extra, std::uint64_t* values[], const bool wanted[], int count) {
  // The field holds just the wanted values, packed together: with the offset alone wanted it is at
  // the field's start, with one size wanted too it is 8 bytes in. The fourth value, the disk
  // number, is 4 bytes wide. The first Zip64 field decides; without one the answer is true if
  // nothing was wanted.
  std::size_t at = 0;
  Field field;
  while (NextField(extra, at, field)) {
    if (field.id != Zip64Extra) continue;
    std::size_t p = field.at;
    for (int i = 0; i < count; ++i) {
      if (!wanted[i]) continue;
      std::size_t width = i == 3 ? 4 : 8;
      if (p + width > field.at + field.length) return false;
      *values[i] = width == 8 ? Get64(Bytes8(extra, p)) : Get32(Bytes8(extra, p));
      p += width;
    }
    return true;
  }
  for (int i = 0; i < count; ++i)
    if (wanted[i]) return false;
  return true;
}

// The extra fields without the Zip64 one.
std::string WithoutZip64(const std::string& extra) {
  std::string kept;
  std::size_t at = 0, start = 0;
  Field field;
  while (NextField(extra, at, field)) {
    if (field.id != Zip64Extra) kept.append(extra, start, at - start);
    start = at;
  }
  kept.append(extra, start, std::string::npos);  // a torn last field, as it was
  return kept;
}

// central is an offset from a base that is not known yet, while records, endAt and after are
// positions in the file itself. Setting the two against each other is what later gives the base.
struct End {
  std::uint64_t entries = 0;
  std::uint64_t central = 0;  // as stored
  std::uint64_t centralSize = 0;
  std::uint64_t records = 0;  // where the end records begin
  std::uint64_t endAt = 0;    // the end record
  std::uint64_t after = 0;    // past it and its comment
  bool zip64 = false;
  std::uint32_t zip64Versions = 0;  // made by, and needed, of the Zip64 end record
  unsigned marks = 0;  // which of its fields are all ones (as in Archive)
  bool multiDisk = false;
  std::string comment;
};

// The end record at offset found of tail (the file's bytes from tailAt on)
// and the Zip64 records before it where it has them. False if it is not
// one; with ErrorDamaged set where its Zip64 records are missing.
bool ParseEnd(Bytes& bytes, const std::string& tail, std::uint64_t tailAt, std::size_t found,
              End& end) {
  // found must leave at least EndLength bytes in tail, for the comment's length is read before the
  // signature and the bounds are tested.
  end = End();
  const unsigned char* e = Bytes8(tail, found);
  std::size_t commentLength = Get16(e + 20);
  if (Get32(e) != EndSignature || found + EndLength + commentLength > tail.size()) return false;
  end.endAt = tailAt + found;
  end.after = end.endAt + EndLength + commentLength;
  end.records = end.endAt;
  std::uint16_t disk = Get16(e + 4), centralDisk = Get16(e + 6);
  std::uint16_t here = Get16(e + 8), total = Get16(e + 10);
  end.centralSize = Get32(e + 12);
  end.central = Get32(e + 16);
  end.entries = total;
  end.comment.assign(reinterpret_cast<const char*>(e + EndLength), commentLength);
  bool marked = disk == 0xFFFF || centralDisk == 0xFFFF || here == 0xFFFF || total == 0xFFFF ||
                end.centralSize == 0xFFFFFFFF || end.central == 0xFFFFFFFF;
  std::string locator;
  if (end.endAt >= LocatorLength &&
      ReadString(bytes, end.endAt - LocatorLength, LocatorLength, locator) &&
      Get32(Bytes8(locator)) == Zip64LocatorSignature) {
    // The Zip64 end record lies just before its locator; its stored offset
    // counts from the same base as the others, which is not known yet.
    std::uint64_t at = end.endAt - LocatorLength - Zip64EndLength;
    std::string record;
    // In a small file the subtraction above wraps; the first test stops here before at is used.
    if (end.endAt < LocatorLength + Zip64EndLength ||
        !ReadString(bytes, at, Zip64EndLength, record) ||
        Get32(Bytes8(record)) != Zip64EndSignature)
      return marked ? Damaged("its Zip64 end record is missing") : false;
    const unsigned char* z = Bytes8(record);
    end.zip64 = true;
    end.zip64Versions = Get32(z + 12);
    end.marks = (here == 0xFFFF ? 1u : 0u) | (total == 0xFFFF ? 2u : 0u) |
                (end.centralSize == 0xFFFFFFFF ? 4u : 0u) | (end.central == 0xFFFFFFFF ? 8u : 0u);
    end.records = at;
    // Disk numbers have 32 bits in this record. Cut to 16 bits, 0x10000 would turn into 0 and pass
    // for the first disk; the limit keeps it above 0.
    disk = static_cast<std::uint16_t>(std::min<std::uint32_t>(Get32(z + 16), 0xFFFE));
    centralDisk = static_cast<std::uint16_t>(std::min<std::uint32_t>(Get32(z + 20), 0xFFFE));
    std::uint64_t onDisk = Get64(z + 24);
    end.entries = Get64(z + 32);
    end.centralSize = Get64(z + 40);
    end.central = Get64(z + 48);
    end.multiDisk = disk != 0 || centralDisk != 0 || onDisk != end.entries ||
                    Get32(Bytes8(locator, 4)) != 0 || Get32(Bytes8(locator, 16)) > 1;
  } else {
    if (marked) return Damaged("its Zip64 end record is missing");
    end.multiDisk = disk != 0 || centralDisk != 0 || here != total;
  }
  return true;
}

// The central directory starts where the end record puts it: just before
// the end records, at or past its stored offset.
bool CentralWhereSaid(Bytes& bytes, const End& end) {
  // Tested before the subtraction, which is unsigned and would wrap. With the end records at 1000
  // and a size of 200 the directory starts at 800: a stored offset of 800 passes, 700 passes too
  // and means 100 bytes in front of the archive, 900 does not.
  if (end.centralSize > end.records) return false;
  std::uint64_t central = end.records - end.centralSize;
  if (end.central > central) return false;
  if (end.entries == 0) return end.centralSize == 0;
  std::string signature;
  return ReadString(bytes, central, 4, signature) && Get32(Bytes8(signature)) == CentralSignature;
}

// Finds the end record in the file's last window bytes: the one whose
// comment ends the file, else, as Info-ZIP looks for it, the last one
// before bytes that follow it (padding, a transfer's filler), as long as
// its central directory is where it says.
bool ReadEnd(Bytes& bytes, std::uint64_t window, End& end) {
  std::uint64_t size = bytes.Size();
  std::uint64_t take = std::min<std::uint64_t>(size, window);
  std::string tail;
  if (take < EndLength || !ReadString(bytes, size - take, static_cast<std::size_t>(take), tail))
    return false;
  std::uint64_t tailAt = size - take;
  // This record is tried first and parsed once more at the end, as the tries between overwrite
  // end. That last parse returns true without CentralWhereSaid holding, so ReadArchive and
  // LooksLikeArchive test the directory's place themselves.
  long exact = FindEndRecord(tail);
  if (exact >= 0 && ParseEnd(bytes, tail, tailAt, static_cast<std::size_t>(exact), end) &&
      CentralWhereSaid(bytes, end))
    return true;
  bool cut = false;
  // Goes from the last possible place down to 0. The test sees at before it is lowered, so a tail
  // of 22 bytes gives one turn, with at = 0.
  for (std::size_t at = tail.size() - EndLength + 1; at-- > 0;) {
    if (static_cast<long>(at) == exact || Get32(Bytes8(tail, at)) != EndSignature) continue;
    if (ParseEnd(bytes, tail, tailAt, at, end) && CentralWhereSaid(bytes, end)) return true;
    // One whose comment would run past the end of the file.
    std::string whole = tail;
    // Filled up with zeros to the length that the comment claims, so that ParseEnd can judge the
    // rest of the record. Such a record is not accepted; it settles which error is reported.
    whole.resize(at + EndLength + Get16(Bytes8(tail, at + 20)));
    if (!cut && whole.size() > tail.size() && ParseEnd(bytes, whole, tailAt, at, end) &&
        CentralWhereSaid(bytes, end))
      cut = true;
  }
  // One that ends the file but does not hold: the reader says what is wrong.
  if (exact >= 0) return ParseEnd(bytes, tail, tailAt, static_cast<std::size_t>(exact), end);
  if (cut) return Damaged("its comment runs past the end of the file");
  return false;
}

// Moves at past the whole entry, its name, extra fields and comment included, so the next call
// starts at the next header. m.data and m.end are left to CheckLocal.
bool ParseCentral(const std::string& block, std::size_t& at, Member& m) {
  if (at + CentralLength > block.size() || Get32(Bytes8(block, at)) != CentralSignature)
    return Damaged("a central directory entry is missing");
  const unsigned char* c = Bytes8(block, at);
  m.madeBy = Get16(c + 4);
  m.needed = Get16(c + 6);
  m.flags = Get16(c + 8);
  m.method = Get16(c + 10);
  m.time = Get16(c + 12);
  m.date = Get16(c + 14);
  m.crc = Get32(c + 16);
  m.packed = Get32(c + 20);
  m.size = Get32(c + 24);
  std::size_t nameLength = Get16(c + 28), extraLength = Get16(c + 30),
              commentLength = Get16(c + 32);
  std::uint64_t disk = Get16(c + 34);
  m.internal = Get16(c + 36);
  m.external = Get32(c + 38);
  m.local = Get32(c + 42);
  std::size_t total = CentralLength + nameLength + extraLength + commentLength;
  if (at + total > block.size()) return Damaged("a central directory entry runs past its end");
  m.name = block.substr(at + CentralLength, nameLength);
  m.extra = block.substr(at + CentralLength + nameLength, extraLength);
  m.comment = block.substr(at + CentralLength + nameLength + extraLength, commentLength);
  at += total;
  // The Zip64 field gives the size before the packed size, the other way round from the header
  // above.
  std::uint64_t* values[] = {&m.size, &m.packed, &m.local, &disk};
  bool wanted[] = {m.size == 0xFFFFFFFF, m.packed == 0xFFFFFFFF, m.local == 0xFFFFFFFF,
                   disk == 0xFFFF};
  if (!ReadZip64(m.extra, values, wanted, 4)) return Damaged("a Zip64 field is missing");
  if (disk != 0) {
    SetError(ErrorNotAllowed, "the archive spans several disks");
    return false;
  }
  return true;
}

// The member's local header agrees with its central one, and its data and
// data descriptor lie before limit.
bool CheckLocal(Bytes& bytes, const Archive& archive, Member& m, std::uint64_t limit) {
  // m.local counts from archive.base, but m.data and m.end, which are set below, are positions in
  // the file.
  std::uint64_t at = archive.base + m.local;
  std::string header;
  // m.local is held against limit by itself first, because a huge value from a Zip64 field could
  // wrap the sum. m.packed is treated alike below.
  if (m.local > limit || at + LocalLength > limit || !ReadString(bytes, at, LocalLength, header) ||
      Get32(Bytes8(header)) != LocalSignature)
    return Damaged("a member's local header is not where the central directory says");
  const unsigned char* l = Bytes8(header);
  std::uint16_t flags = Get16(l + 6), method = Get16(l + 8);
  std::uint64_t crc = Get32(l + 14), packed = Get32(l + 18), size = Get32(l + 22);
  std::size_t nameLength = Get16(l + 26), extraLength = Get16(l + 28);
  std::string name, extra;
  if (at + LocalLength + nameLength + extraLength > limit ||
      !ReadString(bytes, at + LocalLength, nameLength, name) ||
      !ReadString(bytes, at + LocalLength + nameLength, extraLength, extra))
    return Damaged("a member's local header runs past its place");
  if (name != m.name || method != m.method || (flags & FlagEncrypted) != (m.flags & FlagEncrypted))
    return Damaged("a member's local header disagrees with the central directory");
  m.data = at + LocalLength + nameLength + extraLength;
  if (m.packed > limit || m.data + m.packed > limit)
    return Damaged("a member's data runs past its place");
  m.end = m.data + m.packed;
  // With a descriptor the local header's own CRC and sizes are not compared; the descriptor has to
  // give the right ones.
  if ((flags & FlagDescriptor) == 0) {
    std::uint64_t* values[] = {&size, &packed};
    bool wanted[] = {size == 0xFFFFFFFF, packed == 0xFFFFFFFF};
    if (!ReadZip64(extra, values, wanted, 2) || crc != m.crc || packed != m.packed ||
        size != m.size)
      return Damaged("a member's local header disagrees with the central directory");
    return true;
  }
  // The descriptor: an optional signature, the CRC, and both sizes in 4 or
  // 8 bytes each; one of those forms must give the central values.
  std::string d;
  // 24 bytes is the longest form: 4 for the signature, 4 for the CRC and twice 8 for the sizes.
  // Near limit fewer are read, and forms that do not fit are passed over.
  std::uint64_t room = limit - m.end;
  if (!ReadString(bytes, m.end, static_cast<std::size_t>(std::min<std::uint64_t>(room, 24)), d))
    return false;
  // The form without a signature is tried even where the first 4 bytes look like one, for they
  // could be a CRC of that value.
  for (std::size_t skip : {std::size_t{4}, std::size_t{0}}) {
    if (skip == 4 && (d.size() < 4 || Get32(Bytes8(d)) != DescriptorSignature)) continue;
    for (std::size_t width : {std::size_t{8}, std::size_t{4}}) {
      if (skip + 4 + 2 * width > d.size()) continue;
      const unsigned char* p = Bytes8(d, skip);
      std::uint64_t dp = width == 8 ? Get64(p + 4) : Get32(p + 4);
      std::uint64_t ds = width == 8 ? Get64(p + 4 + width) : Get32(p + 4 + width);
      if (Get32(p) == m.crc && dp == m.packed && ds == m.size) {
        // The descriptor counts as part of the member: with a signature and 4-byte sizes it adds 4
        // + 4 + 8 = 16. A rename copies up to m.end and so takes it along.
        m.end += skip + 4 + 2 * width;
        return true;
      }
    }
  }
  return Damaged("a member's data descriptor disagrees with the central directory");
}

}  // namespace

// Reads of up to 16 KiB come from a window of at most 64 KiB that starts at the position asked
// for, so headers that lie close together share one file read; larger reads go straight to the
// file. The window is not refreshed, so the file must not change under this object.
bool FileBytes::ReadAt(std::uint64_t position, void* into, std::size_t count) {
  constexpr std::size_t Window = 1 << 16;
  char* to = static_cast<char*>(into);
  if (count > Window / 4) return ReadFile(position, to, count);
  if (position < windowAt_ || position - windowAt_ + count > window_.size()) {
    // The count is held against what remains, as position + count could wrap.
    if (position > size_ || count > size_ - position) return Damaged("it ends early");
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(Window, size_ - position));
    window_.resize(take);
    windowAt_ = position;
    if (!ReadFile(position, window_.data(), take)) {
      // Emptied so that a later read does not find the bytes of a failed one.
      window_.clear();
      return false;
    }
  }
  std::memcpy(to, window_.data() + (position - windowAt_), count);
  return true;
}

bool FileBytes::ReadFile(std::uint64_t position, char* to, std::size_t count) {
  int read = ReadExactly(file_, position, to, count);
  // A 0 from ReadExactly is reported as a file that is too short; after a negative result the
  // error is left as it stands. Damaged returns false, so both cases fail.
  return read > 0 || (read == 0 && Damaged("it ends early"));
}

// Searches from the back and takes a record whose comment ends exactly where tail does: in 30
// bytes, a record at 5 with a comment of 3 fits, as 5 + 22 + 3 = 30.
long FindEndRecord(const std::string& tail) {
  if (tail.size() < EndLength) return -1;
  for (std::size_t at = tail.size() - EndLength + 1; at-- > 0;) {
    const unsigned char* e = Bytes8(tail, at);
    if (Get32(e) == EndSignature && at + EndLength + Get16(e + 20) == tail.size())
      return static_cast<long>(at);
  }
  return -1;
}

// A local header at the start is enough even without an end record, so that a broken archive can
// still be entered and ReadArchive says what is wrong with it.
bool MeantAsArchive(Bytes& bytes, std::uint64_t window) {
  End end;
  if (ReadEnd(bytes, window, end)) return true;
  std::string signature;
  return bytes.Size() >= LocalLength && ReadString(bytes, 0, 4, signature) &&
         Get32(Bytes8(signature)) == LocalSignature;
}

bool LooksLikeArchive(Bytes& bytes, std::uint64_t window) {
  End end;
  return ReadEnd(bytes, window, end) && CentralWhereSaid(bytes, end);
}

// Each stage builds on the one before: the end record, the directory's place and size, its
// entries, and then the local headers and the gaps between members. After a failure archive may be
// half filled and is not to be used.
bool ReadArchive(Bytes& bytes, Archive& archive) {
  archive = Archive();
  End end;
  if (!ReadEnd(bytes, EndWindow, end)) {
    // ReadEnd may have set a closer reason already, and that one is kept.
    if (DosError() != ErrorDamaged) Damaged("its end record is missing");
    return false;
  }
  if (end.multiDisk) {
    SetError(ErrorNotAllowed, "the archive spans several disks");
    return false;
  }
  if (end.centralSize > end.records || end.central > end.records - end.centralSize)
    return Damaged("its central directory is not where the end record says");
  archive.central = end.records - end.centralSize;
  // The number of bytes in front of the archive: a directory found at 1800 with a stored offset of
  // 800 gives a base of 1000.
  archive.base = archive.central - end.central;
  archive.after = end.after;
  archive.centralSize = end.centralSize;
  archive.zip64 = end.zip64;
  archive.zip64Versions = end.zip64Versions;
  archive.endMarks = end.marks;
  archive.comment = end.comment;
  if (end.centralSize > MostCentral) return Damaged("its central directory is too large");
  // An entry takes at least 46 bytes, so a directory of 460 bytes holds 10 at most. This bounds
  // the count before members is resized to it.
  if (end.entries > end.centralSize / CentralLength)
    return Damaged("its end record counts more members than the central directory holds");
  std::string block;
  if (!ReadString(bytes, archive.central, static_cast<std::size_t>(end.centralSize), block))
    return false;
  std::size_t at = 0;
  archive.members.resize(static_cast<std::size_t>(end.entries));
  for (Member& m : archive.members) {
    if (!ParseCentral(block, at, m)) return false;
  }
  if (at != block.size()) return Damaged("its central directory holds more than its members");
  // Bytes before the archive shift every offset, as a self-extractor's
  // program does; bytes inserted before the central directory shift only
  // its own, and the members are where their offsets say.
  auto membersAt = [&](std::uint64_t base) {
    // CheckLocal reads archive.base, so each try has to set it first. The try also works out
    // m.data and m.end anew.
    archive.base = base;
    for (Member& m : archive.members) {
      if (!CheckLocal(bytes, archive, m, archive.central)) return false;
    }
    return true;
  };
  std::uint64_t shifted = archive.base;
  if (!membersAt(shifted)) {
    // Saved because the second try overwrites the error. If both fail, the first reason is
    // reported and base is put back.
    DosErrorCode code = static_cast<DosErrorCode>(DosError());
    std::string why = DosErrorText();
    if (shifted == 0 || !membersAt(0)) {
      archive.base = shifted;
      SetError(code, why);
      return false;
    }
  }
  // No two members' bytes overlap.
  std::vector<const Member*> byPlace;
  for (const Member& m : archive.members) byPlace.push_back(&m);
  std::sort(byPlace.begin(), byPlace.end(),
            [](const Member* a, const Member* b) { return a->local < b->local; });
  // In order of their starts, comparing neighbours is enough. A member may begin just where the
  // one before it ends, descriptor included. Rewrite relies on this: it shifts the members from
  // the changed one's end on and leaves those in front alone.
  for (std::size_t i = 1; i < byPlace.size(); ++i) {
    if (byPlace[i]->local + archive.base < byPlace[i - 1]->end)
      return Damaged("two members' data overlap");
  }
  return true;
}

namespace {

// Writes what it is given, in order, through a buffer.
class Writer {
 public:
  explicit Writer(File& out) : out_(out) {}
  bool Put(const char* bytes, std::size_t count) {
    while (count > 0) {
      std::size_t part = std::min(count, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, bytes, part);
      used_ += part;
      bytes += part;
      count -= part;
      if (used_ == buffer_.size() && !Drain()) return false;
    }
    return true;
  }
  bool Put(const std::string& s) { return Put(s.data(), s.size()); }
  // Goes on after a partial write and fails when nothing is taken. The destructor does not call
  // it, so whoever uses a Writer has to drain it after the last Put, or the bytes still in the
  // buffer are lost.
  bool Drain() {
    for (std::size_t done = 0; done < used_;) {
      unsigned part = static_cast<unsigned>(used_ - done);
      int put =
          out_.Write(static_cast<std::int64_t>(position_ + done), buffer_.data() + done, part);
      if (put <= 0) return false;
      done += static_cast<unsigned>(put);
    }
    position_ += used_;
    used_ = 0;
    return true;
  }
  // Counts the bytes still in the buffer too, so a record's offset can be taken before the record
  // is in the file.
  std::uint64_t Position() const { return position_ + used_; }

 private:
  File& out_;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  std::size_t used_ = 0;
  std::uint64_t position_ = 0;
};

bool Copy(Bytes& from, std::uint64_t start, std::uint64_t end, Writer& to) {
  std::vector<char> buffer(1 << 16);
  while (start < end) {
    std::size_t part =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - start, buffer.size()));
    if (!from.ReadAt(start, buffer.data(), part) || !to.Put(buffer.data(), part)) return false;
    start += part;
  }
  return true;
}

// Packs what a producer gives, stored or deflated, counting its CRC and sizes.
class Packer {
 public:
  // -15 asks zlib for a raw deflate stream, as ZIP members have it, without zlib's own header and
  // checksum. A failed start is kept in ready_ and reported by the first Put or Finish, since a
  // constructor returns nothing.
  Packer(Writer& out, bool deflate) : out_(out), deflate_(deflate) {
    if (deflate_) {
      stream_ = {};
      ready_ = deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) ==
               Z_OK;
    }
  }
  ~Packer() {
    if (deflate_ && ready_) deflateEnd(&stream_);
  }
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // The CRC and size are those of the unpacked bytes, packed_ counts what goes to the Writer.
  // Finish must follow the last Put before Packed is read, for the compressor may hold bytes back
  // until then.
  bool Put(const char* bytes, std::size_t count) {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(bytes), count);
    size_ += count;
    if (!deflate_) {
      packed_ += count;
      return out_.Put(bytes, count);
    }
    return Deflate(bytes, count, Z_NO_FLUSH);
  }
  bool Finish() { return !deflate_ || Deflate(nullptr, 0, Z_FINISH); }
  std::uint32_t Crc() const { return static_cast<std::uint32_t>(crc_); }
  std::uint64_t Size() const { return size_; }
  std::uint64_t Packed() const { return packed_; }

 private:
  bool Deflate(const char* bytes, std::size_t count, int flush) {
    if (!ready_) {
      SetError(ErrorSystem, "the compressor could not start");
      return false;
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    stream_.avail_in = static_cast<uInt>(count);
    char chunk[1 << 14];
    int result = Z_OK;
    // Repeats while the chunk comes back full, as more output may be waiting, and on Z_FINISH
    // until the stream's end. When a full chunk was the last one, the next call makes nothing and
    // returns Z_BUF_ERROR; that is no failure here and ends the loop.
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(chunk);
      stream_.avail_out = sizeof chunk;
      result = deflate(&stream_, flush);
      if (result == Z_STREAM_ERROR) {
        SetError(ErrorSystem, "the compressor failed");
        return false;
      }
      std::size_t made = sizeof chunk - stream_.avail_out;
      packed_ += made;
      if (!out_.Put(chunk, made)) return false;
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    return true;
  }

  Writer& out_;
  bool deflate_;
  bool ready_ = true;
  z_stream stream_{};
  uLong crc_ = crc32(0, nullptr, 0);
  std::uint64_t size_ = 0;
  std::uint64_t packed_ = 0;
};

// The offset field of a central header: in its Zip64 field where it has
// one for the offset, else in the 32-bit field, if it fits there.
bool SetOffset(std::string& header, std::size_t nameLength, const Member& m, std::uint64_t offset) {
  if (Get32(Bytes8(header, 42)) == 0xFFFFFFFF) {
    // Its place in the Zip64 field: after the sizes that are marked.
    std::size_t extraAt = CentralLength + nameLength;
    std::string extra = header.substr(extraAt, m.extra.size());
    std::size_t at = 0;
    Field field;
    while (NextField(extra, at, field)) {
      if (field.id != Zip64Extra) continue;
      std::size_t p = field.at;
      // With both sizes marked the offset lies 16 bytes into the field, with one of them 8, with
      // neither at its start. The marks themselves are left as they are, so the header keeps its
      // form and length.
      if (Get32(Bytes8(header, 24)) == 0xFFFFFFFF) p += 8;
      if (Get32(Bytes8(header, 20)) == 0xFFFFFFFF) p += 8;
      if (p + 8 > field.at + field.length) break;
      for (int i = 0; i < 8; ++i)
        header[extraAt + p + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
      return true;
    }
    return Damaged("a Zip64 field is missing");
  }
  // 0xFFFFFFFF itself is refused too, for in this field it would say that the offset is in a Zip64
  // field.
  if (offset >= 0xFFFFFFFF) {
    SetError(ErrorNotAllowed, "the archive would need Zip64 offsets that it does not have");
    return false;
  }
  Set32(header, 42, offset);
  return true;
}

// The fixed fields come to CentralLength bytes, in the order in which ParseCentral reads them
// back.
std::string CentralOf(const Member& m) {
  std::string c;
  Put32(c, CentralSignature);
  Put16(c, m.madeBy);
  Put16(c, m.needed);
  Put16(c, m.flags);
  Put16(c, m.method);
  Put16(c, m.time);
  Put16(c, m.date);
  Put32(c, m.crc);
  bool big = m.packed >= 0xFFFFFFFF || m.size >= 0xFFFFFFFF;
  Put32(c, big ? 0xFFFFFFFF : m.packed);
  Put32(c, big ? 0xFFFFFFFF : m.size);
  Put16(c, m.name.size());
  Put16(c, m.extra.size());
  Put16(c, m.comment.size());
  Put16(c, 0);
  Put16(c, m.internal);
  Put32(c, m.external);
  Put32(c, m.local);
  return c + m.name + m.extra + m.comment;
}

}  // namespace

// Writes out from front to back: the bytes before the member, the member, the rest up to the
// central directory, then the directory, the end records and whatever followed them. written
// starts as a copy of archive and gets its new places on the way, so it describes out only once
// true is returned.
bool Rewrite(Bytes& old, const Archive& archive, const Change& change, File& out,
             Archive& written) {
  written = archive;
  const Member& was = archive.members.at(change.index);
  Member& now = written.members[change.index];
  if (!change.name.empty()) now.name = change.name;
  Writer to(out);
  if (!Copy(old, 0, archive.base + was.local, to)) return false;
  std::uint64_t newLocal = to.Position();
  // The local header as it was, with what changed put in.
  std::string header;
  if (!ReadString(old, archive.base + was.local,
                  static_cast<std::size_t>(was.data - was.local - archive.base), header))
    return false;
  std::size_t nameLength = Get16(Bytes8(header, 26));
  std::string localExtra = header.substr(LocalLength + nameLength);
  header.resize(LocalLength);
  std::uint64_t dataEnd = 0;
  if (!change.contents) {
    // A rename alters the name and its length. The packed data is copied together with its
    // descriptor, so the CRC and sizes stay right.
    Set16(header, 26, now.name.size());
    if (!to.Put(header) || !to.Put(now.name) || !to.Put(localExtra)) return false;
    now.data = to.Position();
    if (!Copy(old, was.data, was.end, to)) return false;
    dataEnd = to.Position();
  } else {
    // Written with its sizes in front, so without a descriptor, and with no
    // Zip64 field: a healed file is shorter than 4 GiB.
    std::uint16_t flags = static_cast<std::uint16_t>(was.flags & ~(FlagDescriptor | 6));
    if (change.deflate) flags = static_cast<std::uint16_t>(flags | 2);  // the best compression
    now.flags = flags;
    now.method = change.deflate ? 8 : 0;
    now.needed = change.deflate ? 20 : 10;
    localExtra = WithoutZip64(localExtra);
    now.extra = WithoutZip64(now.extra);
    Set16(header, 4, now.needed);
    Set16(header, 6, now.flags);
    Set16(header, 8, now.method);
    Set16(header, 26, now.name.size());
    Set16(header, 28, localExtra.size());
    // The sizes and CRC are known only at the end: written then, in place.
    if (!to.Put(header) || !to.Put(now.name) || !to.Put(localExtra)) return false;
    std::uint64_t dataStart = to.Position();
    Packer packer(to, change.deflate);
    bool made = change.contents(
        [&packer](const char* bytes, std::size_t count) { return packer.Put(bytes, count); });
    if (!made || !packer.Finish()) return false;
    now.data = dataStart;
    if (packer.Packed() >= 0xFFFFFFFF || packer.Size() >= 0xFFFFFFFF) {
      SetError(ErrorNotAllowed, "the member would need Zip64 sizes");
      return false;
    }
    now.crc = packer.Crc();
    now.packed = packer.Packed();
    now.size = packer.Size();
    dataEnd = to.Position();
    // The local header may still be in the buffer. Without this drain, a later one would write it
    // over the 12 bytes put in place below and bring the old CRC and sizes back.
    if (!to.Drain()) return false;
    std::string sizes;
    Put32(sizes, now.crc);
    Put32(sizes, now.packed);
    Put32(sizes, now.size);
    // 14 is the place of the CRC in the local header; the packed size and the size follow it.
    if (out.Write(static_cast<std::int64_t>(newLocal + 14), sizes.data(), 12) != 12) return false;
  }
  // Negative where the member shrank: an end that moves from 5000 to 4200 gives -800, and a member
  // that began at 5000 then begins at 4200.
  std::int64_t shift = static_cast<std::int64_t>(dataEnd) - static_cast<std::int64_t>(was.end);
  now.local = newLocal - archive.base;
  now.end = dataEnd;
  if (!Copy(old, was.end, archive.central, to)) return false;
  for (std::size_t i = 0; i < written.members.size(); ++i) {
    Member& m = written.members[i];
    // Members do not overlap, so one that starts before the changed member's old end lies in front
    // of it and stays where it is.
    if (i == change.index || archive.base + m.local < was.end) continue;
    m.local = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.local) + shift);
    m.data = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.data) + shift);
    m.end = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.end) + shift);
  }
  written.central = to.Position();
  // The central directory: each header as it was read, its offset (and for
  // the changed member, everything) put in anew.
  std::string block;
  if (!ReadString(old, archive.central, static_cast<std::size_t>(archive.centralSize), block))
    return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < written.members.size(); ++i) {
    const Member& m = written.members[i];
    const Member& before = archive.members[i];
    std::size_t length =
        CentralLength + before.name.size() + before.extra.size() + before.comment.size();
    std::string header2 = block.substr(at, length);
    at += length;
    if (i == change.index && !change.contents) {
      // Renamed: the header as it was, with the new name and offset alone.
      header2 = header2.substr(0, CentralLength) + m.name +
                header2.substr(CentralLength + before.name.size());
      Set16(header2, 28, m.name.size());
      if (!SetOffset(header2, m.name.size(), m, m.local)) return false;
    } else if (i == change.index) {
      Member local = m;
      // The Zip64 field holds the offset alone, as both sizes were found to fit. The mark goes
      // into this copy: written keeps the real offset in local and takes over just the extra
      // fields.
      if (local.local >= 0xFFFFFFFF) {
        std::string zip64;
        Put16(zip64, Zip64Extra);
        Put16(zip64, 8);
        Put64(zip64, local.local);
        local.extra = zip64 + local.extra;
        local.local = 0xFFFFFFFF;
      }
      written.members[i].extra = local.extra;
      header2 = CentralOf(local);
    } else if (!SetOffset(header2, m.name.size(), m, m.local)) {
      return false;
    }
    if (!to.Put(header2)) return false;
  }
  written.centralSize = to.Position() - written.central;
  std::uint64_t entries = written.members.size();
  std::uint64_t centralOffset = written.central - archive.base;
  bool needZip64 = archive.zip64 || entries >= 0xFFFF || written.centralSize >= 0xFFFFFFFF ||
                   centralOffset >= 0xFFFFFFFF;
  written.zip64 = needZip64;
  // The end record's fields hold their values where they fit, unless the
  // old archive had them all ones (so each writer's choice is kept).
  unsigned marks = 0;
  if (needZip64) {
    // Where the records are new, all four fields are marked. Where they were there before, the old
    // marks stay, and those for values that no longer fit are added.
    marks = archive.zip64 ? archive.endMarks : 15u;
    if (entries >= 0xFFFF) marks |= 3;
    if (written.centralSize >= 0xFFFFFFFF) marks |= 4;
    if (centralOffset >= 0xFFFFFFFF) marks |= 8;
  }
  written.endMarks = marks;
  std::string end;
  if (needZip64) {
    std::uint64_t recordAt = to.Position();
    std::uint32_t versions = archive.zip64 ? archive.zip64Versions : (45u << 16) | 45u;
    written.zip64Versions = versions;
    Put32(end, Zip64EndSignature);
    // The record's length leaves out its own first 12 bytes, the signature and this field: 56 - 12
    // = 44.
    Put64(end, Zip64EndLength - 12);
    Put32(end, versions);
    Put32(end, 0);
    Put32(end, 0);
    Put64(end, entries);
    Put64(end, entries);
    Put64(end, written.centralSize);
    Put64(end, centralOffset);
    Put32(end, Zip64LocatorSignature);
    Put32(end, 0);
    // recordAt was taken before these bytes went to the writer, so it is where the Zip64 end
    // record begins; like the other offsets it counts from the base.
    Put64(end, recordAt - archive.base);
    Put32(end, 1);
  }
  Put32(end, EndSignature);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, (marks & 1) != 0 ? 0xFFFF : entries);
  Put16(end, (marks & 2) != 0 ? 0xFFFF : entries);
  Put32(end, (marks & 4) != 0 ? 0xFFFFFFFF : written.centralSize);
  Put32(end, (marks & 8) != 0 ? 0xFFFFFFFF : centralOffset);
  Put16(end, written.comment.size());
  end += written.comment;
  if (!to.Put(end)) return false;
  written.after = to.Position();
  // What followed the old archive is carried over as it was, and the drain brings the last
  // buffered bytes into the file.
  return Copy(old, archive.after, old.Size(), to) && to.Drain();
}

// Runs before the new file takes the old one's place. It compares the bytes that had to stay the
// same, then parses the new file from scratch, so the records are judged by what was read and not
// by what Rewrite meant to write.
bool CheckRewrite(Bytes& old, const Archive& before, Bytes& now, const Archive& after,
                  const Change& change) {
  const Member& was = before.members[change.index];
  const Member& is = after.members[change.index];
  std::vector<char> a(1 << 16), b(1 << 16);
  auto same = [&](std::uint64_t from, std::uint64_t to, std::uint64_t at) {
    while (from < to) {
      std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, a.size()));
      if (!old.ReadAt(from, a.data(), part) || !now.ReadAt(at, b.data(), part)) return false;
      if (std::memcmp(a.data(), b.data(), part) != 0)
        return Damaged("the new archive did not read back as it was written");
      from += part;
      at += part;
    }
    return true;
  };
  std::uint64_t wasLocal = before.base + was.local;
  // The three stretches outside the member, the directory and the end records. Those left out are
  // meant to differ, and parsing the new archive below covers them.
  if (!same(0, wasLocal, 0) || !same(was.end, before.central, is.end) ||
      !same(before.after, old.Size(), after.after))
    return false;
  if (!change.contents && !same(was.data, was.end, is.data)) return false;
  // The new archive reads as an archive, and the changed member unpacks.
  Archive reread;
  if (!ReadArchive(now, reread)) return false;
  if (reread.members.size() != after.members.size() || reread.central != after.central)
    return Damaged("the new archive did not read back as it was written");
  // A budget of its own, just the size counted while packing, so this check takes nothing from the
  // one the archive's readers share.
  std::uint64_t budget = is.size;
  return !change.contents || Unpack(now, reread.members[change.index], budget,
                                    [](const char*, std::size_t) { return true; });
}

}  // namespace host::zip

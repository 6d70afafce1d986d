// The ZIP format's records: the end records, the central directory and the
// local headers, found, read and checked.
#include "platform/archives/zip/zip_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/archives/parts.h"
#include "platform/archives/zip/zip_records.h"
#include "platform/base/errors.h"
#include "platform/drive/drive.h"

namespace host::zip {

namespace {

using namespace records;

// The Zip64 values that stand in for the 32-bit fields set to all ones, in
// the order the format gives them; false if the field is too short for them.
bool ReadZip64(const std::string& extra, std::uint64_t* values[], const bool wanted[], int count) {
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

struct End {
  std::uint64_t entries = 0;
  std::uint64_t central = 0;  // as stored
  std::uint64_t centralSize = 0;
  std::uint64_t records = 0;  // where the end records begin
  std::uint64_t endAt = 0;    // the end record
  std::uint64_t after = 0;    // past it and its comment
  bool zip64 = false;
  std::uint32_t zip64Versions = 0;  // made by, and needed, of the Zip64 end record
  unsigned marks = 0;               // which of its fields are all ones (as in ArchiveRecords)
  bool multiDisk = false;
  std::uint32_t disk = 0;         // the number of the disk it lies on
  std::uint32_t centralDisk = 0;  // where the central directory starts
  std::string comment;
};

// Where the last end record signature that starts before limit lies in
// tail, or npos: a scan for its first byte, which is rare in most files.
std::size_t LastSignature(const std::string& tail, std::size_t limit) {
  while (limit > 0) {
    const void* found = ::memrchr(tail.data(), 'P', limit);
    if (found == nullptr) break;
    limit = static_cast<std::size_t>(static_cast<const char*>(found) - tail.data());
    if (limit + 4 <= tail.size() && Get32(Bytes8(tail, limit)) == EndSignature) return limit;
  }
  return std::string::npos;
}

// The file's last bytes, read once: the end records are looked for in them.
struct Tail {
  std::string bytes;
  std::uint64_t at = 0;  // where they start in the file
};

// count bytes at position, from the tail where they lie in it.
bool ReadNear(Bytes& bytes, const Tail& tail, std::uint64_t position, std::size_t count,
              std::string& out) {
  if (position >= tail.at && position - tail.at <= tail.bytes.size() &&
      count <= tail.bytes.size() - (position - tail.at)) {
    out.assign(tail.bytes, static_cast<std::size_t>(position - tail.at), count);
    return true;
  }
  return ReadString(bytes, position, count, out);
}

// The end record at offset found of the tail, and the Zip64 records before
// it where it has them. False if it is not one (or its comment would run
// past the end of the file, unless cut allows that); with ErrorDamaged set
// where its Zip64 records are missing.
bool ParseEnd(Bytes& bytes, const Tail& tail, std::size_t found, bool cut, End& end) {
  end = End();
  if (found + EndLength > tail.bytes.size()) return false;
  const unsigned char* e = Bytes8(tail.bytes, found);
  std::size_t commentLength = Get16(e + 20);
  if (Get32(e) != EndSignature) return false;
  if (!cut && found + EndLength + commentLength > tail.bytes.size()) return false;
  end.endAt = tail.at + found;
  end.after = end.endAt + EndLength + commentLength;
  end.records = end.endAt;
  std::uint16_t disk = Get16(e + 4), centralDisk = Get16(e + 6);
  std::uint16_t here = Get16(e + 8), total = Get16(e + 10);
  end.centralSize = Get32(e + 12);
  end.central = Get32(e + 16);
  end.entries = total;
  end.comment = tail.bytes.substr(found + EndLength, commentLength);
  bool marked = disk == 0xFFFF || centralDisk == 0xFFFF || here == 0xFFFF || total == 0xFFFF ||
                end.centralSize == 0xFFFFFFFF || end.central == 0xFFFFFFFF;
  std::string locator;
  if (end.endAt >= LocatorLength &&
      ReadNear(bytes, tail, end.endAt - LocatorLength, LocatorLength, locator) &&
      Get32(Bytes8(locator)) == Zip64LocatorSignature) {
    // The Zip64 end record lies just before its locator; its stored offset
    // counts from the same base as the others, which is not known yet.
    std::uint64_t at = end.endAt - LocatorLength - Zip64EndLength;
    std::string record;
    if (end.endAt < LocatorLength + Zip64EndLength ||
        !ReadNear(bytes, tail, at, Zip64EndLength, record) ||
        Get32(Bytes8(record)) != Zip64EndSignature)
      return marked ? Damaged("its Zip64 end record is missing") : false;
    const unsigned char* z = Bytes8(record);
    end.zip64 = true;
    end.zip64Versions = Get32(z + 12);
    end.marks = (here == 0xFFFF ? 1u : 0u) | (total == 0xFFFF ? 2u : 0u) |
                (end.centralSize == 0xFFFFFFFF ? 4u : 0u) | (end.central == 0xFFFFFFFF ? 8u : 0u);
    end.records = at;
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
  end.disk = disk;
  end.centralDisk = centralDisk;
  return true;
}

// The central directory starts where the end record puts it: just before
// the end records, at or past its stored offset.
bool CentralWhereSaid(Bytes& bytes, const Tail& tail, const End& end) {
  if (end.centralSize > end.records) return false;
  std::uint64_t central = end.records - end.centralSize;
  if (end.central > central) return false;
  if (end.entries == 0) return end.centralSize == 0;
  std::string signature;
  return ReadNear(bytes, tail, central, 4, signature) &&
         Get32(Bytes8(signature)) == CentralSignature;
}

// Reads the file's last window bytes into tail (read says whether they
// could be), and finds there the end record whose comment ends the file
// (exact, or -1): true if it holds.
bool EndEndsFile(Bytes& bytes, std::uint64_t window, End& end, Tail& tail, bool& read,
                 long& exact) {
  exact = -1;
  std::uint64_t size = bytes.Size();
  std::uint64_t take = std::min<std::uint64_t>(size, window);
  tail.at = size - take;
  read =
      take >= EndLength && ReadString(bytes, tail.at, static_cast<std::size_t>(take), tail.bytes);
  if (!read) return false;
  exact = FindEndRecord(tail.bytes);
  return exact >= 0 && ParseEnd(bytes, tail, static_cast<std::size_t>(exact), false, end) &&
         CentralWhereSaid(bytes, tail, end);
}

// Finds the end record in the file's last window bytes: the one whose
// comment ends the file, else, as Info-ZIP looks for it, the last one
// before bytes that follow it (padding, a transfer's filler), as long as
// its central directory is where it says. Only so many are tried, so that
// a tail full of signatures costs no more than a few reads.
bool ReadEnd(Bytes& bytes, std::uint64_t window, End& end, Tail& tail) {
  constexpr int MostTried = 16;
  // Nearly every archive ends with its end record and a short comment, and
  // the search from the end finds it in the last few KiB as it would in the
  // whole window; only where they do not hold it is the whole window read.
  constexpr std::uint64_t NearEnd = 4096;
  long exact = -1;
  bool read = false;
  if (window > NearEnd && bytes.Size() > NearEnd &&
      EndEndsFile(bytes, NearEnd, end, tail, read, exact))
    return true;
  if (EndEndsFile(bytes, window, end, tail, read, exact)) return true;
  if (!read) return false;
  std::uint64_t size = bytes.Size();
  bool cut = false;
  int tried = 0;
  for (std::size_t at = tail.bytes.size() - EndLength + 1;
       tried < MostTried && (at = LastSignature(tail.bytes, at)) != std::string::npos;) {
    if (static_cast<long>(at) == exact) continue;
    ++tried;
    if (ParseEnd(bytes, tail, at, false, end) && CentralWhereSaid(bytes, tail, end)) return true;
    // One whose comment would run past the end of the file.
    if (!cut && ParseEnd(bytes, tail, at, true, end) && end.after > size &&
        CentralWhereSaid(bytes, tail, end))
      cut = true;
  }
  // One that ends the file but does not hold: the reader says what is wrong.
  if (exact >= 0) return ParseEnd(bytes, tail, static_cast<std::size_t>(exact), false, end);
  return Damaged(cut ? "its comment runs past the end of the file" : "its end record is missing");
}

// starts: where each disk starts in the bytes, for a split archive whose
// volumes are joined; else empty.
bool ParseCentral(const std::string& block, std::size_t& at, MemberRecord& m,
                  const std::vector<std::uint64_t>& starts) {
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
  std::uint64_t* values[] = {&m.size, &m.packed, &m.local, &disk};
  bool wanted[] = {m.size == 0xFFFFFFFF, m.packed == 0xFFFFFFFF, m.local == 0xFFFFFFFF,
                   disk == 0xFFFF};
  if (!ReadZip64(m.extra, values, wanted, 4)) return Damaged("a Zip64 field is missing");
  if (!starts.empty()) {
    if (disk >= starts.size()) return Damaged("a member lies on a disk that the set does not hold");
    m.local += starts[static_cast<std::size_t>(disk)];
  } else if (disk != 0) {
    SetError(ErrorNotAllowed, "the archive spans several disks");
    return false;
  }
  return true;
}

// The member's local header agrees with its central one, and its data and
// data descriptor lie before limit.
bool CheckLocal(Bytes& bytes, const ArchiveRecords& archive, MemberRecord& m, std::uint64_t limit) {
  std::uint64_t at = archive.base + m.local;
  std::string header;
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
  std::uint64_t room = limit - m.end;
  if (!ReadString(bytes, m.end, static_cast<std::size_t>(std::min<std::uint64_t>(room, 24)), d))
    return false;
  for (std::size_t skip : {std::size_t{4}, std::size_t{0}}) {
    if (skip == 4 && (d.size() < 4 || Get32(Bytes8(d)) != DescriptorSignature)) continue;
    for (std::size_t width : {std::size_t{8}, std::size_t{4}}) {
      if (skip + 4 + 2 * width > d.size()) continue;
      const unsigned char* p = Bytes8(d, skip);
      std::uint64_t dp = width == 8 ? Get64(p + 4) : Get32(p + 4);
      std::uint64_t ds = width == 8 ? Get64(p + 4 + width) : Get32(p + 4 + width);
      if (Get32(p) == m.crc && dp == m.packed && ds == m.size) {
        m.end += skip + 4 + 2 * width;
        return true;
      }
    }
  }
  return Damaged("a member's data descriptor disagrees with the central directory");
}

}  // namespace

long FindEndRecord(const std::string& tail) {
  if (tail.size() < EndLength) return -1;
  for (std::size_t at = tail.size() - EndLength + 1;
       (at = LastSignature(tail, at)) != std::string::npos;) {
    if (at + EndLength + Get16(Bytes8(tail, at + 20)) == tail.size()) return static_cast<long>(at);
  }
  return -1;
}

bool MeantAsArchive(Bytes& bytes, std::uint64_t window) {
  End end;
  Tail tail;
  if (ReadEnd(bytes, window, end, tail)) return true;
  std::string signature;
  return bytes.Size() >= LocalLength && ReadString(bytes, 0, 4, signature) &&
         Get32(Bytes8(signature)) == LocalSignature;
}

bool LooksLikeArchive(Bytes& bytes, std::uint64_t window) {
  End end;
  Tail tail;
  return ReadEnd(bytes, window, end, tail) && CentralWhereSaid(bytes, tail, end);
}

bool ReadArchive(Bytes& bytes, ArchiveRecords& archive) {
  archive = ArchiveRecords();
  End end;
  Tail tail;
  if (!ReadEnd(bytes, EndWindow, end, tail)) {
    if (DosError() != ErrorDamaged) Damaged("its end record is missing");
    return false;
  }
  // A split archive's volumes joined: each offset counts from its disk's
  // start, and the end record lies on the last disk.
  static const std::vector<std::uint64_t> one;
  const std::vector<std::uint64_t>& starts = end.multiDisk ? bytes.VolumeStarts() : one;
  if (end.multiDisk && starts.empty()) {
    SetError(ErrorNotAllowed, "the archive spans several disks");
    return false;
  }
  if (!starts.empty() && end.disk + 1 != starts.size())
    return Damaged("its end record is on disk " + std::to_string(end.disk + 1) +
                   ", and the set has " + std::to_string(starts.size()) + " volumes");
  if (end.centralSize > end.records || end.central > end.records - end.centralSize)
    return Damaged("its central directory is not where the end record says");
  archive.central = end.records - end.centralSize;
  archive.base = archive.central - end.central;
  if (!starts.empty()) {
    if (end.centralDisk >= starts.size() ||
        starts[end.centralDisk] + end.central != archive.central)
      return Damaged("its central directory is not where the end record says");
    archive.base = 0;
    archive.split = true;
  }
  archive.after = end.after;
  archive.centralSize = end.centralSize;
  archive.zip64 = end.zip64;
  archive.zip64Versions = end.zip64Versions;
  archive.endMarks = end.marks;
  archive.comment = end.comment;
  if (end.centralSize > MostCentral) return Damaged("its central directory is too large");
  if (end.entries > end.centralSize / CentralLength)
    return Damaged("its end record counts more members than the central directory holds");
  std::string block;
  if (!ReadString(bytes, archive.central, static_cast<std::size_t>(end.centralSize), block))
    return false;
  std::size_t at = 0;
  archive.members.resize(static_cast<std::size_t>(end.entries));
  for (MemberRecord& m : archive.members) {
    if (!ParseCentral(block, at, m, starts)) return false;
  }
  if (at != block.size()) return Damaged("its central directory holds more than its members");
  // Bytes before the archive shift every offset, as a self-extractor's
  // program does; bytes inserted before the central directory shift only
  // its own, and the members are where their offsets say.
  auto membersAt = [&](std::uint64_t base) {
    archive.base = base;
    for (MemberRecord& m : archive.members) {
      if (!CheckLocal(bytes, archive, m, archive.central)) return false;
    }
    return true;
  };
  std::uint64_t shifted = archive.base;
  if (!membersAt(shifted)) {
    DosErrorCode code = static_cast<DosErrorCode>(DosError());
    std::string why = DosErrorText();
    if (shifted == 0 || !membersAt(0)) {
      archive.base = shifted;
      SetError(code, why);
      return false;
    }
  }
  // No two members' bytes overlap.
  std::vector<archives::Part> parts;
  parts.reserve(archive.members.size());
  for (const MemberRecord& m : archive.members) parts.push_back({m.local + archive.base, m.end});
  if (archives::PartsOverlap(std::move(parts))) return Damaged("two members' data overlap");
  return true;
}

}  // namespace host::zip

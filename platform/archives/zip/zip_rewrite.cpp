// An archive written anew with one member changed, and the new one checked
// against the old.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/archives/packed_range.h"
#include "platform/archives/zip/zip_format.h"
#include "platform/archives/zip/zip_records.h"
#include "platform/base/errors.h"
#include "platform/drive/drive.h"

namespace host::zip {

namespace {

using namespace records;

// The extra fields without the Zip64 one.
std::string WithoutZip64(const std::string& extra) {
  // Field by field, start marks where the current one begins and at where the next does. With a
  // 12-byte Zip64 field followed by a 9-byte one, bytes 0 to 12 are skipped and 12 to 21 kept.
  // NextField leaves at alone when it fails, so start then points at the leftover bytes.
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

using archives::Copy;
using archives::Writer;

// Packs what a producer gives, stored or deflated, counting its CRC and sizes.
class Packer {
 public:
  Packer(Writer& out, bool deflate) : out_(out), deflate_(deflate) {
    if (deflate_) {
      stream_ = {};
      // Negative window bits make zlib write a raw deflate stream without its own header and
      // checksum, which is what method 8 holds. A failed start is remembered in ready_ and
      // reported by the first Deflate call, since a constructor returns nothing.
      ready_ = deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) ==
               Z_OK;
    }
  }
  ~Packer() {
    if (deflate_ && ready_) deflateEnd(&stream_);
  }
  // The zlib state belongs to one Packer and is freed once by its destructor; a copy would free it
  // again.
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // The CRC and size_ count the unpacked bytes, before any compression, while packed_ counts what
  // goes to out_. For a stored member the two counts are equal.
  bool Put(const char* bytes, std::size_t count) {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(bytes), count);
    size_ += count;
    if (!deflate_) {
      packed_ += count;
      return out_.Put(bytes, count);
    }
    return Deflate(bytes, count, Z_NO_FLUSH);
  }
  // Must be called after the last Put: deflate holds back output until Z_FINISH, so without it the
  // stream would lack its end and packed_ would be too small.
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
    // A full chunk means more output may be waiting, so the loop goes on: 40,000 bytes of output
    // leave as 16,384, 16,384 and 7,232. When finishing it also runs until Z_STREAM_END.
    // Z_BUF_ERROR, which comes when a chunk was filled exactly and nothing is left, is no failure
    // here.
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
bool SetOffset(std::string& header, std::size_t nameLength, const MemberRecord& m,
               std::uint64_t offset) {
  if (Get32(Bytes8(header, 42)) == 0xFFFFFFFF) {
    // Its place in the Zip64 field: after the sizes that are marked.
    std::size_t extraAt = CentralLength + nameLength;
    std::string extra = header.substr(extraAt, m.extra.size());
    std::size_t at = 0;
    Field field;
    while (NextField(extra, at, field)) {
      if (field.id != Zip64Extra) continue;
      std::size_t p = field.at;
      if (Get32(Bytes8(header, 24)) == 0xFFFFFFFF) p += 8;
      if (Get32(Bytes8(header, 20)) == 0xFFFFFFFF) p += 8;
      if (p + 8 > field.at + field.length) break;
      Set64(Bytes8(header, extraAt + p), offset);
      return true;
    }
    return Damaged("a Zip64 field is missing");
  }
  if (offset >= 0xFFFFFFFF) {
    SetError(ErrorNotAllowed, "the archive would need Zip64 offsets that it does not have");
    return false;
  }
  Set32(Bytes8(header, 42), static_cast<std::uint32_t>(offset));
  return true;
}

std::string CentralOf(const MemberRecord& m) {
  std::string c;
  Append32(c, CentralSignature);
  Append16(c, m.madeBy);
  Append16(c, m.needed);
  Append16(c, m.flags);
  Append16(c, m.method);
  Append16(c, m.time);
  Append16(c, m.date);
  Append32(c, m.crc);
  bool big = m.packed >= 0xFFFFFFFF || m.size >= 0xFFFFFFFF;
  Append32(c, big ? 0xFFFFFFFF : m.packed);
  Append32(c, big ? 0xFFFFFFFF : m.size);
  Append16(c, m.name.size());
  Append16(c, m.extra.size());
  Append16(c, m.comment.size());
  Append16(c, 0);
  Append16(c, m.internal);
  Append32(c, m.external);
  Append32(c, m.local);
  return c + m.name + m.extra + m.comment;
}

// Where the disks of a split archive's volumes joined start, before and
// after a rewrite that shifted by shift every byte past the changed
// member's local header at changed; of any other archive, one disk at 0.
class Disks {
 public:
  Disks(std::vector<std::uint64_t> starts, std::uint64_t changed, std::int64_t shift)
      : starts_(std::move(starts)), changed_(changed), shift_(shift) {}

  // The disk on which the old bytes at lie.
  std::size_t Of(std::uint64_t at) const {
    auto after = std::upper_bound(starts_.begin(), starts_.end(), at);
    return after == starts_.begin() ? 0 : static_cast<std::size_t>(after - starts_.begin() - 1);
  }
  // Where disk starts in the new bytes.
  std::uint64_t Start(std::size_t disk) const {
    if (disk >= starts_.size()) return 0;
    std::uint64_t start = starts_[disk];
    return start > changed_ ? static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + shift_)
                            : start;
  }
  // The stored offset of what lay at before and lies at now.
  std::uint64_t Offset(std::uint64_t before, std::uint64_t now) const {
    return now - Start(Of(before));
  }

 private:
  std::vector<std::uint64_t> starts_;
  std::uint64_t changed_;
  std::int64_t shift_;
};

}  // namespace

bool Rewrite(Bytes& old, const ArchiveRecords& archive, const MemberChange& change, File& out,
             ArchiveRecords& written) {
  if (archive.split && archive.zip64) {
    SetError(ErrorNotAllowed, "klaricom cannot write a split ZIP64 archive anew");
    return false;
  }
  written = archive;
  const MemberRecord& was = archive.members.at(change.index);
  MemberRecord& now = written.members[change.index];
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
    Set16(Bytes8(header, 26), static_cast<std::uint16_t>(now.name.size()));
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
    Set16(Bytes8(header, 4), now.needed);
    Set16(Bytes8(header, 6), now.flags);
    Set16(Bytes8(header, 8), now.method);
    Set16(Bytes8(header, 26), static_cast<std::uint16_t>(now.name.size()));
    Set16(Bytes8(header, 28), static_cast<std::uint16_t>(localExtra.size()));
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
    if (!to.Drain()) return false;
    std::string sizes;
    Append32(sizes, now.crc);
    Append32(sizes, now.packed);
    Append32(sizes, now.size);
    if (out.Write(static_cast<std::int64_t>(newLocal + 14), sizes.data(), 12) != 12) return false;
  }
  std::int64_t shift = static_cast<std::int64_t>(dataEnd) - static_cast<std::int64_t>(was.end);
  now.local = newLocal - archive.base;
  now.end = dataEnd;
  if (!Copy(old, was.end, archive.central, to)) return false;
  for (std::size_t i = 0; i < written.members.size(); ++i) {
    MemberRecord& m = written.members[i];
    if (i == change.index || archive.base + m.local < was.end) continue;
    m.local = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.local) + shift);
    m.data = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.data) + shift);
    m.end = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.end) + shift);
  }
  written.central = to.Position();
  // Of a split archive's volumes joined, a header stores its disk and the
  // offset from that disk's start; the disks after the changed member's
  // start shifted with it.
  Disks disks(archive.split ? old.VolumeStarts() : std::vector<std::uint64_t>(), was.local, shift);
  // The central directory: each header as it was read, its offset (and for
  // the changed member, everything) put in anew.
  std::string block;
  if (!ReadString(old, archive.central, static_cast<std::size_t>(archive.centralSize), block))
    return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < written.members.size(); ++i) {
    const MemberRecord& m = written.members[i];
    const MemberRecord& before = archive.members[i];
    std::size_t length =
        CentralLength + before.name.size() + before.extra.size() + before.comment.size();
    std::string header2 = block.substr(at, length);
    at += length;
    if (i == change.index && !change.contents) {
      // Renamed: the header as it was, with the new name and offset alone.
      header2 = header2.substr(0, CentralLength) + m.name +
                header2.substr(CentralLength + before.name.size());
      Set16(Bytes8(header2, 28), static_cast<std::uint16_t>(m.name.size()));
      if (!SetOffset(header2, m.name.size(), m, disks.Offset(before.local, m.local))) return false;
    } else if (i == change.index) {
      MemberRecord local = m;
      local.local = disks.Offset(before.local, m.local);
      if (local.local >= 0xFFFFFFFF) {
        std::string zip64;
        Append16(zip64, Zip64Extra);
        Append16(zip64, 8);
        Append64(zip64, local.local);
        local.extra = zip64 + local.extra;
        local.local = 0xFFFFFFFF;
      }
      written.members[i].extra = local.extra;
      header2 = CentralOf(local);
      Set16(Bytes8(header2, 34), static_cast<std::uint16_t>(disks.Of(before.local)));
    } else if (!SetOffset(header2, m.name.size(), m, disks.Offset(before.local, m.local))) {
      return false;
    }
    if (!to.Put(header2)) return false;
  }
  written.centralSize = to.Position() - written.central;
  std::uint64_t entries = written.members.size();
  std::uint64_t centralOffset = written.central - archive.base;
  if (archive.split) {
    // The old end record's disks and counts, the central directory's size
    // and its offset on its disk put in anew.
    std::string end;
    if (!ReadString(old, archive.after - archive.comment.size() - EndLength, EndLength, end))
      return false;
    std::size_t centralDisk = Get16(Bytes8(end, 6));
    Set32(Bytes8(end, 12), static_cast<std::uint32_t>(written.centralSize));
    Set32(Bytes8(end, 16), static_cast<std::uint32_t>(written.central - disks.Start(centralDisk)));
    end += written.comment;
    if (!to.Put(end)) return false;
    written.after = to.Position();
    return Copy(old, archive.after, old.Size(), to) && to.Drain();
  }
  bool needZip64 = archive.zip64 || entries >= 0xFFFF || written.centralSize >= 0xFFFFFFFF ||
                   centralOffset >= 0xFFFFFFFF;
  written.zip64 = needZip64;
  // The end record's fields hold their values where they fit, unless the
  // old archive had them all ones (so each writer's choice is kept).
  unsigned marks = 0;
  if (needZip64) {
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
    Append32(end, Zip64EndSignature);
    Append64(end, Zip64EndLength - 12);
    Append32(end, versions);
    Append32(end, 0);
    Append32(end, 0);
    Append64(end, entries);
    Append64(end, entries);
    Append64(end, written.centralSize);
    Append64(end, centralOffset);
    Append32(end, Zip64LocatorSignature);
    Append32(end, 0);
    Append64(end, recordAt - archive.base);
    Append32(end, 1);
  }
  Append32(end, EndSignature);
  Append16(end, 0);
  Append16(end, 0);
  Append16(end, (marks & 1) != 0 ? 0xFFFF : entries);
  Append16(end, (marks & 2) != 0 ? 0xFFFF : entries);
  Append32(end, (marks & 4) != 0 ? 0xFFFFFFFF : written.centralSize);
  Append32(end, (marks & 8) != 0 ? 0xFFFFFFFF : centralOffset);
  Append16(end, written.comment.size());
  end += written.comment;
  if (!to.Put(end)) return false;
  written.after = to.Position();
  return Copy(old, archive.after, old.Size(), to) && to.Drain();
}

bool CheckRewrite(Bytes& old, const ArchiveRecords& before, Bytes& now, const ArchiveRecords& after,
                  const MemberChange& change) {
  const MemberRecord& was = before.members[change.index];
  const MemberRecord& is = after.members[change.index];
  auto same = [&](std::uint64_t from, std::uint64_t to, std::uint64_t at) {
    return archives::SameBytes(old, from, to, now, at);
  };
  std::uint64_t wasLocal = before.base + was.local;
  if (!same(0, wasLocal, 0) || !same(was.end, before.central, is.end) ||
      !same(before.after, old.Size(), after.after))
    return false;
  if (!change.contents && !same(was.data, was.end, is.data)) return false;
  // The new archive reads as an archive, and the changed member unpacks.
  ArchiveRecords reread;
  if (!ReadArchive(now, reread)) return false;
  if (reread.members.size() != after.members.size() || reread.central != after.central)
    return Damaged("the new archive did not read back as it was written");
  std::uint64_t budget = is.size;
  return !change.contents || Unpack(now, reread.members[change.index], budget,
                                    [](const char*, std::size_t) { return true; });
}

}  // namespace host::zip
